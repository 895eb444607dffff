/*
 * Supplies the updater of a build without updates: check reports that nothing is offered, and an
 * install requested all the same throws an Error.
 */
#include "platform/updater.h"

#include "types/error.h"

namespace corvale::platform {
namespace {

class NoUpdater : public Updater {
  public:
    std::optional<AvailableUpdate> check() const override { return std::nullopt; }
    void download_and_install(const AvailableUpdate&) const override {
        throw Error("updates are not available in this build");
    }
};

}  // namespace

std::unique_ptr<Updater> default_updater() {
    return std::make_unique<NoUpdater>();
}

}  // namespace corvale::platform
