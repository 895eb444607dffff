/*
 * Hands out the function table through load_once, as libcurl() does for its own.
 */
#include "platform/libsecret.h"

namespace corvale::platform {

const LibSecret& libsecret() {
    return load_once<LibSecret>();
}

}  // namespace corvale::platform
