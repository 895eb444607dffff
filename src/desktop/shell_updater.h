#pragma once

#include <memory>

#include "shell/updater.h"
#include "update/updater.h"

namespace corvale::desktop {

// Returns the window shell's update facility served by the signed updater; never throws; any
// thread.
std::unique_ptr<shell::Updater> shell_updater(std::unique_ptr<update::Updater> updater);

}  // namespace corvale::desktop
