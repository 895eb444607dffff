#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvale::update {

// A newer version that the update endpoint offers.
struct AvailableUpdate {
    std::string version;                // the manifest's version text, as given
    std::string package_url;            // the package's address, endpoint override applied
    std::string signature;              // the package's minisign signature file, decoded text
    std::optional<std::uint64_t> size;  // the package's size as the manifest gives it, if it does
};

// The desktop program's self-update: asks the endpoint, downloads, verifies and installs.
class Updater {
  public:
    virtual ~Updater() = default;
    // Returns the offered update, or none when nothing newer is offered; throws Error with the text
    // the page shows; blocks; any thread but the window's.
    virtual std::optional<AvailableUpdate> check() const = 0;
    // Downloads the package, verifies its signature and swaps it in whole; installs nothing when
    // the application folder already holds the offered version or a newer one (another program
    // of the install updated it), so the relaunch starts that; throws Error with the text the
    // page shows and leaves the installed program as it was; blocks; any thread but the window's.
    virtual void download_and_install(const AvailableUpdate& update) const = 0;
};

// Returns this build's updater for the application folder holding the running program.
std::unique_ptr<Updater> default_updater();

}  // namespace corvale::update
