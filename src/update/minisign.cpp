/*
 * Reads minisign public keys and signature files and checks Ed25519 signatures with OpenSSL. A key
 * and a signature are first parsed into fixed-size arrays; verify_trusted_comment then compares
 * key ids and checks the global signature, and verify_file checks the package itself, either by
 * its BLAKE2b-512 hash or by its whole content. verify_file looks at neither the key id nor the
 * trusted comment, so a caller needs both checks. Failures leave as Error, and the parsed values
 * own their bytes.
 */
#include "update/minisign.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "net/base64url.h"
#include "platform/unique_fd.h"

namespace corvale::update {
namespace {

constexpr std::string_view k_untrusted_prefix = "untrusted comment: ";
constexpr std::string_view k_trusted_prefix = "trusted comment: ";
const std::string k_not_a_signature = "update signature is not a minisign signature";
const std::string k_not_a_key = "update key of this build is not a minisign public key";

// The text's lines without their "\n" or "\r\n"; a final line break ends the last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The lines are views into the text, so they are valid only as long as the caller's buffer.
    // "a\r\nb\n" gives "a" and "b", while "a\n\n" gives "a" and an empty line, which counts
    // towards the exact line counts the readers demand.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        // Without a line break left, the rest was the last line; the empty view ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

// Decodes a base64 line that must hold exactly `size` bytes.
std::optional<std::string> decode_exactly(std::string_view line, std::size_t size) {
    auto bytes = net::decode_base64_padded(line);
    // The exact length checked here is what lets the readers cut the bytes at fixed offsets
    // without further bounds checks.
    if (!bytes || bytes->size() != size) {
        return std::nullopt;
    }
    return bytes;
}

// Copies the first N bytes, N coming from the target array. The source must hold at least that
// many, which is not checked here; callers pass slices of what decode_exactly returned.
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

// Returns false when the signature does not match and throws only when OpenSSL cannot set up the
// check, so a broken setup is not reported as a bad signature.
bool ed25519_verifies(const PublicKey& key, const Ed25519Signature& signature,
                      std::string_view message) {
    const std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    const std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    if (!pkey || !context) {
        throw Error("OpenSSL could not set up an Ed25519 check");
    }
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL then takes the
    // message in the single EVP_DigestVerify call below, not in pieces.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        throw Error("OpenSSL could not set up an Ed25519 check");
    }
    // OpenSSL returns 1 for a match and zero or a negative value otherwise; comparing with 1 keeps
    // error codes from counting as success.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// Reports errno, so it has to be called straight after the failed system call, before another call
// can change it.
[[noreturn]] void throw_read_error(const std::filesystem::path& file) {
    throw Error("cannot read the update package " + file.string() + ": " + std::strerror(errno));
}

// The BLAKE2b-512 hash of what the descriptor reads from its position to the end, read in
// pieces so that the package never sits in memory whole.
std::string blake2b_512(int fd, const std::filesystem::path& file) {
    const std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_blake2b512(), nullptr) != 1) {
        throw Error("OpenSSL could not hash the update package");
    }
    std::vector<char> buffer(1 << 16);
    while (true) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        // A signal interrupted the read before any byte arrived; nothing was lost, so it is tried
        // again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw_read_error(file);
        }
        if (got == 0) {
            break;
        }
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
            throw Error("OpenSSL could not hash the update package");
        }
    }
    // Room for the largest digest OpenSSL has, cut below to the length it reports, 64 bytes here.
    // The result is raw bytes, not hex, because those bytes are the signed message.
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), reinterpret_cast<unsigned char*>(digest.data()), &size) !=
        1) {
        throw Error("OpenSSL could not hash the update package");
    }
    digest.resize(size);
    return digest;
}

// Ed25519 over the whole file needs it as one message; a read-only mapping lets the kernel page
// it in and drop it again instead of copying it to the heap.
bool legacy_file_verifies(const PublicKey& key, const Signature& signature, int fd,
                          const std::filesystem::path& file) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        throw_read_error(file);
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    // mmap refuses a length of zero, so an empty file is checked as an empty message without a
    // mapping.
    if (size == 0) {
        return ed25519_verifies(key, signature.signature, {});
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        throw_read_error(file);
    }
    // Unmaps on every way out, including when ed25519_verifies throws; the view passed below must
    // not outlive it.
    struct Unmap {
        void* address;
        std::size_t size;
        ~Unmap() { ::munmap(address, size); }
    } unmap{mapped, size};
    return ed25519_verifies(key, signature.signature,
                            std::string_view(static_cast<const char*>(mapped), size));
}

}  // namespace

PublicKey read_public_key(std::string_view file_text) {
    const std::vector<std::string_view> lines = split_lines(file_text);
    if (lines.size() != 2 || !lines[0].starts_with(k_untrusted_prefix)) {
        throw Error(k_not_a_key);
    }
    // 42 bytes: the algorithm at 0, the key id at 2 and the key at 10. The two slices below rely
    // on that layout.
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
    // 74 bytes: the algorithm at 0, the key id at 2 and the signature at 10. The global signature
    // is 64 bytes alone, with no algorithm or id before it.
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
    // The two names differ only in case, and this flag decides whether verify_file hashes the file
    // or maps it.
    signature.prehashed = algorithm == "ED";
    copy_bytes(std::string_view(*bytes).substr(2, 8), signature.key_id);
    copy_bytes(std::string_view(*bytes).substr(10), signature.signature);
    signature.trusted_comment = lines[2].substr(k_trusted_prefix.size());
    copy_bytes(*global, signature.global_signature);
    return signature;
}

void verify_trusted_comment(const PublicKey& key, const Signature& signature) {
    if (signature.key_id != key.id) {
        throw Error("update package was signed with another key");
    }
    // The signed message is the 64 raw signature bytes followed directly by the comment. This ties
    // the comment to this one signature: a comment taken from another file signed with the same
    // key does not verify.
    std::string signed_comment(signature.signature.begin(), signature.signature.end());
    signed_comment += signature.trusted_comment;
    if (!ed25519_verifies(key, signature.global_signature, signed_comment)) {
        throw Error("update signature's trusted comment does not match");
    }
}

void verify_file(const PublicKey& key, const Signature& signature,
                 const std::filesystem::path& file) {
    const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw_read_error(file);
    }
    // Just one branch runs, on a descriptor just opened, so the hash starts at the file's first
    // byte.
    const bool verifies =
        signature.prehashed
            ? ed25519_verifies(key, signature.signature, blake2b_512(fd.get(), file))
            : legacy_file_verifies(key, signature, fd.get(), file);
    if (!verifies) {
        throw Error("update package does not match its signature");
    }
}

std::vector<std::string> trusted_items(std::string_view trusted_comment, std::string_view name) {
    std::vector<std::string> values;
    std::size_t position = 0;
    while (position < trusted_comment.size()) {
        const std::size_t start = trusted_comment.find_first_not_of(" \t", position);
        if (start == std::string_view::npos) {
            break;
        }
        std::size_t end = trusted_comment.find_first_of(" \t", start);
        if (end == std::string_view::npos) {
            end = trusted_comment.size();
        }
        const std::string_view item = trusted_comment.substr(start, end - start);
        // The colon must follow the name directly: for "version", the item "version:0.0.2" gives
        // "0.0.2", "versions:1" is passed over, and "version:" gives an empty string. Repeated
        // items each add a value, so a caller can notice duplicates.
        if (item.size() > name.size() && item.starts_with(name) && item[name.size()] == ':') {
            values.emplace_back(item.substr(name.size() + 1));
        }
        position = end;
    }
    return values;
}

}  // namespace corvale::update
