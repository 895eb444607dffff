#pragma once

#include <filesystem>

namespace corvale::core {

// Returns HOME/.corvale, creating it and its missing parents at every call; throws Error
// "HOME is not set" without a usable HOME, or the system's text when it cannot be created; any
// thread.
std::filesystem::path data_dir();
// Returns data_dir()/corvale.sqlite; throws as data_dir; any thread.
std::filesystem::path default_db_path();
// Returns data_dir()/control.sock; throws as data_dir; any thread.
std::filesystem::path default_socket_path();

}  // namespace corvale::core
