/*
 * Drives the fake HTTP server through a real client to pin how it picks a route and what it
 * records. Routes are registered first, then requested, then the record is read and cleared.
 */
#include "support/fake_server.h"

#include <gtest/gtest.h>

#include "net/http_client.h"

namespace corvale::testing {
namespace {

TEST(FakeServer, RoutesExactBeforeLongestPrefixAndAnswers404OtherwiseWhileRecordingAll) {
    FakeServer server;
    server.on("GET", "/m/special", Reply{200, "exact"});
    // The shorter prefix is registered first, so the third request shows that length decides, not
    // order.
    server.on_prefix("GET", "/m/", [](const RecordedRequest& r) {
        return Reply{200, "short:" + r.path};
    });
    server.on_prefix("GET", "/m/long/", [](const RecordedRequest& r) {
        return Reply{201, "long:" + r.target};
    });
    net::HttpClient client;

    EXPECT_EQ(client.get(server.base_url() + "/m/special?q=1")->body, "exact");
    EXPECT_EQ(client.get(server.base_url() + "/m/abc")->body, "short:/m/abc");
    EXPECT_EQ(client.get(server.base_url() + "/m/long/x?y=%20")->body, "long:/m/long/x?y=%20");
    // The path is routed for GET only; a POST to it gets 404, yet it is recorded as the fourth
    // request.
    auto missing = client.post_json(server.base_url() + "/m/special", "{}");
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, R"({"error":"no fake route"})");

    EXPECT_EQ(server.request_count(), 4u);
    EXPECT_EQ(server.requests().at(3).method, "POST");
    EXPECT_EQ(server.requests().at(3).body, "{}");
    server.clear_requests();
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace corvale::testing
