#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvale {

// The one exception type of the system. Layers add context by catching and
// rethrowing with std::throw_with_nested(Error("context")).
class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& message) : std::runtime_error(message), m_text(message) {}

    // Returns the whole text, NUL characters included (what() stops at the first one).
    const std::string& text() const noexcept { return m_text; }

  private:
    std::string m_text;
};

// Returns an exception's own text: an Error's whole text, else what(); never throws.
std::string error_text(const std::exception& e);

// Returns the error for an errno value: the system's text and " (os error {n})"; never throws.
Error os_error(int code);

// Returns the texts of an exception and of every exception nested in it, outermost first.
std::vector<std::string> error_chain(const std::exception& e);

}  // namespace corvale
