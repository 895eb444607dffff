#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::update {

// A semantic version; build metadata is dropped because it never decides precedence.
struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // the dot-separated identifiers after '-', in order
};

// Reads "MAJOR.MINOR.PATCH[-pre.release][+build]", optionally led by one "v"; returns none for
// anything else (leading zeros, empty identifiers, numbers too large). Never throws.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Orders two versions by semantic-versioning precedence: numbers first, then a version with a
// pre-release below the same version without one, then the pre-release identifiers one by one.
// Never throws.
std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
bool operator==(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace corvale::update
