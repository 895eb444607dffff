#include "net/base64url.h"

#include <algorithm>
#include <cstdint>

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
    std::string out;
    out.reserve(symbols.size() * 3 / 4);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (char c : symbols) {
        bits = (bits << 6) | static_cast<std::uint32_t>(value(c));
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out += static_cast<char>((bits >> bit_count) & 0xFF);
        }
    }
    return out;
}

}  // namespace

std::string encode_base64url(std::string_view bytes, bool padded) {
    constexpr std::string_view k_alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group = (group << 8) | (k < count ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        }
        // Three bytes make four symbols; one or two bytes make two or three.
        for (std::size_t k = 0; k <= count; ++k) {
            out += k_alphabet[(group >> (18 - 6 * k)) & 0x3F];
        }
        if (padded) {
            out.append(3 - count, '=');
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
