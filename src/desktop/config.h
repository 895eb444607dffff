#pragma once

#include <string_view>

#include "shell/window_shell.h"

namespace corvale::desktop {

inline constexpr std::string_view k_product_name = "Corvale";
inline constexpr std::string_view k_version = CORVALE_VERSION;
// The application identifier: the keyring service and the name of the daemon's user service.
inline constexpr std::string_view k_identifier = CORVALE_APP_ID;
inline constexpr std::string_view k_description = "Corvale — local-first AI mail agent";
inline constexpr std::string_view k_package_name = "corvale-desktop";
// The one window; only its page may use the updater and relaunch.
inline constexpr std::string_view k_main_window = "main";

// Returns the shell configuration: the window, the embedded page and its icon, and the window
// granted the updater and the process facility; never throws; any thread.
shell::ShellConfig app_config();

}  // namespace corvale::desktop
