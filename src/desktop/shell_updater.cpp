/*
 * Lets the window shell use the signed updater through the shell's own interface. check wraps the
 * updater's record in the shell's offer, and download_and_install unwraps it and passes it on, so
 * an offer has to carry the record that check put there.
 */
#include "desktop/shell_updater.h"

#include <utility>

namespace corvale::desktop {
namespace {

// The shell knows an offer only by its version; the signed updater's own record rides along.
class ShellUpdater final : public shell::Updater {
  public:
    explicit ShellUpdater(std::unique_ptr<update::Updater> updater)
        : m_updater(std::move(updater)) {}

    std::optional<shell::AvailableUpdate> check() const override {
        std::optional<update::AvailableUpdate> found = m_updater->check();
        if (!found) {
            return std::nullopt;
        }
        // Copied before the record is moved into the offer, so both parts are whole.
        std::string version = found->version;
        return shell::AvailableUpdate{std::move(version), std::move(*found)};
    }

    void download_and_install(const shell::AvailableUpdate& update) const override {
        // The cast to a reference copies nothing; it throws std::bad_any_cast when the offer is
        // empty or holds another type.
        m_updater->download_and_install(
            std::any_cast<const update::AvailableUpdate&>(update.offer));
    }

  private:
    std::unique_ptr<update::Updater> m_updater;
};

}  // namespace

std::unique_ptr<shell::Updater> shell_updater(std::unique_ptr<update::Updater> updater) {
    return std::make_unique<ShellUpdater>(std::move(updater));
}

}  // namespace corvale::desktop
