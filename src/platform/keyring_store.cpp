#include "platform/keyring_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/utf8.h"
#include "platform/libsecret.h"

namespace corvale::platform {
namespace {

// Matching by the two attributes alone, never by a schema name, finds items that other tools
// (secret-tool, an earlier build) wrote for the same service and key.
const SecretSchema k_lookup_schema = {
    "dev.corvale.Secret",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

struct ErrorFree {
    void operator()(GError* error) const { libsecret().g_error_free(error); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const { libsecret().secret_value_unref(value); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { libsecret().g_hash_table_unref(table); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

// The one place a Secret Service failure becomes an Error: the context over its own message.
[[noreturn]] void fail(const std::string& context, const std::string& cause) {
    try {
        throw Error(cause);
    } catch (const Error&) {
        std::throw_with_nested(Error(context));
    }
}

[[noreturn]] void fail(const std::string& context, GError* raw) {
    ErrorPtr error(raw);
    fail(context,
         error ? std::string(error->message) : std::string("unknown Secret Service failure"));
}

// A library that cannot be loaded fails the operation like an unreachable service would, under the
// operation's own context.
const LibSecret& load(const std::string& context) {
    try {
        return libsecret();
    } catch (const Error&) {
        std::throw_with_nested(Error(context));
    }
}

void check_entry(const std::string& service, const std::string& key) {
    if (service.empty() || key.empty()) {
        throw Error("keyring entries need a non-empty service name and key");
    }
}

// GLib looks for the session bus in DBUS_SESSION_BUS_ADDRESS and then only where a desktop
// session would have set XDG_RUNTIME_DIR, so a process started with neither fails to autolaunch
// one instead of finding the bus the user's session runs on.
void use_standard_session_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && address[0] != '\0') {
        return;
    }
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> bus = standard_session_bus(
        runtime_dir != nullptr ? std::optional<std::string>(runtime_dir) : std::nullopt,
        ::getuid());
    if (bus) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
    }
}

}  // namespace

KeyringStore::KeyringStore(std::string service) : m_service(std::move(service)) {
    static std::once_flag once;
    std::call_once(once, use_standard_session_bus);
}

std::optional<std::string> standard_session_bus(const std::optional<std::string>& runtime_dir,
                                                uid_t uid, const std::filesystem::path& run_user) {
    const std::filesystem::path folder = runtime_dir && !runtime_dir->empty()
                                             ? std::filesystem::path(*runtime_dir)
                                             : run_user / std::to_string(uid);
    const std::filesystem::path socket = folder / "bus";
    struct stat info {};
    if (::lstat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != uid) {
        return std::nullopt;
    }
    // A D-Bus address value keeps only these bytes as they are. Escaped here rather than with
    // GIO's helper, since opening a store must not load the Secret Service libraries.
    std::string address = "unix:path=";
    for (const unsigned char byte : socket.string()) {
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= 'a' && byte <= 'z') ||
            std::string_view("-_/.\\*").find(static_cast<char>(byte)) != std::string_view::npos) {
            address += static_cast<char>(byte);
        } else {
            address += '%';
            address += "0123456789ABCDEF"[byte >> 4];
            address += "0123456789ABCDEF"[byte & 0xF];
        }
    }
    return address;
}

std::optional<std::string> KeyringStore::get(const std::string& key) {
    check_entry(m_service, key);
    const std::string context = "reading secret from keyring";
    const LibSecret& lib = load(context);
    GError* error = nullptr;
    ValuePtr value(lib.secret_password_lookup_binary_sync(&k_lookup_schema, nullptr, &error,
                                                          "service", m_service.c_str(), "account",
                                                          key.c_str(), nullptr));
    if (error != nullptr) {
        fail(context, error);
    }
    if (!value) {
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* data = lib.secret_value_get(value.get(), &length);
    // GLib's check refuses U+0000, which set() stores like any other character.
    if (!is_valid_utf8(std::string_view(data, length))) {
        fail(context, "the stored secret is not valid UTF-8");
    }
    return std::string(data, length);
}

void KeyringStore::set(const std::string& key, const std::string& value) {
    check_entry(m_service, key);
    const LibSecret& lib = load("writing secret to keyring");
    HashTablePtr attributes(lib.g_hash_table_new(lib.g_str_hash, lib.g_str_equal));
    lib.g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                            const_cast<char*>(m_service.c_str()));
    lib.g_hash_table_insert(attributes.get(), const_cast<char*>("account"),
                            const_cast<char*>(key.c_str()));
    ValuePtr secret(
        lib.secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    const std::string label = m_service + " " + key;
    GError* error = nullptr;
    // Stored without a schema, so the item carries the two attributes and no schema name; an item
    // with the same two attributes is replaced rather than duplicated.
    lib.secret_password_storev_binary_sync(nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                           label.c_str(), secret.get(), nullptr, &error);
    if (error != nullptr) {
        fail("writing secret to keyring", error);
    }
}

void KeyringStore::remove(const std::string& key) {
    check_entry(m_service, key);
    const LibSecret& lib = load("deleting secret from keyring");
    GError* error = nullptr;
    // Whether an item existed does not matter: a missing one is already the wanted state.
    lib.secret_password_clear_sync(&k_lookup_schema, nullptr, &error, "service", m_service.c_str(),
                                   "account", key.c_str(), nullptr);
    if (error != nullptr) {
        fail("deleting secret from keyring", error);
    }
}

}  // namespace corvale::platform
