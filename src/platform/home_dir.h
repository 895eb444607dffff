#pragma once

#include <optional>
#include <string>

namespace corvale::platform {

// Returns HOME when it is set and valid UTF-8 (possibly empty), else none; never throws; any
// thread.
std::optional<std::string> home_dir();

}  // namespace corvale::platform
