#include "net/base64url.h"

#include <algorithm>

#include <openssl/evp.h>

namespace corvale::net {
namespace {

// Value of a base64url symbol, or -1.
int symbol_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '-') {
        return 62;
    }
    if (c == '_') {
        return 63;
    }
    return -1;
}

}  // namespace

std::string encode_base64url(std::string_view bytes, bool padded) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    std::ranges::replace(out, '+', '-');
    std::ranges::replace(out, '/', '_');
    if (!padded) {
        while (!out.empty() && out.back() == '=') {
            out.pop_back();
        }
    }
    return out;
}

std::optional<std::string> decode_base64url_padded(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    const std::string_view symbols = text.substr(0, text.size() - padding);
    if (!std::ranges::all_of(symbols, [](char c) { return symbol_value(c) >= 0; })) {
        return std::nullopt;
    }
    // Bits of the last symbol that fall outside the final byte must be zero (canonical form).
    if (padding == 1 && (symbol_value(symbols.back()) & 0x03) != 0) {
        return std::nullopt;
    }
    if (padding == 2 && (symbol_value(symbols.back()) & 0x0F) != 0) {
        return std::nullopt;
    }
    std::string standard(text);
    std::ranges::replace(standard, '-', '+');
    std::ranges::replace(standard, '_', '/');
    std::string out(standard.size() / 4 * 3, '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(standard.data()),
                                        static_cast<int>(standard.size()));
    if (written < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    out.resize(static_cast<std::size_t>(written) - padding);
    return out;
}

}  // namespace corvale::net
