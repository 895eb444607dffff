#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace corvale::testing {

// The trusted comment that signs a package as this version for this platform.
std::string release_comment(std::string_view version, std::string_view platform = "linux-x86_64");

// A fresh minisign key pair, made by the minisign program without a password.
class MinisignKey {
  public:
    // Throws Error when minisign is missing or fails.
    MinisignKey();
    // The pair "key.pub" and "key.sec" (without a password) of that folder, copied.
    explicit MinisignKey(const std::filesystem::path& key_folder);

    // The public key file's text.
    std::string public_key_file() const;
    // The public key file in base64 on one line: the form the build setting takes.
    std::string public_key_setting() const;
    // The signature file of data: "ED" (BLAKE2b-512 prehash) or, when legacy, "Ed"; by default
    // signed as version 0.0.2 for linux-x86_64.
    std::string sign(std::string_view data, bool legacy = false,
                     const std::string& trusted_comment = release_comment("0.0.2")) const;
    // The signature file ("ED") of a file too large to hold in memory.
    std::string sign_file(const std::filesystem::path& file,
                          const std::string& trusted_comment) const;
    // The secret key file, for minisign or scripts/make-update.sh.
    std::filesystem::path secret_key_file() const;

  private:
    TempDir m_dir;
};

// One entry of a test package.
struct PackageEntry {
    enum class Kind { file, folder, symlink, hardlink, fifo, char_device };
    std::string path;
    Kind kind = Kind::file;
    std::string content;  // a file's bytes, or a link's target
    unsigned mode = 0644;
    // A sparse file's header: the size it says, and where its only data, `content`, lies.
    struct Sparse {
        std::int64_t size = 0;
        std::int64_t data_at = 0;
    };
    std::optional<Sparse> sparse = std::nullopt;
};

// A gzip'd tar of the entries in order, written with libarchive.
std::string make_package(const std::vector<PackageEntry>& entries);

// The standard base64 of bytes on one line.
std::string base64(std::string_view bytes);

// Every file, folder and link under the folder (links not followed), each with its type, mode
// and content or target: equal snapshots mean nothing on disk changed.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder);

}  // namespace corvale::testing
