#pragma once

#include <any>
#include <optional>
#include <string>

namespace corvale::shell {

// A newer version that the updater found: the version the page shows, and the updater's own record
// of the offer, which the shell keeps and hands back without reading it.
struct AvailableUpdate {
    std::string version;
    std::any offer;
};

// The self-update facility the shell offers its page; the program plugs in its updater.
class Updater {
  public:
    virtual ~Updater() = default;
    // Returns the offered update, or none when nothing newer is offered; throws Error with the text
    // the page shows; blocks; any thread but the window's.
    virtual std::optional<AvailableUpdate> check() const = 0;
    // Installs an update that check returned; throws Error with the text the page shows and leaves
    // the installed program as it was; blocks; any thread but the window's.
    virtual void download_and_install(const AvailableUpdate& update) const = 0;
};

}  // namespace corvale::shell
