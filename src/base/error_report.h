#pragma once

#include <exception>
#include <string>

namespace corvale {

// Returns the report of a failed command: "Error: " and the outermost text, then, when the error
// has causes, a blank line, "Caused by:" and one line per cause; ends with a line feed. Never
// throws.
std::string error_report(const std::exception& error);

}  // namespace corvale
