#include "net/base64url.h"

#include <algorithm>

#include <openssl/evp.h>

namespace corvale::net {
namespace {

// Value of a base64 symbol, or -1; the two alphabets differ only in the last two symbols.
int symbol_value(char c, char symbol_62, char symbol_63) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == symbol_62) {
        return 62;
    }
    if (c == symbol_63) {
        return 63;
    }
    return -1;
}

// Strict padded decoding; symbol_62 and symbol_63 name the alphabet.
std::optional<std::string> decode_padded(std::string_view text, char symbol_62, char symbol_63) {
    const auto value = [&](char c) { return symbol_value(c, symbol_62, symbol_63); };
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    const std::string_view symbols = text.substr(0, text.size() - padding);
    if (!std::ranges::all_of(symbols, [&](char c) { return value(c) >= 0; })) {
        return std::nullopt;
    }
    // Bits of the last symbol that fall outside the final byte must be zero (canonical form).
    if (padding == 1 && (value(symbols.back()) & 0x03) != 0) {
        return std::nullopt;
    }
    if (padding == 2 && (value(symbols.back()) & 0x0F) != 0) {
        return std::nullopt;
    }
    std::string standard(text);
    std::ranges::replace(standard, symbol_62, '+');
    std::ranges::replace(standard, symbol_63, '/');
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
    return decode_padded(text, '-', '_');
}

std::optional<std::string> decode_base64_padded(std::string_view text) {
    return decode_padded(text, '+', '/');
}

}  // namespace corvale::net
