#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "update/updater.h"

namespace corvale::update {

// Everything an updater is fixed with.
struct UpdaterSettings {
    std::string manifest_url;     // the published address; the endpoint override applies
    std::string public_key;       // the minisign public key file in base64; empty: none
    std::string running_version;  // a semantic version
    std::string platform;         // the manifest's key for this machine, "linux-x86_64"
    std::filesystem::path app_folder;
};

// An updater that installs only packages signed under the settings' key; with no key it refuses
// every check and install. Throws Error when the HTTP client cannot start. Any thread.
std::unique_ptr<Updater> make_signed_updater(UpdaterSettings settings);

}  // namespace corvale::update
