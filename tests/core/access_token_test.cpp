/*
 * Tests how an access token is obtained: read the provider settings, read the refresh token from
 * the keyring, post it to the token endpoint, then cache the reply's token until it expires. Most
 * tests script the endpoint's reply through the fixture, call access_token and then check the
 * text, the stored account status, the keyring and the request counts. A fake clock moves cached
 * tokens towards expiry without waiting. The main rule is that a 400 or 401 reply, or a missing
 * refresh token, marks the account as needing a reconnect, while other failures leave its status
 * alone. The last test calls the reply functions directly, with no fixture.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/refresh.h"
#include "core/quillmark.h"
#include "core_fixture.h"
#include "support/raw_server.h"

namespace corvale::core {
namespace {

using testing::AccountSpec;
using testing::chain_of;
using testing::CoreFixture;
using testing::error_of;
using testing::Reply;

// GoogleTest builds a new fixture object for each test, so tests can assert absolute counts such
// as zero requests.
class AccessTokenTest : public CoreFixture {};

TEST_F(AccessTokenTest, GoogleRefreshSendsItsFormFieldsInOrder) {
    types::ConnectedAccount account = add_account({.alias = "work"});
    EXPECT_EQ(m_quill->access_token(account), token_of("work"));
    std::vector<testing::RecordedRequest> sent = requests_to("/token");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
    // The body is compared as one string, which fixes the field order as well as the values. The
    // client secret travels here, not in an Authorization header.
    EXPECT_EQ(sent[0].body,
              "client_id=google-id&client_secret=google-secret&refresh_token=rt-work&"
              "grant_type=refresh_token");
}

TEST_F(AccessTokenTest, MicrosoftRefreshSendsNoSecret) {
    types::ConnectedAccount account =
        add_account({.alias = "office", .provider = types::Provider::Microsoft});
    EXPECT_EQ(m_quill->access_token(account), token_of("office"));
    std::vector<testing::RecordedRequest> sent = requests_to("/common/oauth2/v2.0/token");
    ASSERT_EQ(sent.size(), 1u);
    // Besides leaving out client_secret, this form puts grant_type before refresh_token, the
    // reverse of the Google one, and adds a scope whose spaces are form-encoded as plus signs.
    EXPECT_EQ(sent[0].body,
              "client_id=microsoft-id&grant_type=refresh_token&refresh_token=rt-office&"
              "scope=openid+profile+offline_access+Mail.ReadWrite");
}

// What each kind of token endpoint reply makes of an access token request.
TEST_F(AccessTokenTest, RefreshRepliesDecideTheErrorAndWhetherTheAccountIsMarked) {
    struct Case {
        std::string name;
        Reply reply;
        std::string result;  // the token, or the error text
        // Whether the stored status must become NeedsReconnect.
        bool marked;
    };
    // 400 and 401 mark the account whatever the body says, even "nope"; 403 and 500 only report
    // status and body. A success reply needs access_token, and expires_in may be absent but not
    // null, negative or fractional. A null refresh_token or id_token is accepted, unknown keys are
    // ignored, and 201 counts as success like 200.
    const std::vector<Case> cases = {
        {"400 refusal", Reply{400, R"({"error":"invalid_grant"})"}, "needs_reconnect", true},
        {"401 refusal", Reply{401, "nope"}, "needs_reconnect", true},
        {"403", Reply{403, "forbidden", "text/plain"},
         "token refresh failed (403 Forbidden): forbidden", false},
        {"500", Reply{500, "down"}, "token refresh failed (500 Internal Server Error): down",
         false},
        {"2xx not JSON", Reply{200, "<html>", "text/html"}, "error decoding response body", false},
        {"2xx without access_token", Reply{200, R"({"expires_in":10})"},
         "error decoding response body", false},
        {"2xx negative expires_in", Reply{200, R"({"access_token":"t","expires_in":-1})"},
         "error decoding response body", false},
        {"2xx fractional expires_in", Reply{200, R"({"access_token":"t","expires_in":1.5})"},
         "error decoding response body", false},
        {"2xx null expires_in", Reply{200, R"({"access_token":"t","expires_in":null})"},
         "error decoding response body", false},
        {"2xx null refresh_token",
         Reply{200, R"({"access_token":"t","refresh_token":null,"id_token":null})"}, "t", false},
        {"2xx unknown keys", Reply{201, R"({"access_token":"t2","scope":["x"]})"}, "t2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Added afresh each round because the round ends by removing it; this also resets a status
        // marked by the case before.
        types::ConnectedAccount account = add_account({.alias = "a"});
        m_mail.script_refresh("rt-a", c.reply);
        std::string result;
        try {
            result = m_quill->access_token(account);
        } catch (const Error& e) {
            result = e.what();
        }
        EXPECT_EQ(result, c.result);
        // Cases that are not marked must still read Connected, so a status changed by mistake
        // fails here too.
        EXPECT_EQ(status_of(account.id), c.marked ? types::AccountStatus::NeedsReconnect
                                                  : types::AccountStatus::Connected);
        // No reply, not even a refusal, may delete or change the stored refresh token.
        EXPECT_EQ(m_secrets->peek(account.id), "rt-a");
        m_quill->remove_account(account.id);  // also clears the token cache for the next case
    }
}

TEST_F(AccessTokenTest, OnlyARefusalMarksTheAccountAndALaterSuccessKeepsTheMark) {
    types::ConnectedAccount account = add_account({.alias = "a"});
    m_quill->access_token(account);
    // Lets the first token expire. Otherwise the next call would be answered from the cache and
    // never meet the scripted 500.
    m_clock->advance(std::chrono::hours(1));
    m_mail.script_refresh("rt-a", Reply{500, "down"});
    EXPECT_EQ(error_of([&] { m_quill->access_token(account); }),
              "token refresh failed (500 Internal Server Error): down");
    EXPECT_EQ(status_of(account.id), types::AccountStatus::Connected);
    // The clock need not move again: the failed refresh left no valid token in the cache, so the
    // next call goes to the endpoint.
    m_mail.script_refresh("rt-a", Reply{401, ""});
    EXPECT_EQ(error_of([&] { m_quill->access_token(account); }), "needs_reconnect");
    EXPECT_EQ(status_of(account.id), types::AccountStatus::NeedsReconnect);
    // The account is not reset by a later success: only reconnecting does that.
    m_mail.script_refresh("rt-a", Reply{200, R"({"access_token":"fresh","expires_in":3600})"});
    // A marked account is still refreshed when asked; access_token does not turn it away because
    // of its status.
    EXPECT_EQ(m_quill->access_token(account), "fresh");
    EXPECT_EQ(status_of(account.id), types::AccountStatus::NeedsReconnect);
}

// With no refresh token there is nothing to send, so the outcome is the same as a refusal but the
// request count stays at zero.
TEST_F(AccessTokenTest, MissingRefreshTokenMarksTheAccountWithoutARequest) {
    types::ConnectedAccount account = add_account({.alias = "a", .with_secret = false});
    EXPECT_EQ(error_of([&] { m_quill->access_token(account); }), "needs_reconnect");
    EXPECT_EQ(status_of(account.id), types::AccountStatus::NeedsReconnect);
    EXPECT_EQ(m_server.request_count(), 0u);
}

TEST_F(AccessTokenTest, MarkingAnAccountThatIsGoneStillReportsNeedsReconnect) {
    types::ConnectedAccount ghost = add_account({.alias = "ghost", .with_secret = false});
    // Without the table the status update cannot succeed. The caller must still get
    // needs_reconnect, not the database error.
    execute_sql("DROP TABLE accounts");
    EXPECT_EQ(error_of([&] { m_quill->access_token(ghost); }), "needs_reconnect");
}

TEST_F(AccessTokenTest, SettingsAndKeyringErrorsArePassedOnUnchanged) {
    types::ConnectedAccount account = add_account({.alias = "a"});
    m_secrets->fail_with("collection is locked");
    // The chain runs from the outer context to the cause, so the keyring's own message survives
    // beneath the added one.
    EXPECT_EQ(chain_of([&] { m_quill->access_token(account); }),
              (std::vector<std::string>{"reading secret from keyring", "collection is locked"}));

    // The keyring is still set to fail here. Getting the settings error instead, with no further
    // keyring read, proves that the settings are checked first.
    m_env.set("QUILLMARK_GOOGLE_CLIENT_ID", std::nullopt);
    const int reads = m_secrets->get_calls();
    EXPECT_EQ(error_of([&] { m_quill->access_token(account); }),
              "missing Google client id \u2014 set QUILLMARK_GOOGLE_CLIENT_ID or add it to "
              "~/.corvale/config.toml (see config.example.toml)");
    EXPECT_EQ(m_secrets->get_calls(), reads);
    // Neither failure says anything about the refresh token itself, so the account stays Connected
    // and nothing was sent.
    EXPECT_EQ(status_of(account.id), types::AccountStatus::Connected);
    EXPECT_EQ(m_server.request_count(), 0u);
}

TEST_F(AccessTokenTest, ImapAccountGetsAnEmptyTokenWithoutAnyLookup) {
    types::ConnectedAccount account =
        add_account({.alias = "old", .provider = types::Provider::Imap});
    // Removing a client id would make a Google account fail, so the empty token shows that an IMAP
    // account returns before provider settings matter.
    m_env.set("QUILLMARK_GOOGLE_CLIENT_ID", std::nullopt);
    EXPECT_EQ(m_quill->access_token(account), "");
    EXPECT_EQ(m_secrets->get_calls(), 0);
    EXPECT_EQ(m_server.request_count(), 0u);
}

TEST_F(AccessTokenTest, UnreachableEndpointGivesTheClientTextAndChangesNothing) {
    types::ConnectedAccount account = add_account({.alias = "a"});
    // A socket bound but never listening refuses connections and keeps the port from other tests.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    // The zeroed port asks the system to pick a free one; getsockname below reads back which it
    // chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    testing::EndpointBaseOverride unreachable(base);
    // The expected text comes from a direct request to the same dead port, so the test does not
    // hard-code libcurl's wording.
    net::HttpResult direct = net::HttpClient().post_form(base + "/token", {{"a", "b"}});
    ASSERT_FALSE(direct);
    // No status means that no response arrived at all, which sets this apart from an HTTP failure.
    ASSERT_EQ(direct.error().status, std::nullopt);
    // libcurl's text names the time the attempt took, which differs between the two attempts.
    auto without_elapsed = [](std::string text) {
        // Replaces the digits following "after " with N, so "after 12 ms" and "after 3 ms" both
        // become "after N ms". The offset 6 is the length of "after ". Text without that phrase is
        // returned as it is.
        const size_t start = text.find("after ");
        if (start != std::string::npos) {
            size_t end = start + 6;
            // The cast is needed because isdigit is undefined for negative char values.
            while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
                ++end;
            }
            text.replace(start + 6, end - start - 6, "N");
        }
        return text;
    };
    EXPECT_EQ(without_elapsed(error_of([&] { m_quill->access_token(account); })),
              without_elapsed(direct.error().message));
    EXPECT_EQ(status_of(account.id), types::AccountStatus::Connected);
    ::close(holder);
}

TEST_F(AccessTokenTest, RefusalCutInsideItsHeaderBlockIsNoResponseAndLeavesTheAccountAlone) {
    types::ConnectedAccount account = add_account({.alias = "a"});
    // The script sends a complete status line but no blank line to end the headers, then closes.
    // Had the 400 been accepted as a response, the account would be marked.
    testing::RawServer cut("HTTP/1.1 400 Bad Request\r\n", testing::AfterScript::Close);
    testing::EndpointBaseOverride endpoint(cut.base_url());

    EXPECT_EQ(error_of([&] { m_quill->access_token(account); }),
              "Failure when receiving data from the peer: connection closed before the end of "
              "the response headers");
    // A single connection shows that the cut reply was not retried.
    EXPECT_EQ(cut.connection_count(), 1);
    EXPECT_EQ(status_of(account.id), types::AccountStatus::Connected);
}

TEST_F(AccessTokenTest, TokenLivesItsStatedLifetimeLessAMinuteButAtLeastThirtySeconds) {
    struct Case {
        std::string expires_in;  // JSON text, empty: key absent
        std::int64_t lifetime;
    };
    // The lifetime is expires_in less 60, but never below 30. 91 gives 31, 90 gives exactly 30,
    // and 60 would give 0 and is raised to 30. An absent key ends at the same 30.
    for (const Case& c : std::vector<Case>{{"3599", 3539},
                                           {"3600", 3540},
                                           {"91", 31},
                                           {"90", 30},
                                           {"60", 30},
                                           {"30", 30},
                                           {"0", 30},
                                           {"", 30}}) {
        SCOPED_TRACE("expires_in " + (c.expires_in.empty() ? "absent" : c.expires_in));
        types::ConnectedAccount account = add_account({.alias = "a"});
        std::string body = R"({"access_token":"t")" +
                           (c.expires_in.empty() ? "" : R"(,"expires_in":)" + c.expires_in) + "}";
        m_mail.script_refresh("rt-a", Reply{200, body});
        // The count keeps growing over the rounds, so each one compares against its own starting
        // point.
        const std::size_t before = m_mail.refresh_count();
        m_quill->access_token(account);
        // Moves to one second before expiry, where the second call must be served from the cache.
        // One more second reaches the expiry itself and the third call must refresh, so a lifetime
        // wrong by a second either way is caught.
        m_clock->advance(std::chrono::seconds(c.lifetime - 1));
        m_quill->access_token(account);
        EXPECT_EQ(m_mail.refresh_count(), before + 1) << "still cached one second before expiry";
        m_clock->advance(std::chrono::seconds(1));
        m_quill->access_token(account);  // expires_at equal to now is no longer valid
        EXPECT_EQ(m_mail.refresh_count(), before + 2);
        // The third call has just cached a new token, which would otherwise answer the first call
        // of the next round.
        m_quill->remove_account(account.id);
    }
}

// The largest unsigned 64-bit value, added to the current time in signed seconds, would wrap to a
// moment in the past and make the token expired at once. Still being served from the cache after a
// hundred years, with one refresh in total, shows that the expiry does not wrap.
TEST_F(AccessTokenTest, HugeExpiresInDoesNotOverflowTheExpiry) {
    types::ConnectedAccount account = add_account({.alias = "a"});
    m_mail.script_refresh(
        "rt-a", Reply{200, R"({"access_token":"forever","expires_in":)" +
                               std::to_string(std::numeric_limits<std::uint64_t>::max()) + "}"});
    EXPECT_EQ(m_quill->access_token(account), "forever");
    m_clock->advance(std::chrono::hours(24 * 365 * 100));
    EXPECT_EQ(m_quill->access_token(account), "forever");
    EXPECT_EQ(m_mail.refresh_count(), 1u);
}

TEST_F(AccessTokenTest, NewRefreshTokenInTheReplyLeavesTheKeyringAlone) {
    types::ConnectedAccount account = add_account({.alias = "a"});
    // Marked beforehand to check that a successful refresh does not clear the mark, even when the
    // reply brings a new refresh token.
    m_db->set_account_status(account.id, types::AccountStatus::NeedsReconnect);
    m_mail.script_refresh("rt-a", Reply{200, R"({"access_token":"t","refresh_token":"rotated"})"});
    EXPECT_EQ(m_quill->access_token(account), "t");
    // The "rotated" token from the reply is not stored, so the next refresh will send rt-a again.
    EXPECT_EQ(m_secrets->peek(account.id), "rt-a");
    EXPECT_EQ(status_of(account.id), types::AccountStatus::NeedsReconnect);
}

TEST(RefreshResponseTest, FailureStatusWithoutPhraseAndCutShortBodies) {
    // 599 has no standard reason phrase, so the parentheses hold the number alone, without a
    // trailing space.
    auth::RefreshResult unknown = auth::refresh_response(net::HttpResponse{599, "", "x"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "token refresh failed (599): x");
    EXPECT_FALSE(unknown.error().reconsent);

    // A refusal whose body could not be read still counts as a refusal, with an empty body.
    auth::RefreshResult cut =
        auth::refresh_outcome(std::unexpected(net::TransportError{"transfer closed", 401}));
    // The status was received before the transfer broke, and 401 alone is enough to ask for a new
    // consent. The message keeps its usual form and ends after the colon, as there is no body to
    // quote.
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "token refresh failed (401 Unauthorized): ");
    EXPECT_TRUE(cut.error().reconsent);

    // With a success status the lost body is the actual problem, since it held the token. The
    // transport's own text is passed on and no new consent is asked for.
    auth::RefreshResult cut_success =
        auth::refresh_outcome(std::unexpected(net::TransportError{"transfer closed", 200}));
    ASSERT_FALSE(cut_success);
    EXPECT_EQ(cut_success.error().message, "transfer closed");
    EXPECT_FALSE(cut_success.error().reconsent);
}

}  // namespace
}  // namespace corvale::core
