#include "net/endpoints.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/fake_server.h"

namespace corvale::net {
namespace {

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

}  // namespace
}  // namespace corvale::net
