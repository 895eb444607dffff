#include "update/signed_updater.h"

#include <optional>
#include <utility>

#include "base/error.h"
#include "net/base64url.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/semver.h"

namespace corvale::update {
namespace {

// The body of a GET that answered 200; any other outcome is an Error led by `what`.
std::string fetch(const net::HttpClient& http, const std::string& url, const std::string& what) {
    const net::HttpResult result = http.get(url);
    if (!result) {
        throw Error(what + ": " + result.error().message);
    }
    if (result->status != 200) {
        throw Error(what + ": the server answered " + net::status_text(result->status));
    }
    return result->body;
}

class SignedUpdater final : public Updater {
  public:
    explicit SignedUpdater(UpdaterSettings settings) : m_settings(std::move(settings)) {}

    std::optional<AvailableUpdate> check() const override {
        // A build that could install nothing offers nothing, and asks no server.
        trusted_key();
        const ManifestEntry manifest =
            read_manifest(fetch(m_http, net::endpoint_url(m_settings.manifest_url),
                                "cannot fetch the update manifest"),
                          m_settings.platform);
        const auto offered = parse_semantic_version(manifest.version);
        if (!offered) {
            throw Error("update manifest version is not a semantic version: " + manifest.version);
        }
        const auto running = parse_semantic_version(m_settings.running_version);
        if (!running) {
            throw Error("running version is not a semantic version: " + m_settings.running_version);
        }
        if (*offered <= *running) {
            return std::nullopt;
        }
        return AvailableUpdate{manifest.version, net::endpoint_url(manifest.url),
                               manifest.signature};
    }

    void download_and_install(const AvailableUpdate& update) const override {
        const PublicKey key = trusted_key();
        const Signature signature = read_signature(update.signature);
        const std::string package = fetch(m_http, update.package_url, "cannot download the update");
        verify_signature(key, signature, package);
        install_package(package, m_settings.app_folder);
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

    UpdaterSettings m_settings;
    net::HttpClient m_http;
};

}  // namespace

std::unique_ptr<Updater> make_signed_updater(UpdaterSettings settings) {
    return std::make_unique<SignedUpdater>(std::move(settings));
}

}  // namespace corvale::update
