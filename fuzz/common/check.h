#pragma once

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvale::fuzz {

// A broken property of the code under test. Harnesses let it escape, so libFuzzer reports the
// input as a crash and the replay test names the file that broke it.
class PropertyBroken : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

// Throws PropertyBroken naming the property and where it is checked when holds is false.
inline void require(bool holds, std::string_view property,
                    std::source_location where = std::source_location::current()) {
    if (!holds) {
        throw PropertyBroken(std::string(where.file_name()) + ":" + std::to_string(where.line()) +
                             ": " + std::string(property));
    }
}

}  // namespace corvale::fuzz
