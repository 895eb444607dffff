#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvale::auth {

// Settings fixed when the programs were built; an absent value means the build fixes none.
struct OAuthDefaults {
    std::optional<std::string> google_client_id;
    std::optional<std::string> google_client_secret;
    std::optional<std::string> microsoft_client_id;

    // Returns the defaults of this build (its CMake settings; empty ones are absent); never throws.
    static OAuthDefaults from_build();
};

// The OAuth client settings, resolved per setting from the environment, then the `oauth`
// table of ~/.corvale/config.toml, then the build's defaults. Loaded afresh by every user.
struct OAuthConfig {
    std::string google_client_id;
    std::string google_client_secret;
    std::string microsoft_client_id;  // empty when no source gives one

    // Returns HOME/.corvale/config.toml, or none without a usable HOME; creates nothing; never
    // throws.
    static std::optional<std::filesystem::path> config_path();
    // Returns the settings; throws Error "missing {} — set {} ..." for an unresolved Google
    // client id or secret; an unreadable or malformed file counts as absent; any thread.
    static OAuthConfig load();
    // As load, with the given defaults in place of the build's.
    static OAuthConfig load(const OAuthDefaults& defaults);
};

}  // namespace corvale::auth
