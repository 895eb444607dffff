#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace corvale {

// The one exception type of the system. Layers add context by catching and
// rethrowing with std::throw_with_nested(Error("context")).
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Returns the texts of an exception and of every exception nested in it, outermost first.
std::vector<std::string> error_chain(const std::exception& e);

}  // namespace corvale
