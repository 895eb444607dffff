/*
 * Sorts the outcome of one HTTP request into a usable body or a ProviderError. reply_body takes
 * the outcome first and leaves a status outside 200..299 to status_failure, which picks a kind by
 * the number and, for 403, by the service as well. Only the unknown kind shows a detail text,
 * which display appends to the fixed word for that kind. Nothing here holds state between calls.
 */
#include "providers/provider_error.h"

namespace corvale::providers {

ProviderError ProviderError::unknown(std::string detail) {
    return ProviderError{ProviderErrorKind::UnknownError, std::move(detail)};
}

std::string ProviderError::display() const {
    switch (kind) {
        case ProviderErrorKind::NeedsReconnect:
            return "needs_reconnect";
        case ProviderErrorKind::PermissionMissing:
            return "permission_missing";
        case ProviderErrorKind::AdminApprovalRequired:
            return "admin_approval_required";
        case ProviderErrorKind::ProviderRateLimited:
            return "provider_rate_limited";
        case ProviderErrorKind::ProviderUnavailable:
            return "provider_unavailable";
        case ProviderErrorKind::UnknownError:
            return "unknown_error: " + detail;
    }
    // A kind outside the enumerators ends up here, since the switch has no default.
    return "unknown_error: " + detail;
}

std::string to_text(const ProviderError& error) {
    return error.display();
}

ProviderError status_failure(Service service, int status) {
    if (status == 401) {
        return {ProviderErrorKind::NeedsReconnect, {}};
    }
    if (status == 403) {
        return {service == Service::Gmail ? ProviderErrorKind::NeedsReconnect
                                          : ProviderErrorKind::PermissionMissing,
                {}};
    }
    if (status == 429) {
        return {ProviderErrorKind::ProviderRateLimited, {}};
    }
    if (status >= 500 && status <= 599) {
        return {ProviderErrorKind::ProviderUnavailable, {}};
    }
    // Whatever no rule above took, such as 404 from Graph: the detail becomes "graph returned HTTP
    // 404", which display puts after "unknown_error: ".
    const char* name = service == Service::Gmail ? "gmail" : "graph";
    return ProviderError::unknown(std::string(name) + " returned HTTP " + std::to_string(status));
}

ProviderResult<std::string> reply_body(Service service, net::HttpResult outcome) {
    if (!outcome) {
        const net::TransportError& error = outcome.error();
        if (!error.status) {
            return std::unexpected(ProviderError{ProviderErrorKind::ProviderUnavailable, {}});
        }
        // The status arrived but the body did not: the status still decides first.
        if (*error.status < 200 || *error.status > 299) {
            return std::unexpected(status_failure(service, *error.status));
        }
        // A 2xx status is left here, for which status_failure has no kind, so the transport's text
        // describes the failure instead.
        return std::unexpected(ProviderError::unknown(error.message));
    }
    if (outcome->status < 200 || outcome->status > 299) {
        return std::unexpected(status_failure(service, outcome->status));
    }
    // body is a member of the by-value parameter, so without std::move it would be copied.
    return std::move(outcome->body);
}

ProviderError decoding_failure() {
    return ProviderError::unknown("error decoding response body");
}

}  // namespace corvale::providers
