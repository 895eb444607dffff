#pragma once

#include <string>
#include <string_view>

namespace corvale::update {

// What the update manifest offers for one platform.
struct ManifestEntry {
    std::string version;    // as written, not yet checked
    std::string url;        // the package's published address
    std::string signature;  // the package's minisign signature file, decoded from base64
};

// The manifest's platform key of this build, "linux-x86_64" on 64-bit Intel Linux.
std::string_view this_platform();

// Reads the manifest (one JSON object) for the platform; other keys are ignored. Throws Error
// with the page's text when it is not JSON, lacks the version or the platform's url or signature,
// or the signature is not base64. Any thread.
ManifestEntry read_manifest(std::string_view text, std::string_view platform);

}  // namespace corvale::update
