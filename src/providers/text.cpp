#include "providers/text.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include <glib.h>

#include "base/utf8.h"
#include "platform/shared_library.h"

namespace corvale::providers {
namespace {

// GLib's case functions, loaded at their first use rather than linked, like libsecret (which
// brings the same GLib into the process): most runs never fold a text. Each entry has the name
// and type of the real function.
struct LibGlib {
    platform::SharedLibrary library{"libglib-2.0.so.0"};
#define CORVALE_GLIB_FUNCTION(name) \
    decltype(&::name) name = library.function<decltype(&::name)>(#name)
    CORVALE_GLIB_FUNCTION(g_utf8_casefold);
    CORVALE_GLIB_FUNCTION(g_unichar_tolower);
    CORVALE_GLIB_FUNCTION(g_unichar_to_utf8);
    CORVALE_GLIB_FUNCTION(g_free);
#undef CORVALE_GLIB_FUNCTION
};

// GLib's full case folding of one code point, as code points.
std::u32string full_fold(const LibGlib& glib, char32_t code_point) {
    gchar encoded[8];
    const gint length = glib.g_unichar_to_utf8(code_point, encoded);
    const std::unique_ptr<gchar, decltype(glib.g_free)> folded(
        glib.g_utf8_casefold(encoded, length), glib.g_free);
    if (folded == nullptr) {
        throw std::bad_alloc();
    }
    const std::string_view text(folded.get());
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        out += decode_utf8_at(text, i);
    }
    return out;
}

// Unicode's simple case folding of one code point (CaseFolding.txt's statuses C and S: one code
// point to one), which GLib does not offer as such: its folding is the full one (statuses C and
// F, "ß" to "ss"), done as a table of the foldings that differ from lowering and lowering for
// the rest.
char32_t simple_fold(const LibGlib& glib, char32_t code_point) {
    if (code_point < 0x80) {
        return code_point >= 'A' && code_point <= 'Z' ? code_point + ('a' - 'A') : code_point;
    }
    const std::u32string full = full_fold(glib, code_point);
    const char32_t lower = glib.g_unichar_tolower(code_point);
    if (full.size() == 1) {
        // Lowering a code point that Unicode folds nowhere: the Cherokee capitals, to which their
        // small letters fold (so GLib's table takes them there, and would part the two).
        if (full[0] == lower && lower != code_point &&
            full_fold(glib, lower) != std::u32string(1, lower)) {
            return code_point;
        }
        return full[0];
    }
    // A full folding into several code points: the simple one, where there is one, is the code
    // point that lowering gives and that folds fully alike ("ẞ" to "ß"); "İ", whose lowering "i"
    // folds otherwise, has none and stays.
    if (lower != code_point && full_fold(glib, lower) == full) {
        return lower;
    }
    return code_point;
}

// Length of the valid UTF-8 sequence starting at i, or 0 when none starts there; `invalid`
// is then the length of the maximal invalid subpart to replace.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& invalid,
                           char32_t& code_point) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    invalid = 1;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= s.size()) {
            invalid = k;
            return 0;
        }
        const unsigned char next = byte(i + k);
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (next < lo || next > hi) {
            invalid = k;
            return 0;
        }
        code_point = (code_point << 6) | (next & 0x3F);
    }
    return length;
}

// Calls visit(code_point, offset, length) for each code point of valid UTF-8 text.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit visit) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t invalid = 1;
        char32_t code_point = 0;
        std::size_t length = valid_sequence(text, i, invalid, code_point);
        if (length == 0) {
            visit(char32_t{0xFFFD}, i, invalid);
            i += invalid;
        } else {
            visit(code_point, i, length);
            i += length;
        }
    }
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t invalid = 1;
        char32_t code_point = 0;
        const std::size_t length = valid_sequence(bytes, i, invalid, code_point);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            i += invalid;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

bool is_white_space(char32_t c) {
    return is_unicode_white_space(c);
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t first = text.size();
    std::size_t last = 0;
    for_each_code_point(text, [&](char32_t c, std::size_t offset, std::size_t length) {
        if (!is_white_space(c)) {
            first = std::min(first, offset);
            last = offset + length;
        }
    });
    return first >= last ? std::string_view() : text.substr(first, last - first);
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for_each_code_point(text, [&](char32_t c, std::size_t offset, std::size_t length) {
        if (is_white_space(c)) {
            pending_space = !out.empty();
            return;
        }
        if (pending_space) {
            out += ' ';
            pending_space = false;
        }
        out.append(text.substr(offset, length));
    });
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string fold_case(std::string_view text) {
    const LibGlib& glib = platform::load_once<LibGlib>();
    const std::string valid = to_valid_utf8(text);
    std::string out;
    out.reserve(valid.size());
    for_each_code_point(valid, [&](char32_t code_point, std::size_t offset, std::size_t length) {
        const char32_t folded = simple_fold(glib, code_point);
        if (folded == code_point) {
            out.append(valid, offset, length);
            return;
        }
        gchar encoded[8];
        out.append(encoded, static_cast<std::size_t>(glib.g_unichar_to_utf8(folded, encoded)));
    });
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

}  // namespace corvale::providers
