#pragma once

#include <curl/curl.h>

#include "platform/shared_library.h"

namespace corvale::net {

// libcurl's functions, loaded from libcurl.so.4 at the first request rather than linked: the
// library and the thirty-odd it pulls in (TLS, Kerberos, LDAP, SSH, ...) would otherwise be
// mapped by every run, even by those that never touch the network. Each entry is the real
// function's type, so calls are checked against libcurl's own headers; entries drop the "curl_"
// prefix because curl.h defines curl_easy_setopt and curl_easy_getinfo as macros.
//
// corvale_core does not link libcurl, libsecret or OpenSSL, so a direct call to any of them fails
// to link: call libcurl through libcurl(), the Secret Service through platform::libsecret(), and
// use net/crypto.h for SHA-256 and random bytes (or add an entry to the table there). A program
// that needs more (the desktop's updater) links its libraries itself.
struct LibCurl {
    platform::SharedLibrary library{"libcurl.so.4"};
#define CORVALE_CURL_FUNCTION(name) \
    decltype(&::curl_##name) name = library.function<decltype(&::curl_##name)>("curl_" #name)
    CORVALE_CURL_FUNCTION(global_init);
    CORVALE_CURL_FUNCTION(easy_strerror);
    CORVALE_CURL_FUNCTION(easy_init);
    CORVALE_CURL_FUNCTION(easy_cleanup);
    CORVALE_CURL_FUNCTION(easy_reset);
    CORVALE_CURL_FUNCTION(easy_setopt);
    CORVALE_CURL_FUNCTION(easy_perform);
    CORVALE_CURL_FUNCTION(easy_getinfo);
    CORVALE_CURL_FUNCTION(share_init);
    CORVALE_CURL_FUNCTION(share_setopt);
    CORVALE_CURL_FUNCTION(share_cleanup);
    CORVALE_CURL_FUNCTION(slist_append);
    CORVALE_CURL_FUNCTION(slist_free_all);
    CORVALE_CURL_FUNCTION(url);
    CORVALE_CURL_FUNCTION(url_set);
    CORVALE_CURL_FUNCTION(url_get);
    CORVALE_CURL_FUNCTION(url_cleanup);
    CORVALE_CURL_FUNCTION(free);
#undef CORVALE_CURL_FUNCTION

    // Loads the library and runs its global initialisation; throws Error "loading libcurl.so.4"
    // (the loader's message beneath) or "initialising libcurl: {reason}".
    LibCurl();
};

// Returns libcurl, loaded and initialised once per process; throws the loading error at this and
// every later call while the library cannot be loaded. Any thread.
const LibCurl& libcurl();

}  // namespace corvale::net
