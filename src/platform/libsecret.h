#pragma once

#include <libsecret/secret.h>

#include "platform/shared_library.h"

namespace corvale::platform {

// libsecret's functions and the GLib ones used with them, loaded from libsecret-1.so.0 at the
// first keyring call rather than linked: GIO, GObject and libgcrypt come with it, and most runs
// never read a secret. Each entry has the name and type of the real function; the GLib ones come
// from the GLib that libsecret itself loads. See net/libcurl.h for the libraries corvale_core
// never links.
struct LibSecret {
    SharedLibrary library{"libsecret-1.so.0"};
#define CORVALE_SECRET_FUNCTION(name) \
    decltype(&::name) name = library.function<decltype(&::name)>(#name)
    CORVALE_SECRET_FUNCTION(secret_password_lookup_binary_sync);
    CORVALE_SECRET_FUNCTION(secret_password_storev_binary_sync);
    CORVALE_SECRET_FUNCTION(secret_password_clear_sync);
    CORVALE_SECRET_FUNCTION(secret_value_new);
    CORVALE_SECRET_FUNCTION(secret_value_get);
    CORVALE_SECRET_FUNCTION(secret_value_unref);
    CORVALE_SECRET_FUNCTION(g_error_free);
    CORVALE_SECRET_FUNCTION(g_hash_table_new);
    CORVALE_SECRET_FUNCTION(g_hash_table_insert);
    CORVALE_SECRET_FUNCTION(g_hash_table_unref);
    CORVALE_SECRET_FUNCTION(g_str_hash);
    CORVALE_SECRET_FUNCTION(g_str_equal);
    CORVALE_SECRET_FUNCTION(g_utf8_validate_len);
#undef CORVALE_SECRET_FUNCTION
};

// Returns libsecret, loaded once per process; throws Error "loading libsecret-1.so.0" (the
// loader's message beneath) at this and every later call while it cannot be loaded. Any thread.
const LibSecret& libsecret();

}  // namespace corvale::platform
