#include "update/minisign.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "base/error.h"
#include "net/base64url.h"

namespace corvale::update {
namespace {

constexpr std::string_view k_untrusted_prefix = "untrusted comment: ";
constexpr std::string_view k_trusted_prefix = "trusted comment: ";
const std::string k_not_a_signature = "update signature is not a minisign signature";
const std::string k_not_a_key = "update key of this build is not a minisign public key";

// The text's lines without their "\n" or "\r\n"; a final line break ends the last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

// Decodes a base64 line that must hold exactly `size` bytes.
std::optional<std::string> decode_exactly(std::string_view line, std::size_t size) {
    auto bytes = net::decode_base64_padded(line);
    if (!bytes || bytes->size() != size) {
        return std::nullopt;
    }
    return bytes;
}

template <std::size_t N>
void copy_bytes(std::string_view from, std::array<unsigned char, N>& to) {
    std::copy_n(from.begin(), N, to.begin());
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool ed25519_verifies(const PublicKey& key, const Ed25519Signature& signature,
                      std::string_view message) {
    const std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    const std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    if (!pkey || !context) {
        throw Error("OpenSSL could not set up an Ed25519 check");
    }
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        throw Error("OpenSSL could not set up an Ed25519 check");
    }
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

std::string blake2b_512(std::string_view data) {
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                   EVP_blake2b512(), nullptr) != 1) {
        throw Error("OpenSSL could not hash the update package");
    }
    digest.resize(size);
    return digest;
}

}  // namespace

PublicKey read_public_key(std::string_view file_text) {
    const std::vector<std::string_view> lines = split_lines(file_text);
    if (lines.size() != 2 || !lines[0].starts_with(k_untrusted_prefix)) {
        throw Error(k_not_a_key);
    }
    const auto bytes = decode_exactly(lines[1], 2 + 8 + 32);
    if (!bytes || !bytes->starts_with("Ed")) {
        throw Error(k_not_a_key);
    }
    PublicKey key;
    copy_bytes(std::string_view(*bytes).substr(2, 8), key.id);
    copy_bytes(std::string_view(*bytes).substr(10), key.key);
    return key;
}

Signature read_signature(std::string_view file_text) {
    const std::vector<std::string_view> lines = split_lines(file_text);
    if (lines.size() != 4 || !lines[0].starts_with(k_untrusted_prefix) ||
        !lines[2].starts_with(k_trusted_prefix)) {
        throw Error(k_not_a_signature);
    }
    const auto bytes = decode_exactly(lines[1], 2 + 8 + 64);
    const auto global = decode_exactly(lines[3], 64);
    if (!bytes || !global) {
        throw Error(k_not_a_signature);
    }
    Signature signature;
    const std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
    if (algorithm != "ED" && algorithm != "Ed") {
        throw Error("update signature uses an unknown algorithm");
    }
    signature.prehashed = algorithm == "ED";
    copy_bytes(std::string_view(*bytes).substr(2, 8), signature.key_id);
    copy_bytes(std::string_view(*bytes).substr(10), signature.signature);
    signature.trusted_comment = lines[2].substr(k_trusted_prefix.size());
    copy_bytes(*global, signature.global_signature);
    return signature;
}

void verify_signature(const PublicKey& key, const Signature& signature, std::string_view data) {
    if (signature.key_id != key.id) {
        throw Error("update package was signed with another key");
    }
    const bool file_verifies = signature.prehashed
                                   ? ed25519_verifies(key, signature.signature, blake2b_512(data))
                                   : ed25519_verifies(key, signature.signature, data);
    if (!file_verifies) {
        throw Error("update package does not match its signature");
    }
    std::string signed_comment(signature.signature.begin(), signature.signature.end());
    signed_comment += signature.trusted_comment;
    if (!ed25519_verifies(key, signature.global_signature, signed_comment)) {
        throw Error("update signature's trusted comment does not match");
    }
}

}  // namespace corvale::update
