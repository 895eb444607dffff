/*
 * Checks how a provider error turns into display text and how reply_body turns an HTTP result into
 * a body or such an error. Most kinds show one fixed word, while an unknown error shows a prefix
 * followed by its own text. A failed status, where there is one, takes precedence over the
 * transport's message.
 */
#include "providers/provider_error.h"

#include <gtest/gtest.h>

namespace corvale::providers {
namespace {

TEST(ProviderError, DisplayTextsShareTheAccountStatusVocabulary) {
    const std::vector<std::pair<ProviderError, std::string>> cases = {
        {{ProviderErrorKind::NeedsReconnect, {}}, "needs_reconnect"},
        {{ProviderErrorKind::PermissionMissing, {}}, "permission_missing"},
        {{ProviderErrorKind::AdminApprovalRequired, {}}, "admin_approval_required"},
        {{ProviderErrorKind::ProviderRateLimited, {}}, "provider_rate_limited"},
        {{ProviderErrorKind::ProviderUnavailable, {}}, "provider_unavailable"},
        {ProviderError::unknown("gmail returned HTTP 404"),
         "unknown_error: gmail returned HTTP 404"},
        {ProviderError::unknown(""), "unknown_error: "},
    };
    for (const auto& [error, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(error.display(), text);
        EXPECT_EQ(to_text(error), text);
    }
}

TEST(ReplyBody, BodyArrivingCutShortIsUnknownErrorWithTransportTextUnlessStatusFailed) {
    // Builds a transport error that still carries a status, as when the headers arrived but the
    // body broke off.
    auto cut = [](int status) {
        return net::HttpResult(std::unexpected(net::TransportError{
            "Transferred a partial file: end of response with 10 bytes missing", status}));
    };
    EXPECT_EQ(reply_body(Service::Graph, cut(200)).error().display(),
              "unknown_error: Transferred a partial file: end of response with 10 bytes missing");
    EXPECT_EQ(reply_body(Service::Graph, cut(403)).error().display(), "permission_missing");
    // The same 403 means different things by service: a missing permission for Graph, a needed
    // reconnect for Gmail.
    EXPECT_EQ(reply_body(Service::Gmail, cut(403)).error().display(), "needs_reconnect");
    // No status came with this error, so its text "refused" is dropped in favour of the
    // unavailable kind.
    EXPECT_EQ(reply_body(Service::Gmail,
                         net::HttpResult(std::unexpected(net::TransportError{"refused", {}})))
                  .error()
                  .display(),
              "provider_unavailable");
    // An empty body with a success status is a valid result, not an error.
    EXPECT_EQ(reply_body(Service::Gmail, net::HttpResponse{204, "No Content", ""}).value(), "");
}

}  // namespace
}  // namespace corvale::providers
