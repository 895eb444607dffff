#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvale::update {

// What the update manifest offers for one platform.
struct ManifestEntry {
    std::string version;    // as written, not yet checked
    std::string url;        // the package's published address
    std::string signature;  // the package's minisign signature file, decoded from base64
    std::optional<std::uint64_t> size;  // the package's size in bytes, when the manifest names it
};

// The manifest's platform key of this build, "linux-x86_64" on 64-bit Intel Linux.
std::string_view this_platform();

// Reads the manifest (one JSON object) for the platform; other keys are ignored. Throws Error
// with the page's text when it is not JSON, lacks the version or the platform's url or signature,
// the signature is not base64, or a size is given that is no number of bytes. Any thread.
ManifestEntry read_manifest(std::string_view text, std::string_view platform);

}  // namespace corvale::update
