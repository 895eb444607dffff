#include "net/libcurl.h"

#include <string>

#include "base/error.h"

namespace corvale::net {

LibCurl::LibCurl() {
    const CURLcode result = global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) {
        throw Error(std::string("initialising libcurl: ") + easy_strerror(result));
    }
}

const LibCurl& libcurl() {
    // Never unloaded: handles may still be cleaned up by objects that outlive any static.
    static const LibCurl& loaded = *new LibCurl();
    return loaded;
}

}  // namespace corvale::net
