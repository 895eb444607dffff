#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::update {

using KeyId = std::array<unsigned char, 8>;
using Ed25519Signature = std::array<unsigned char, 64>;

// A minisign public key: its id and the Ed25519 key.
struct PublicKey {
    KeyId id{};
    std::array<unsigned char, 32> key{};
};

// A minisign signature file.
struct Signature {
    bool prehashed = true;  // "ED": signs the BLAKE2b-512 hash of the file; "Ed": the file itself
    KeyId key_id{};
    Ed25519Signature signature{};
    std::string trusted_comment;          // the text after "trusted comment: "
    Ed25519Signature global_signature{};  // signs `signature` followed by the trusted comment
};

// Reads a public key file ("untrusted comment: ..." then the key in base64); throws Error when
// it is not one. Any thread.
PublicKey read_public_key(std::string_view file_text);

// Reads a signature file of four lines; throws Error when it is not one, or when it names an
// algorithm other than "ED" and "Ed". Any thread.
Signature read_signature(std::string_view file_text);

// Checks that the signature was made under the key and that its trusted comment is the one the
// key's holder signed (the global signature), before any package byte is fetched; throws Error
// saying which failed. Any thread.
void verify_trusted_comment(const PublicKey& key, const Signature& signature);

// Checks the file's signature under the key, reading the file once: the prehashed form hashes it
// piece by piece, the legacy form maps it rather than reading it into memory. Throws Error when
// it does not verify or the file cannot be read. Any thread.
void verify_file(const PublicKey& key, const Signature& signature,
                 const std::filesystem::path& file);

// The items of a trusted comment ("timestamp:1 file:x version:0.0.2 platform:linux-x86_64",
// tabs or blanks between them) with this name, without the name and its colon, in order. Never
// throws beyond allocation failure.
std::vector<std::string> trusted_items(std::string_view trusted_comment, std::string_view name);

}  // namespace corvale::update
