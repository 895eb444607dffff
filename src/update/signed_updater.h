#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "update/updater.h"

namespace corvale::update {

// The largest package any update may bring, whatever the manifest says: far above a real
// release, far below what would fill a disk.
inline constexpr std::uint64_t k_max_package_size = std::uint64_t{512} << 20;
// The largest manifest read; a real one is well under a kilobyte.
inline constexpr std::size_t k_max_manifest_size = std::size_t{64} << 10;

// Everything an updater is fixed with.
struct UpdaterSettings {
    std::string manifest_url;     // the published address; the endpoint override applies
    std::string public_key;       // the minisign public key file in base64; empty: none
    std::string running_version;  // a semantic version
    std::string platform;         // the manifest's key for this machine, "linux-x86_64"
    std::filesystem::path app_folder;
    // A transfer of the updater that moves no byte for this long fails; the updater's are the
    // only transfers with such a limit.
    std::chrono::milliseconds stall_limit = std::chrono::seconds(60);
    // The ceiling on a package's size, above any size the manifest gives.
    std::uint64_t max_package_size = k_max_package_size;
};

// An updater that installs only packages signed under the settings' key, whose signed trusted
// comment names the manifest's version (newer than the running one) and this platform; with no
// key it refuses every check and install. Throws Error when the HTTP client cannot start. Any
// thread.
std::unique_ptr<Updater> make_signed_updater(UpdaterSettings settings);

}  // namespace corvale::update
