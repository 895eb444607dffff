/*
 * Checks how a published API address is turned into the one requests are sent to, depending on
 * QUILLMARK_ENDPOINT_BASE. The tests share that one process-wide variable: each sets it, calls
 * endpoint_url and compares the address or the error, which works because the variable is read
 * again on every call. The last test carries the result through a real HttpClient, with one local
 * server as the base and another as the proxy, to see which of them the requests reach.
 */
#include "net/endpoints.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "net/http_client.h"
#include "support/fake_server.h"
#include "support/raw_server.h"
#include "support/scoped_env.h"

namespace corvale::net {
namespace {

// Clears the variable before each test as well as after it, so that neither a value inherited from
// the shell nor one left by a test that stopped at a failed ASSERT changes the next result.
class EndpointsTest : public ::testing::Test {
  protected:
    void SetUp() override { ::unsetenv("QUILLMARK_ENDPOINT_BASE"); }
    void TearDown() override { ::unsetenv("QUILLMARK_ENDPOINT_BASE"); }
};

TEST_F(EndpointsTest, PublishedUrlWhenOverrideUnsetOrEmpty) {
    EXPECT_EQ(endpoint_url(k_gmail_api_base), "https://gmail.googleapis.com/gmail/v1/users/me");
    ::setenv("QUILLMARK_ENDPOINT_BASE", "", 1);
    EXPECT_EQ(endpoint_url(k_graph_api_base), "https://graph.microsoft.com/v1.0/me");
}

TEST_F(EndpointsTest, OverrideReplacesSchemeHostAndPortAndKeepsPath) {
    // The second row shows that a slash ending the base is dropped, or the path would begin with
    // two. In the third the published port 443 goes away with its host while the query stays. The
    // last has no path, so the base comes back alone.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"http://127.0.0.1:8080", "https://gmail.googleapis.com/gmail/v1/users/me",
         "http://127.0.0.1:8080/gmail/v1/users/me"},
        {"http://127.0.0.1:8080/", "https://graph.microsoft.com/v1.0/me",
         "http://127.0.0.1:8080/v1.0/me"},
        {"http://localhost:9", "https://oauth2.googleapis.com:443/token?a=b",
         "http://localhost:9/token?a=b"},
        {"http://localhost:9", "https://example.com", "http://localhost:9"},
    };
    for (const auto& [base, published, expected] : cases) {
        SCOPED_TRACE(published);
        ::setenv("QUILLMARK_ENDPOINT_BASE", base.c_str(), 1);
        EXPECT_EQ(endpoint_url(published), expected);
    }
}

TEST_F(EndpointsTest, EndpointBaseOverrideRestoresTheEnvironment) {
    {
        // The inner block ends the override's life before the variable is read again. SetUp left
        // it unset, so restoring it has to give a null pointer, not an empty string.
        testing::EndpointBaseOverride override("http://127.0.0.1:1");
        EXPECT_EQ(endpoint_url(k_graph_api_base), "http://127.0.0.1:1/v1.0/me");
    }
    EXPECT_EQ(std::getenv("QUILLMARK_ENDPOINT_BASE"), nullptr);
}

