/*
 * Builds the signed updater from build-time settings and the folder of the running program,
 * throwing when that program's path cannot be read.
 */
#include <filesystem>

#include "base/error.h"
#include "update/manifest.h"
#include "update/signed_updater.h"
#include "update/updater.h"

namespace corvale::update {

std::unique_ptr<Updater> default_updater() {
    std::error_code error;
    // On Linux this link names the real executable, so starting the program through a symlink
    // elsewhere still gives its own folder.
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        throw Error("cannot find the running program: " + error.message());
    }
    return make_signed_updater({
        .manifest_url = CORVALE_UPDATE_ENDPOINT,
        .public_key = CORVALE_UPDATE_PUBKEY,
        .running_version = CORVALE_VERSION,
        .platform = std::string(this_platform()),
        .app_folder = executable.parent_path(),
    });
}

}  // namespace corvale::update
