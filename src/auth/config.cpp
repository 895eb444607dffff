/*
 * Settles each OAuth client setting on its own, so one can come from an environment variable while
 * another comes from the TOML file or the build. load() reads the file once, then hands each
 * setting's candidates to resolve(), which takes the first one present. Trouble with the file is
 * not reported; it only leaves fewer candidates. Both Google settings must end up with a value,
 * while an unresolved Microsoft id becomes empty text.
 */
#include "auth/config.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#include <toml++/toml.h>

#include "base/error.h"
#include "base/utf8.h"
#include "platform/home_dir.h"

namespace corvale::auth {
namespace {

// Values of the `oauth` table; a key that is present counts even when its text is empty.
struct FileValues {
    std::optional<std::string> google_client_id;
    std::optional<std::string> google_client_secret;
    std::optional<std::string> microsoft_client_id;
};

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The iterators stop at a read error just as they do at the end of the file, so bad() is what
    // tells a cut-off text from a whole one. One invalid UTF-8 sequence anywhere drops the entire
    // file.
    if (in.bad() || !is_valid_utf8(text)) {
        return std::nullopt;
    }
    return text;
}

// Any failure, from reading to a value of the wrong kind, leaves the file without values.
FileValues read_file_values() {
    std::optional<std::filesystem::path> path = OAuthConfig::config_path();
    if (!path) {
        return {};
    }
    std::optional<std::string> text = read_whole_file(*path);
    if (!text) {
        return {};
    }
    toml::table document;
    try {
        document = toml::parse(*text);
    } catch (const toml::parse_error&) {
        return {};
    }
    const toml::node* oauth = document.get("oauth");
    if (oauth == nullptr) {
        return {};
    }
    // Null when "oauth" exists but is no table, as with a top-level oauth = 1.
    const toml::table* table = oauth->as_table();
    if (table == nullptr) {
        return {};
    }
    FileValues values;
    // The pointers aim into the local values, so the loop fills that object directly and it must
    // outlive the array's use.
    const std::pair<const char*, std::optional<std::string>*> keys[] = {
        {"google_client_id", &values.google_client_id},
        {"google_client_secret", &values.google_client_secret},
        {"microsoft_client_id", &values.microsoft_client_id},
    };
    for (const auto& [key, target] : keys) {
        const toml::node* node = table->get(key);
        if (node == nullptr) {
            continue;
        }
        const toml::value<std::string>* value = node->as_string();
        // One listed key of the wrong kind, such as microsoft_client_id = 5, also discards the
        // values already gathered, so the result never mixes good keys with a bad one.
        if (value == nullptr) {
            return {};
        }
        *target = value->get();
    }
    return values;
}

std::optional<std::string> from_environment(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to empty text counts as unset and lets the file or the build decide, as does
    // one that is not valid UTF-8.
    if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

// Build-time defaults arrive as compile definitions; the empty text means the build has none.
std::optional<std::string> build_default(const char* value) {
    if (*value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> resolve(const char* variable,
                                   const std::optional<std::string>& file_value,
                                   const std::optional<std::string>& default_value) {
    if (auto value = from_environment(variable)) {
        return value;
    }
    // Presence decides, not content: google_client_id = "" in the file still wins over the build's
    // default.
    if (file_value) {
        return file_value;
    }
    return default_value;
}

Error missing(std::string_view what, std::string_view variable) {
    return Error("missing " + std::string(what) + " \u2014 set " + std::string(variable) +
                 " or add it to ~/.corvale/config.toml (see config.example.toml)");
}

}  // namespace

std::optional<std::filesystem::path> OAuthConfig::config_path() {
    std::optional<std::string> home = platform::home_dir();
    if (!home) {
        return std::nullopt;
    }
    return std::filesystem::path(*home) / ".corvale" / "config.toml";
}

OAuthDefaults OAuthDefaults::from_build() {
    return OAuthDefaults{build_default(CORVALE_GOOGLE_CLIENT_ID),
                         build_default(CORVALE_GOOGLE_CLIENT_SECRET),
                         build_default(CORVALE_MICROSOFT_CLIENT_ID)};
}

OAuthConfig OAuthConfig::load() {
    return load(OAuthDefaults::from_build());
}

OAuthConfig OAuthConfig::load(const OAuthDefaults& defaults) {
    FileValues file = read_file_values();
    std::optional<std::string> google_id =
        resolve("QUILLMARK_GOOGLE_CLIENT_ID", file.google_client_id, defaults.google_client_id);
    // Checked before the secret is resolved, so when both are missing the error names the id.
    if (!google_id) {
        throw missing("Google client id", "QUILLMARK_GOOGLE_CLIENT_ID");
    }
    std::optional<std::string> google_secret = resolve(
        "QUILLMARK_GOOGLE_CLIENT_SECRET", file.google_client_secret, defaults.google_client_secret);
    if (!google_secret) {
        throw missing("Google client secret", "QUILLMARK_GOOGLE_CLIENT_SECRET");
    }
    std::optional<std::string> microsoft_id = resolve(
        "QUILLMARK_MICROSOFT_CLIENT_ID", file.microsoft_client_id, defaults.microsoft_client_id);
    // The empty text is no error here; microsoft_authorize refuses it, so Google sign-in works
    // without a Microsoft id.
    return OAuthConfig{*google_id, *google_secret, microsoft_id.value_or("")};
}

}  // namespace corvale::auth
