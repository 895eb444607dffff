/*
 * Parses semantic versions and orders them by precedence. parse_semantic_version cuts the text
 * from the back, first build metadata, then the pre-release, then the three numbers, and returns
 * none at the first malformed part. The comparison relies on what parsing ensured, above all that
 * numeric pre-release identifiers have no leading zeros.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace corvale::update {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_numeric(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, is_digit);
}

// A numeric field: digits only, no leading zero unless it is "0".
std::optional<std::uint64_t> read_number(std::string_view text) {
    if (!is_numeric(text) || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    // from_chars reports an error on overflow, so 18446744073709551615 is read and the next number
    // up is refused, not wrapped.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Splits at '.'; every piece must be a non-empty run of [0-9A-Za-z-].
std::optional<std::vector<std::string>> read_identifiers(std::string_view text) {
    std::vector<std::string> identifiers;
    while (true) {
        const std::size_t dot = text.find('.');
        // Without a dot, this takes all that is left. Empty text or a trailing dot, as in "rc.",
        // leaves an empty piece, which is refused.
        const std::string_view piece = text.substr(0, dot);
        const bool valid = !piece.empty() && std::ranges::all_of(piece, [](char c) {
            return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        });
        if (!valid) {
            return std::nullopt;
        }
        identifiers.emplace_back(piece);
        if (dot == std::string_view::npos) {
            return identifiers;
        }
        text.remove_prefix(dot + 1);
    }
}

std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
    const bool a_numeric = is_numeric(a);
    const bool b_numeric = is_numeric(b);
    if (a_numeric && b_numeric) {
        // Leading zeros are refused on reading, so the longer number is the larger one.
        if (a.size() != b.size()) {
            // Compared as text, without converting: "9" is below "10" by length, and at equal
            // length character order is number order.
            return a.size() <=> b.size();
        }
        return a <=> b;
    }
    if (a_numeric != b_numeric) {
        // A numeric identifier ranks below one with letters or hyphens, so 1.0.0-1 comes before
        // 1.0.0-alpha.
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a <=> b;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    if (text.starts_with('v')) {
        text.remove_prefix(1);
    }
    // Build metadata goes first because it may hold hyphens: in "1.0.0+a-b" the hyphen starts no
    // pre-release. It is checked but not kept, so versions that differ only there compare equal.
    const std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        if (!read_identifiers(text.substr(plus + 1))) {
            return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    SemanticVersion version;
    const std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre_release = read_identifiers(text.substr(dash + 1));
        if (!pre_release) {
            return std::nullopt;
        }
        // Applies the number rule to numeric identifiers: "rc.1" passes, "rc.01" does not. Build
        // metadata is not held to it.
        for (const std::string& identifier : *pre_release) {
            if (is_numeric(identifier) && !read_number(identifier)) {
                return std::nullopt;
            }
        }
        version.pre_release = std::move(*pre_release);
        text = text.substr(0, dash);
    }
    std::uint64_t* const fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) {
            return std::nullopt;
        }
        const auto number = read_number(text.substr(0, dot));
        if (!number) {
            return std::nullopt;
        }
        *fields[i] = *number;
        text = i < 2 ? text.substr(dot + 1) : std::string_view();
    }
    return version;
}

std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
    if (const auto order =
            std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
        order != 0) {
        return order;
    }
    // With equal numbers, the version without a pre-release is the later one: 1.0.0-rc.1 is below
    // 1.0.0.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    // The first differing identifier decides; if one list runs out first, it is the lower:
    // 1.0.0-alpha is below 1.0.0-alpha.1.
    return std::lexicographical_compare_three_way(a.pre_release.begin(), a.pre_release.end(),
                                                  b.pre_release.begin(), b.pre_release.end(),
                                                  compare_identifiers);
}

bool operator==(const SemanticVersion& a, const SemanticVersion& b) {
    return (a <=> b) == 0;
}

}  // namespace corvale::update
