#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "net/http_client.h"
#include "update/updater.h"

namespace corvale::update {

// The largest package any update may bring, whatever the manifest says: far above a real
// release, far below what would fill a disk.
inline constexpr std::uint64_t k_max_package_size = std::uint64_t{512} << 20;
// The largest manifest read; a real one is well under a kilobyte.
inline constexpr std::size_t k_max_manifest_size = std::size_t{64} << 10;

// How long fetching the manifest may take in all.
inline constexpr std::chrono::milliseconds k_manifest_time_limit = std::chrono::seconds(60);
// The least average rate of a package's download after its first minute: 2 KiB a second, far
// below any link a person still uses (a mobile plan throttled to 64 kbit/s brings 7.8 KiB a
// second), so that only a host sending next to nothing is cut off. Each pause of 5 seconds or
// more (a link dropping in a tunnel) is left out of the average until 5 minutes of them are,
// so a host sending bytes now and then, whatever its rhythm, is cut off within 6 minutes unless
// it averages 2 KiB a second over all but 5 minutes of that time.
inline constexpr net::MinimumRate k_package_min_rate{
    std::uint64_t{2} << 10, std::chrono::seconds(60), std::chrono::seconds(5),
    std::chrono::minutes(5)};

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
    // The manifest must have come whole this long after it was asked for, however steadily a
    // server trickles it.
    std::chrono::milliseconds manifest_time_limit = k_manifest_time_limit;
    // The package must come at this average rate at least, once the grace period has passed:
    // slow enough for a throttled mobile link, fast enough that a host sending next to nothing
    // cannot hold an update for ever.
    net::MinimumRate package_min_rate = k_package_min_rate;
    // The ceiling on a package's size, above any size the manifest gives.
    std::uint64_t max_package_size = k_max_package_size;
};

// An updater that installs only packages signed under the settings' key, whose signed trusted
// comment names the manifest's version (newer than the running one) and this platform; with no
// key it refuses every check and install. Throws Error when the HTTP client cannot start. Any
// thread.
std::unique_ptr<Updater> make_signed_updater(UpdaterSettings settings);

}  // namespace corvale::update
