#include "net/endpoints.h"

#include <cstdlib>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvale::net
