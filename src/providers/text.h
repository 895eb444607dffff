#pragma once

#include <string>
#include <string_view>

namespace corvale::providers {

// The bytes read as UTF-8 with every invalid sequence replaced by U+FFFD (one per maximal
// invalid subpart, as Unicode recommends). Never throws.
std::string to_valid_utf8(std::string_view bytes);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The UTF-8 text without Unicode white space at either end. Never throws.
std::string_view trim_white_space(std::string_view text);

// The UTF-8 text's pieces between runs of Unicode white space, joined by single spaces.
std::string collapse_white_space(std::string_view text);

// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lower(std::string_view text);

// The UTF-8 text (invalid sequences first replaced as by to_valid_utf8) with Unicode's simple case
// folding applied, one code point to one and the same for every locale: texts that differ only in
// letter case, in any script, fold to the same text, while "ß" stays apart from "ss" and "İ" from
// "i". Throws Error "loading libglib-2.0.so.0" when GLib cannot be loaded; any thread.
std::string fold_case(std::string_view text);

// Whether the texts are equal when ASCII letters are compared without regard to case.
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace corvale::providers
