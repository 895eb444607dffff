#include "platform/libsecret.h"

namespace corvale::platform {

const LibSecret& libsecret() {
    // Never unloaded: GLib and GIO keep threads and type registrations that cannot be undone.
    static const LibSecret& loaded = *new LibSecret();
    return loaded;
}

}  // namespace corvale::platform
