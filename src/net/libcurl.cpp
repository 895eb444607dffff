/*
 * Completes the loading of libcurl with its global initialisation and hands out the shared
 * instance.
 */
#include "net/libcurl.h"

#include <string>

#include "base/error.h"

namespace corvale::net {

LibCurl::LibCurl() {
    // The member initialisers have already resolved these entries, so they can be called here.
    const CURLcode result = global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) {
        throw Error(std::string("initialising libcurl: ") + easy_strerror(result));
    }
}

const LibCurl& libcurl() {
    return platform::load_once<LibCurl>();
}

}  // namespace corvale::net
