#pragma once

#include <memory>

#include "shell/updater.h"
#include "shell/window_shell.h"

namespace corvale::shell {

// Returns the window shell built on GTK 3 and WebKitGTK, using the updater for the page's update
// calls. Automation (WebKit's WebDriver) is allowed only when CORVALE_DESKTOP_AUTOMATION is "1".
// Throws Error when the running program's path cannot be read; main thread.
std::unique_ptr<WindowShell> make_webview_shell(std::unique_ptr<Updater> updater);

}  // namespace corvale::shell
