#pragma once

#include <cstddef>
#include <string_view>

namespace corvale {

// Decodes the code point starting at text[pos] and moves pos past it; text must be valid UTF-8.
// Never throws; any thread.
constexpr char32_t decode_utf8_at(std::string_view text, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0   ? lead
                  : extra == 1 ? (lead & 0x1F)
                  : extra == 2 ? (lead & 0x0F)
                               : (lead & 0x07);
    ++pos;
    for (int i = 0; i < extra; ++i, ++pos) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[pos]) & 0x3F);
    }
    return cp;
}

// True for the code points with the Unicode White_Space property; never throws; any thread.
constexpr bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// True when text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF);
// never throws; any thread.
bool is_valid_utf8(std::string_view text);

}  // namespace corvale
