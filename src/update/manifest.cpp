/*
 * Picks one platform's package out of the update manifest, or throws Error at the first part that
 * is missing or malformed. read_manifest takes the version from the top-level object and the url,
 * signature and size from the object that "platforms" holds under the caller's key. The version
 * and url pass through as plain strings, and only the base64 layer of the signature is undone
 * here.
 */
#include "update/manifest.h"

#include "base/error.h"
#include "json/json.h"
#include "net/base64url.h"

namespace corvale::update {
namespace {

// The member as a string, or none when it is absent or of another type.
const std::string* string_member(const json::Value& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        return nullptr;
    }
    return found->get_ptr<const std::string*>();
}

}  // namespace

std::string_view this_platform() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
#error "no update platform name for this processor"
#endif
}

ManifestEntry read_manifest(std::string_view text, std::string_view platform) {
    const auto manifest = json::parse(text);
    if (!manifest) {
        throw Error("update manifest is not JSON");
    }
    if (!manifest->is_object()) {
        throw Error("update manifest is not a JSON object");
    }
    const std::string* version = string_member(*manifest, "version");
    if (version == nullptr) {
        throw Error("update manifest has no version");
    }
    // Stays null when "platforms" is absent, is no object, lacks this platform or holds something
    // other than an object there, so all four cases end in the same error below.
    const json::Value* entry = nullptr;
    if (const auto platforms = manifest->find("platforms");
        platforms != manifest->end() && platforms->is_object()) {
        if (const auto found = platforms->find(platform);
            found != platforms->end() && found->is_object()) {
            entry = &*found;
        }
    }
    if (entry == nullptr) {
        throw Error("update manifest has no package for " + std::string(platform));
    }
    const std::string* url = string_member(*entry, "url");
    if (url == nullptr) {
        throw Error("update manifest has no package url for " + std::string(platform));
    }
    const std::string* signature = string_member(*entry, "signature");
    if (signature == nullptr) {
        throw Error("update manifest has no signature for " + std::string(platform));
    }
    auto signature_file = net::decode_base64_padded(*signature);
    if (!signature_file) {
        throw Error("update manifest signature is not base64");
    }
    std::optional<std::uint64_t> size;
    // An absent size is allowed and leaves the field empty, but one that is present must be a
    // non-negative integer: -1, 1.5, "10" and null are all refused.
    if (const auto found = entry->find("size"); found != entry->end()) {
        if (!found->is_number_unsigned()) {
            throw Error("update manifest package size is not a number of bytes");
        }
        size = found->get<std::uint64_t>();
    }
    // version and url point into the parsed document, which ends with this call, so their text is
    // copied out.
    return {*version, *url, std::move(*signature_file), size};
}

}  // namespace corvale::update
