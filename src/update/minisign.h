#pragma once

#include <array>
#include <string>
#include <string_view>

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

// Checks the signature of data under the key: key id, the file's signature, then the trusted
// comment's global signature; throws Error saying which failed. Any thread.
void verify_signature(const PublicKey& key, const Signature& signature, std::string_view data);

}  // namespace corvale::update
