#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace corvale::providers {

// The closed set of provider failure kinds; the first five share their texts with AccountStatus.
enum class ProviderErrorKind {
    NeedsReconnect,
    PermissionMissing,
    AdminApprovalRequired,
    ProviderRateLimited,
    ProviderUnavailable,
    UnknownError,
};

// One provider failure: a kind, and for UnknownError a detail text.
struct ProviderError {
    ProviderErrorKind kind = ProviderErrorKind::UnknownError;
    std::string detail;  // only meaningful for UnknownError

    // An UnknownError carrying the detail.
    static ProviderError unknown(std::string detail);

    // "needs_reconnect", ..., "provider_unavailable", or "unknown_error: {detail}".
    std::string display() const;

    bool operator==(const ProviderError&) const = default;
};

// Same as error.display().
std::string to_text(const ProviderError& error);

template <typename T>
using ProviderResult = std::expected<T, ProviderError>;

// Which service answered: decides what 403 means and how unmapped statuses are worded.
enum class Service { Gmail, Graph };

// The failure for a status outside 200..299: 401 needs_reconnect; 403 needs_reconnect (Gmail) or
// permission_missing (Graph); 429 rate limited; 5xx unavailable; else "gmail|graph returned HTTP
// {}".
ProviderError status_failure(Service service, int status);

// The body of a 2xx reply, or the failure the outcome maps to: no response is
// provider_unavailable, a failure status is mapped by status_failure, and a 2xx whose body could
// not be read is unknown_error with the transport's text. Never throws.
ProviderResult<std::string> reply_body(Service service, net::HttpResult outcome);

// The failure for a reply body that is not JSON or does not fit the expected record.
ProviderError decoding_failure();

}  // namespace corvale::providers