// Tokens and the client secret go to the base: only over TLS, or to this machine by one of the
// loopback interface's own names. Anything that would let a URL parser find another host in the
// text (a user part, a longer name, another spelling) is refused.
TEST_F(EndpointsTest, OnlyTlsOrLoopbackBasesAreAccepted) {
    const std::vector<std::string> accepted = {
        "http://127.0.0.1:8080", "http://127.0.0.1",         "http://localhost:9/",
        "http://LOCALHOST:9",    "http://[::1]:443",         "http://[::1]",
        "HTTP://127.0.0.1:1",    "https://mail.example.com", "https://mail.example.com:8443/prefix",
        "HTTPS://10.0.0.1"};
    for (const std::string& base : accepted) {
        SCOPED_TRACE(base);
        ::setenv("QUILLMARK_ENDPOINT_BASE", base.c_str(), 1);
        std::string expected = base;
        while (expected.back() == '/') {
            expected.pop_back();
        }
        EXPECT_EQ(endpoint_url(k_graph_api_base), expected + "/v1.0/me");
    }
    const std::vector<std::string> refused = {"http://mail.example.com",
                                              "http://192.168.1.10:8080",
                                              "http://127.0.0.2:8080",
                                              "http://127.1:8080",
                                              "http://2130706433",
                                              "http://[::ffff:127.0.0.1]:80",
                                              "http://127.0.0.1.evil.example",
                                              "http://localhost.evil.example",
                                              "http://localhost.",
                                              "http://127.0.0.1:80@evil.example",
                                              "http://user@127.0.0.1:8080",
                                              "http://evil.example#@127.0.0.1",
                                              "http://evil.example?@127.0.0.1",
                                              "http://127.0.0.1\\@evil.example",
                                              "http://[::1].evil.example",
                                              "http://[::1]:80@evil.example",
                                              "http://127.0.0.1:",
                                              "http://127.0.0.1:8o",
                                              "http://127.0.0.1:123456",
                                              "http://",
                                              "https://",
                                              "https://?x",
                                              "https://#x",
                                              "https://mail.example.com?x",
                                              "ftp://127.0.0.1",
                                              "file:///etc/passwd",
                                              "127.0.0.1:8080",
                                              "localhost",
                                              "//127.0.0.1",
                                              " http://127.0.0.1"};
    for (const std::string& base : refused) {
        SCOPED_TRACE(base);
        ::setenv("QUILLMARK_ENDPOINT_BASE", base.c_str(), 1);
        std::vector<std::string> chain;
        // If nothing is thrown the chain stays empty and the comparison below fails, so a base
        // accepted by mistake cannot slip through. The expected chain has one entry, which also
        // pins that the error wraps no further cause.
        try {
            endpoint_url(k_gmail_api_base);
        } catch (const std::exception& e) {
            chain = error_chain(e);
        }
        EXPECT_EQ(chain, (std::vector<std::string>{
                             "QUILLMARK_ENDPOINT_BASE must be an https:// address, or an http:// "
                             "address on 127.0.0.1, [::1] or localhost; refusing to send requests "
                             "to " +
                             base}));
    }
}

// With a proxy in the environment, the requests that QUILLMARK_ENDPOINT_BASE sends to this
// machine (the token request with the client secret and the refresh token, the mail requests with
// the access token) reach the base itself and nothing of them reaches the proxy, while the
// published endpoints still go through it.
TEST_F(EndpointsTest, ALoopbackBaseIsNeverProxied) {
    testing::FakeServer server;
    server.on("POST", "/token", testing::Reply{200, R"({"access_token":"a"})"});
    server.on("GET", "/gmail/v1/users/me/messages", testing::Reply{200, R"({"messages":[]})"});
    testing::RawServer proxy("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n",
                             testing::AfterScript::Close);
    // Stays in force until the test ends, because the request after the loop needs the proxy
    // settings too. http_proxy is in lower case since libcurl does not read the upper-case form of
    // that one.
    testing::ScopedEnv env(
        testing::proxy_settings({"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}, proxy.base_url()));
    const std::string port = std::to_string(server.port());
    for (const std::string& base :
         {server.base_url(), "http://localhost:" + port, "http://LOCALHOST:" + port + "/"}) {
        SCOPED_TRACE(base);
        ::setenv("QUILLMARK_ENDPOINT_BASE", base.c_str(), 1);
        // Drops the requests of the previous spelling, so that indexes 0 and 1 below belong to
        // this pass. The new client likewise starts without a connection kept from the pass
        // before, and has to choose its route again.
        server.clear_requests();
        HttpClient client;
        const HttpResult token = client.post_form(
            endpoint_url("https://oauth2.googleapis.com/token"), {{"client_secret", "s3cret"},
                                                                  {"refresh_token", "r1"},
                                                                  {"grant_type", "refresh_token"}});
        const HttpResult messages =
            client.get(endpoint_url(std::string(k_gmail_api_base) + "/messages"), "a");
        // These stop the test at a failure, because the lines below dereference both results.
        ASSERT_TRUE(token.has_value()) << token.error().message;
        ASSERT_TRUE(messages.has_value()) << messages.error().message;
        EXPECT_EQ(token->status, 200);
        EXPECT_EQ(messages->status, 200);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].body,
                  "client_secret=s3cret&refresh_token=r1&grant_type=refresh_token");
        EXPECT_EQ(requests[1].header("Authorization"), "Bearer a");
        EXPECT_EQ(proxy.received(), std::vector<std::string>{});
    }

    ::unsetenv("QUILLMARK_ENDPOINT_BASE");
    HttpClient client;
    // With the variable gone the address is https again, so the client first asks the proxy for a
    // tunnel. The proxy's 502 refuses it, and the client reports that as no response at all rather
    // than as a status of 502. The bearer token would travel only inside the tunnel.
    EXPECT_FALSE(client.get(endpoint_url(k_gmail_api_base), "a").has_value());
    const std::vector<std::string> received = proxy.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].starts_with("CONNECT gmail.googleapis.com:443 HTTP/1.1\r\n"))
        << received[0];
}

}  // namespace
}  // namespace corvale::net
