#include "update/signed_updater.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "base/error.h"
#include "net/base64url.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "platform/unique_fd.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/semver.h"

namespace corvale::update {
namespace {

namespace fs = std::filesystem;

// Refuses a result that is no 200 answer, the error led by `what`.
void check_answer(const net::HttpResult& result, const std::string& what) {
    if (!result) {
        throw Error(what + ": " + result.error().message);
    }
    if (result->status != 200) {
        throw Error(what + ": the server answered " + net::status_text(result->status));
    }
}

// Writes the whole piece, however the kernel splits it; false with errno set when it cannot.
bool write_all(int fd, std::string_view piece) {
    while (!piece.empty()) {
        const ssize_t written = ::write(fd, piece.data(), piece.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        piece.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The one value of a trusted comment's item; Error `missing` when there is none, or when there
// are several, which could be read either way.
std::string signed_item(const Signature& signature, std::string_view name,
                        const std::string& missing) {
    const std::vector<std::string> values = trusted_items(signature.trusted_comment, name);
    if (values.size() != 1) {
        throw Error(missing);
    }
    return values.front();
}

SemanticVersion parse_running(const std::string& running) {
    const auto version = parse_semantic_version(running);
    if (!version) {
        throw Error("running version is not a semantic version: " + running);
    }
    return *version;
}

class SignedUpdater final : public Updater {
  public:
    explicit SignedUpdater(UpdaterSettings settings) : m_settings(std::move(settings)) {}

    std::optional<AvailableUpdate> check() const override {
        // A build that could install nothing offers nothing, and asks no server.
        trusted_key();
        // Launch checks for updates, so this is where an update killed at the wrong moment
        // leaves nothing behind for long, online or not.
        remove_leftover_staging(m_settings.app_folder);
        const ManifestEntry manifest = read_manifest(fetch_manifest(), m_settings.platform);
        const auto offered = parse_semantic_version(manifest.version);
        if (!offered) {
            throw Error("update manifest version is not a semantic version: " + manifest.version);
        }
        if (*offered <= parse_running(m_settings.running_version)) {
            return std::nullopt;
        }
        return AvailableUpdate{manifest.version, net::endpoint_url(manifest.url),
                               manifest.signature, manifest.size};
    }

    void download_and_install(const AvailableUpdate& update) const override {
        const PublicKey key = trusted_key();
        const Signature signature = read_signature(update.signature);
        // The manifest is not signed: only what the signature covers decides what is
        // installed, and all of that is checked before a byte of the package is fetched.
        verify_trusted_comment(key, signature);
        const std::string version = check_signed_release(signature, update.version);
        Staging staging(m_settings.app_folder);
        // Another program of the same install may have installed this version, or a newer one,
        // since this one started: installing again would cost the download, and an older one
        // would undo that update. What is installed is what the relaunch starts.
        if (const auto& installed = staging.installed_version(); installed) {
            const auto installed_version = parse_semantic_version(*installed);
            if (installed_version && *installed_version >= *parse_semantic_version(version)) {
                return;
            }
        }
        download(update, staging.package_file());
        verify_file(key, signature, staging.package_file());
        staging.install(version);
    }

  private:
    PublicKey trusted_key() const {
        if (m_settings.public_key.empty()) {
            throw Error("this build has no update key, so it installs no updates");
        }
        const auto key_file = net::decode_base64_padded(m_settings.public_key);
        if (!key_file) {
            throw Error("update key of this build is not base64");
        }
        return read_public_key(*key_file);
    }

    // A server could offer an old package, signed in its day, as a new version: the version
    // and platform the package was signed for must be the offered ones, and newer than ours.
    // Returns the signed version.
    std::string check_signed_release(const Signature& signature, const std::string& offered) const {
        const std::string signed_version =
            signed_item(signature, "version", "update signature does not name one version");
        const std::string signed_platform =
            signed_item(signature, "platform", "update signature does not name one platform");
        const auto version = parse_semantic_version(signed_version);
        if (!version) {
            throw Error("update signature's version is not a semantic version: " + signed_version);
        }
        const auto offered_version = parse_semantic_version(offered);
        if (!offered_version || *version != *offered_version) {
            throw Error("update package is signed as version " + signed_version +
                        ", but the manifest offers " + offered);
        }
        if (signed_platform != m_settings.platform) {
            throw Error("update package is signed for " + signed_platform + ", not for " +
                        m_settings.platform);
        }
        if (*version <= parse_running(m_settings.running_version)) {
            throw Error("update package version " + signed_version +
                        " is not newer than the running " + m_settings.running_version);
        }
        return signed_version;
    }

    // The manifest's body, refused beyond its cap rather than held whatever its size.
    std::string fetch_manifest() const {
        std::string body;
        bool too_large = false;
        net::HttpRequest request;
        request.url = net::endpoint_url(m_settings.manifest_url);
        request.stall_limit = m_settings.stall_limit;
        request.time_limit = m_settings.manifest_time_limit;
        request.on_body = [&](std::string_view piece) {
            if (piece.size() > k_max_manifest_size - body.size()) {
                too_large = true;
                return false;
            }
            body.append(piece);
            return true;
        };
        const net::HttpResult result = m_http.send(request);
        if (too_large) {
            throw Error("update manifest is larger than " +
                        std::to_string(k_max_manifest_size >> 10) + " KiB");
        }
        check_answer(result, "cannot fetch the update manifest");
        return body;
    }

    // Streams the package into the file, stopping at the manifest's size or the ceiling, so
    // that neither memory nor the disk fills with whatever a server sends.
    void download(const AvailableUpdate& update, const fs::path& file) const {
        const platform::UniqueFd fd(
            ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            throw Error("cannot create " + file.string() + ": " + std::strerror(errno));
        }
        std::string too_large;
        if (update.size && *update.size <= m_settings.max_package_size) {
            too_large = "update package is larger than the " + std::to_string(*update.size) +
                        " bytes the manifest gives";
        } else {
            too_large = "update package is larger than the " +
                        std::to_string(m_settings.max_package_size) + " bytes an update may take";
        }
        const std::uint64_t limit = std::min(update.size.value_or(m_settings.max_package_size),
                                             m_settings.max_package_size);
        std::uint64_t received = 0;
        std::optional<std::string> refusal;
        net::HttpRequest request;
        request.url = update.package_url;
        request.stall_limit = m_settings.stall_limit;
        request.min_rate = m_settings.package_min_rate;
        request.on_body = [&](std::string_view piece) {
            if (piece.size() > limit - received) {
                refusal = too_large;
                return false;
            }
            received += piece.size();
            if (!write_all(fd.get(), piece)) {
                refusal = "cannot write " + file.string() + ": " + std::strerror(errno);
                return false;
            }
            return true;
        };
        const net::HttpResult result = m_http.send(request);
        if (refusal) {
            throw Error(*refusal);
        }
        check_answer(result, "cannot download the update");
    }

    UpdaterSettings m_settings;
    // Failure answers are refused unread: a server could make their bodies endless.
    net::HttpClient m_http{net::FailureBody::Skip};
};

}  // namespace

std::unique_ptr<Updater> make_signed_updater(UpdaterSettings settings) {
    return std::make_unique<SignedUpdater>(std::move(settings));
}

}  // namespace corvale::update
