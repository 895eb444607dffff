/*
 * Exercises the HTTP client against real sockets on this machine. Tests of ordinary exchanges use
 * a fake server with routes and look at both the client's result and the request the server
 * recorded. Those of broken, stalled or slow replies use servers that send scripted bytes, and
 * check whether the client ends by itself and with which message. A result holds a response for
 * whatever status arrived whole, and an error otherwise; the error carries a status only if the
 * reply's headers were complete. The proxy tests at the end look at which server a request
 * reached.
 */
#include "net/http_client.h"

#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_server.h"
#include "support/raw_server.h"
#include "support/scoped_env.h"
#include "support/trickle_server.h"

namespace corvale::net {
namespace {

using testing::AfterScript;
using testing::FakeServer;
using testing::RawServer;
using testing::Reply;

// GoogleTest builds a new fixture for each test, so the recorded requests and the connection count
// start from zero every time.
class HttpClientTest : public ::testing::Test {
  protected:
    FakeServer server;
    HttpClient client;  // declared after the server so it closes its connections first
};

TEST_F(HttpClientTest, GetSendsBearerAndReturnsStatusReasonAndWholeBody) {
    server.on("GET", "/a/b", Reply{200, R"({"ok":true})"});

    HttpResult result = client.get(server.base_url() + "/a/b?x=1&y=%2F", "tok-123");

    // An ASSERT rather than an EXPECT: the lines below dereference the result, which is undefined
    // when it holds an error.
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->reason, "OK");
    EXPECT_EQ(result->body, R"({"ok":true})");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The route was found by path alone, while the recorded target keeps the query as it was sent.
    // %2F has to arrive still escaped; a client that tidied the address would send a slash.
    EXPECT_EQ(requests[0].target, "/a/b?x=1&y=%2F");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-123");
    EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
}

TEST_F(HttpClientTest, GetWithoutTokenSendsNoAuthorization) {
    server.on("GET", "/", Reply{204, ""});

    HttpResult result = client.get(server.base_url() + "/");

    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 204);
    EXPECT_EQ(result->reason, "No Content");
    EXPECT_EQ(server.requests().at(0).header("Authorization"), std::nullopt);
}

TEST_F(HttpClientTest, FailureStatusesAreResponsesWithTheirBodies) {
    server.on("GET", "/missing", Reply{404, "nope", "text/plain"});
    // 599 has no standard phrase, so the reason is empty, but the reply is still a response and
    // not an error.
    server.on("GET", "/odd", Reply{599, "", "text/plain"});

    HttpResult missing = client.get(server.base_url() + "/missing");
    HttpResult odd = client.get(server.base_url() + "/odd");

    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->reason, "Not Found");
    EXPECT_EQ(missing->body, "nope");
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->status, 599);
    EXPECT_EQ(odd->reason, "");
}

TEST_F(HttpClientTest, PostJsonSendsBodyVerbatimWithJsonContentType) {
    server.on("POST", "/drafts", Reply{200, R"({"id":"d1"})"});
    const std::string body = R"({"message":{"raw":"QQ=="}})";

    HttpResult result = client.post_json(server.base_url() + "/drafts", body, "t");

    ASSERT_TRUE(result.has_value());
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer t");
    EXPECT_EQ(request.header("Expect"), std::nullopt);
}

TEST_F(HttpClientTest, LargePostBodyIsSentWithoutWaitingForContinue) {
    server.on("POST", "/big", Reply{201, "{}"});
    // libcurl can announce a large body with "Expect: 100-continue" and hold it back until the
    // server agrees or a wait runs out. All 200000 bytes have to arrive without that exchange.
    const std::string body(200000, 'x');

    HttpResult result = client.post_json(server.base_url() + "/big", body);

    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 201);
    EXPECT_EQ(server.requests().at(0).body.size(), body.size());
}

TEST_F(HttpClientTest, PostFormKeepsFieldOrderAndEncodesValues) {
    server.on("POST", "/token", Reply{200, "{}"});

    // The value holds the characters that have a meaning of their own in a form. Left bare, its &
    // would start another field named f, and its + would be read as a space. The fields are a list
    // of pairs, not a map, so they go out in the order given here, grant_type first and client_id
    // last.
    HttpResult result =
        client.post_form(server.base_url() + "/token", {{"grant_type", "refresh_token"},
                                                        {"refresh_token", "1//a b+c/d=e&f"},
                                                        {"client_id", "x.apps"}});

    ASSERT_TRUE(result.has_value());
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.body,
              "grant_type=refresh_token&refresh_token=1%2F%2Fa+b%2Bc%2Fd%3De%26f&client_id=x.apps");
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
}

TEST_F(HttpClientTest, SendCarriesMethodHeadersAndOptionalBody) {
    server.on("POST", "/empty", Reply{200, "{}"});
    server.on("PUT", "/put", Reply{200, "{}"});

    // A POST without a body still has to declare a length of 0, or a server could wait for a body
    // or refuse the request.
    HttpResult empty =
        client.send(HttpRequest{"POST", server.base_url() + "/empty", {}, std::nullopt});
    HttpResult put = client.send(
        HttpRequest{"PUT", server.base_url() + "/put", {{"X-Extra", "1"}}, std::string("data")});

    ASSERT_TRUE(empty.has_value());
    ASSERT_TRUE(put.has_value());
    const auto requests = server.requests();
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[0].header("Content-Length"), "0");
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].body, "data");
    EXPECT_EQ(requests[1].header("X-Extra"), "1");
}

TEST_F(HttpClientTest, GetWithBodyStaysAGetInsteadOfTurningIntoAPost) {
    server.on("GET", "/g", Reply{200, "{}"});
    // libcurl switches a request to POST when it is given a body, unless the method is set apart
    // from it. This route makes such a switch visible as a 405 instead of the 200 expected below.
    server.on("POST", "/g", Reply{405, "{}"});

    HttpResult result =
        client.send(HttpRequest{"GET", server.base_url() + "/g", {}, std::string("q")});

    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The fake server does not read GET bodies; the length shows the body went out.
    EXPECT_EQ(requests[0].header("Content-Length"), "1");
}

TEST_F(HttpClientTest, HeaderInjectionThroughLineBreaksIsRefusedBeforeSending) {
    server.on("GET", "/x", Reply{200, "{}"});
    // The token becomes part of the Authorization header. Sent as it is, "tok\r\nX-Injected: 1"
    // would end that header and begin a second one. A lone LF or CR is refused as well, since some
    // servers take either for the end of a line.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"token with CR LF", "tok\r\nX-Injected: 1"},
        {"token with LF", "tok\nX-Injected: 1"},
        {"token with CR", "tok\rX-Injected: 1"},
    };
    for (const auto& [name, token] : cases) {
        SCOPED_TRACE(name);
        HttpResult result = client.get(server.base_url() + "/x", token);

        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "request header contains a line break");
        EXPECT_EQ(result.error().status, std::nullopt);
    }
    // Header names are checked as well as values, with the same message.
    HttpResult bad_name = client.send(
        HttpRequest{"GET", server.base_url() + "/x", {{"X-A\r\nX-Injected", "1"}}, std::nullopt});
    ASSERT_FALSE(bad_name.has_value());
    EXPECT_EQ(bad_name.error().message, "request header contains a line break");
    // The fake server records even requests that it has no route for, so a count of zero means
    // that nothing went out.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, SequentialRequestsReuseOneConnection) {
    server.on("GET", "/ping", Reply{200, "{}"});

    // Each call returns before the next begins, so the kept connection is free again every time. A
    // count above one at the end would mean that a finished connection was dropped instead of
    // reused.
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(client.get(server.base_url() + "/ping").has_value());
    }

    EXPECT_EQ(server.request_count(), 25u);
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(HttpClientTest, ConcurrentRequestsFromSeveralThreadsAreInFlightTogether) {
    // Every reply waits until all four requests have arrived: only parallel requests finish.
    server.on("GET", "/slow", Reply{200, "{}", "application/json", {}, 4});

    std::vector<std::future<HttpResult>> results;
    for (int i = 0; i < 4; ++i) {
        // The launch policy matters. Deferred calls would run one after another inside get(), and
        // the first would wait for three requests that had not been made yet.
        results.push_back(std::async(std::launch::async,
                                     [&] { return client.get(server.base_url() + "/slow"); }));
    }
    for (auto& result : results) {
        HttpResult value = result.get();
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->status, 200);
    }

    EXPECT_FALSE(server.held_too_long());
    // Requests that overlap cannot take over one another's connection, so four of them need four.
    EXPECT_EQ(server.connection_count(), 4u);
}

TEST(HttpClientNoResponse, RefusedConnectionIsTransportErrorWithoutStatus) {
    // Takes a port that was free a moment ago: the inner block destroys the server before the
    // client connects, so that nothing listens there any more.
    int closed_port = 0;
    {
        FakeServer gone;
        closed_port = gone.port();
    }
    HttpClient client;

    HttpResult result = client.get("http://127.0.0.1:" + std::to_string(closed_port) + "/x");

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, std::nullopt);
    // Only the beginning is compared, since the rest of the message may carry details that differ
    // from run to run.
    EXPECT_TRUE(result.error().message.starts_with("Couldn't connect to server"))
        << result.error().message;
}

TEST(HttpClientNoResponse, FailedTlsHandshakeIsTransportErrorWithoutStatus) {
    // This server speaks plain HTTP, so it cannot answer the client's TLS greeting. The message
    // need only be non-empty, because its wording comes from the TLS library.
    FakeServer plain_http;
    HttpClient client;

    HttpResult result = client.get("https://127.0.0.1:" + std::to_string(plain_http.port()) + "/");

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, std::nullopt);
    EXPECT_FALSE(result.error().message.empty());
}

TEST(HttpClientNoResponse, UnparsableUrlIsTransportError) {
    HttpClient client;

    HttpResult result = client.get("not a url");

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, std::nullopt);
}

TEST(ReasonPhrase, StandardPhrasesAndStatusText) {
    const std::vector<std::pair<int, std::string>> cases = {
        {200, "OK"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
        {599, ""},
        {0, ""},
    };
    for (const auto& [status, phrase] : cases) {
        SCOPED_TRACE(status);
        EXPECT_EQ(reason_phrase(status), phrase);
    }
    EXPECT_EQ(status_text(400), "400 Bad Request");
    // Without a phrase the text is the bare number, with no space left behind it.
    EXPECT_EQ(status_text(599), "599");
}

TEST(FormEncode, ReservedBytesAreEscapedAndSpaceIsPlus) {
    EXPECT_EQ(form_encode({}), "");
    EXPECT_EQ(form_encode({{"a", ""}}), "a=");
    // Of the punctuation here only *, -, . and _ stay as they are; ~ and ! are escaped, unlike in
    // many URL encoders. The é is escaped byte by byte, as its UTF-8 form C3 A9.
    EXPECT_EQ(form_encode({{"k y", "*-._~!é"}}), "k+y=*-._%7E%21%C3%A9");
}

TEST(EncodePathText, OnlyBytesThatCannotStandInAPathAreEscaped) {
    // A ? or # would end the path early, so both are escaped, while / = and + may stand in a path
    // and stay. The percent sign stays too, which keeps text that is already escaped from being
    // escaped twice: "%41" does not become "%2541".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"18c2f3a9b0", "18c2f3a9b0"},
        {"AAMk/AB=-_+", "AAMk/AB=-_+"},
        {"a b", "a%20b"},
        {"x?format=raw#y", "x%3Fformat=raw%23y"},
        {"%41", "%41"},
        {"\r\n\"<>`{}é", "%0D%0A%22%3C%3E%60%7B%7D%C3%A9"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(encode_path_text(input), expected);
    }
}

// What the client made of one scripted reply: "status N body B" or "no response: MESSAGE".
std::string outcome_of(const HttpResult& result) {
    if (result) {
        return "status " + std::to_string(result->status) + " body " + result->body;
    }
    // The third form: the error carries a status, so the headers came whole and the transfer broke
    // off in the body.
    if (result.error().status) {
        return "cut after status " + std::to_string(*result.error().status);
    }
    return "no response: " + result.error().message;
}

TEST(HttpClientRawReplies, ReplyCutInsideItsHeaderBlockIsNoResponse) {
    const std::string cut =
        "no response: Failure when receiving data from the peer: "
        "connection closed before the end of the response headers";
    struct Case {
        std::string bytes;
        std::string expected;
    };
    // A status line alone does not count: a 401 cut off before the blank line is no answer, so a
    // caller will not act on it. The fifth row adds a finished 100 Continue block, which is only
    // interim and does not make the cut 200 after it count. Among the controls, closing the
    // connection properly ends a body without a length, but it cuts a body that promised 10 bytes
    // and sent 2.
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\n", cut},
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", cut},
        {"HTTP/1.1 401 Unauthorized\r\n", cut},
        {"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n", cut},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", cut},
        {"", "no response: Server returned nothing (no headers, no data): Empty reply from server"},
        // Controls: the header block ended, so the status counts.
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{}", "status 200 body {}"},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
         "status 200 body {}"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", "cut after status 200"},
        {"HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\nnope", "status 404 body nope"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        RawServer server(c.bytes, AfterScript::Close);
        HttpClient client;

        EXPECT_EQ(outcome_of(client.get(server.base_url() + "/x")), c.expected);
    }
}

TEST(HttpClientRawReplies, ClientSkippingFailureBodiesEndsAtTheFailureStatus) {
    // The replies stop after the headers, inside a body of known length, or inside a chunk, with 3
    // of its 5 bytes sent. The 302 counts as a failure here too: its Location is not followed. The
    // last row has an interim block that must not be taken for the final status.
    struct Case {
        std::string bytes;
        std::string expected;
    };
    // Each reply stalls after its bytes: only a client that stops at the status comes back.
    const std::vector<Case> cases = {
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\n", "status 401 body "},
        {"HTTP/1.1 429 Too Many Requests\r\nContent-Length: 100\r\n\r\n{\"err", "status 429 body "},
        {"HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc",
         "status 503 body "},
        {"HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 9\r\n\r\n", "status 302 body "},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 500 Internal Server Error\r\n"
         "Content-Length: 5\r\n\r\n",
         "status 500 body "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        RawServer server(c.bytes, AfterScript::Stall);
        HttpClient client(FailureBody::Skip);

        // The helper returns an optional that is empty if the client did not come back by itself.
        // An empty optional equals no string, so a client that hangs shows up as a failed
        // comparison.
        EXPECT_EQ(testing::result_despite_stall(
                      server, [&] { return outcome_of(client.get(server.base_url() + "/x")); }),
                  c.expected);
    }
}

TEST(HttpClientRawReplies, ClientReadingFailureBodiesKeepsThemAndSuccessBodiesAreAlwaysRead) {
    const std::string failure = "HTTP/1.1 400 Bad Request\r\nContent-Length: 5\r\n\r\nwhy?!";
    const std::string success = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    RawServer failing(failure, AfterScript::Close);
    RawServer succeeding(success, AfterScript::Close);
    HttpClient reading;
    HttpClient skipping(FailureBody::Skip);

    EXPECT_EQ(outcome_of(reading.get(failing.base_url() + "/x")), "status 400 body why?!");
    // The failing server is asked a second time and replays its script on the new connection. The
    // same reply now comes back with an empty body, so the difference lies in the client's setting
    // alone.
    EXPECT_EQ(outcome_of(skipping.get(failing.base_url() + "/x")), "status 400 body ");
    EXPECT_EQ(outcome_of(skipping.get(succeeding.base_url() + "/x")), "status 200 body {}");
}

TEST_F(HttpClientTest, BodyReceiverGetsTheBodyInPiecesAndItsRefusalEndsTheTransfer) {
    // One MiB is far more than libcurl hands over in one call, so the receiver is certain to be
    // called more than once.
    const std::string large(1 << 20, 'x');
    server.on("GET", "/large", Reply{200, large, "application/octet-stream"});
    std::string received;
    std::size_t pieces = 0;
    HttpRequest request;
    request.url = server.base_url() + "/large";
    request.on_body = [&](std::string_view piece) {
        received.append(piece);
        ++pieces;
        return true;
    };

    const HttpResult whole = client.send(request);

    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    EXPECT_EQ(whole->status, 200);
    // Bytes given to a receiver are not collected in the result as well, so large downloads need
    // not be held in memory twice.
    EXPECT_EQ(whole->body, "");
    EXPECT_EQ(received, large);
    EXPECT_GT(pieces, 1u);

    std::size_t calls = 0;
    // Accepts the first piece and refuses the second. The count then has to stop at 2: a third
    // call would mean that the client went on delivering after the refusal.
    request.on_body = [&](std::string_view) { return ++calls < 2; };
    const HttpResult refused = client.send(request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(calls, 2u);

    // An exception in the receiver has to come back as an error result. It must not escape from
    // send, nor unwind through libcurl, whose C code is not built for that.
    request.on_body = [](std::string_view) -> bool { throw std::runtime_error("full"); };
    EXPECT_FALSE(client.send(request).has_value());
}

TEST(HttpClientRawReplies, StallLimitEndsATransferThatStopsMovingAndOnlyWhenAsked) {
    // The transfer can go still before the headers, right after them, or in the middle of the
    // body. The same limit and the same message have to cover all three.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "nothing at all"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "headers, then nothing"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf of it", "part of the body"},
    };
    for (const auto& [bytes, name] : cases) {
        SCOPED_TRACE(name);
        RawServer server(bytes, AfterScript::Stall);
        HttpClient client;
        HttpRequest request;
        request.url = server.base_url() + "/stalls";
        request.stall_limit = std::chrono::milliseconds(1500);

        const auto limited =
            testing::result_despite_stall(server, [&] { return client.send(request); });

        // There are two layers here: the outer optional tells whether the call came back by
        // itself, the inner result whether it got a response.
        ASSERT_TRUE(limited.has_value()) << "the stall limit did not end the transfer";
        ASSERT_FALSE(limited->has_value());
        EXPECT_EQ(limited->error().message, "the server sent nothing for 1500 ms");
    }
    // Without a limit the same transfer waits until the server lets go.
    RawServer server(cases[1].first, AfterScript::Stall);
    HttpClient client;
    auto pending =
        std::async(std::launch::async, [&] { return client.get(server.base_url() + "/stalls"); });
    // Three seconds is twice the limit used above, so a limit that applied without being asked for
    // would show here.
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(3)), std::future_status::timeout);
    // Has to come before get(), which would otherwise wait forever on the stalled server. The body
    // then ends short of its 100 bytes, so the call fails.
    server.release();
    EXPECT_FALSE(pending.get().has_value());
}

TEST(HttpClientTrickledReplies, TimeLimitAndLeastRateEndATransferThatNeverStalls) {
    struct Case {
        std::string name;
        std::function<void(HttpRequest&)> limit;
        std::string expected;
    };
    // The server sends about 10 bytes a second, far under both rates. The messages choose their
    // unit by the value: 1000 is given in bytes, 2048 as 2 KiB, and a whole second as "1 second",
    // whereas 1500 ms stays in milliseconds in the tests around this one.
    const std::vector<Case> cases = {
        {"a time limit", [](HttpRequest& request) { request.time_limit = std::chrono::seconds(1); },
         "the transfer took longer than 1 second"},
        {"a least rate in bytes",
         [](HttpRequest& request) {
             request.min_rate = {1000, std::chrono::milliseconds(500)};
         },
         "the transfer averaged under 1000 bytes a second"},
        {"a least rate in KiB",
         [](HttpRequest& request) {
             request.min_rate = {2048, std::chrono::milliseconds(500)};
         },
         "the transfer averaged under 2 KiB a second"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // One byte every 100 ms: never still for a second, 100 s for the whole body.
        std::optional<testing::TrickleServer> server(std::in_place, std::string(1000, 'x'),
                                                     std::chrono::milliseconds(100));
        HttpClient client;
        HttpRequest request;
        request.url = server->base_url() + "/trickles";
        // A stall limit is set as well, but the steady trickle never reaches it, so the end has to
        // come from the limit under test.
        request.stall_limit = std::chrono::seconds(60);
        each.limit(request);

        auto pending = std::async(std::launch::async, [&] { return client.send(request); });
        // The whole body would take 100 seconds, so a transfer that is over within 20 was ended by
        // its limit.
        const bool ended = pending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        // Destroying the server breaks the connection. If the limit did not work, this is what
        // lets get() return, so that the test fails instead of sitting through the rest of the
        // body.
        server.reset();
        const HttpResult result = pending.get();

        ASSERT_TRUE(ended) << "the limit did not end the transfer";
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, each.expected);
        // The headers had arrived before the limit struck, so the error keeps their status.
        EXPECT_EQ(result.error().status, 200);
    }
}

TEST(HttpClientTrickledReplies,
     OnlyPausesFromTheShortestOnAreLeftOutOfTheLeastRateAndOnlyUpToTheAllowance) {
    struct Case {
        std::string name;
        std::string body;
        std::size_t piece;  // sent every 10 ms
        testing::TricklePauses pauses;
        MinimumRate floor;
        std::string expected;
    };
    // In the second row each 1.5 s silence has 0.5 s counted and 1 s left out, so one byte per 0.5
    // s passes the floor of 1 byte a second. Two silences use up the allowance of 2 s. From then
    // on all 1.5 s count, the rate falls to about 0.67 bytes a second, and the average sinks below
    // the floor within a few seconds.
    const std::vector<Case> cases = {
        // Never still for a whole second, so none of its stillness is a pause: 10 bytes a second
        // against a floor of 1000. Were every moment without a byte left out, nothing would be
        // counted within the allowance of a minute.
        {"a byte every 100 ms, with pauses from a second on left out",
         std::string(1000, 'x'),
         1,
         {1, std::chrono::milliseconds(90)},
         {1000, std::chrono::milliseconds(500), std::chrono::seconds(1), std::chrono::seconds(60)},
         "the transfer averaged under 1000 bytes a second"},
        // Its byte covers the half second of each silence that is not yet a pause; left out
        // without end, the rest of each silence would hold the transfer for as long as the
        // host keeps it up.
        {"a byte, then 1.5 s of silence, again and again, with 2 s of pauses left out",
         std::string(100, 'x'),
         1,
         {1, std::chrono::milliseconds(1500)},
         {1, std::chrono::milliseconds(500), std::chrono::milliseconds(500),
          std::chrono::seconds(2)},
         "the transfer averaged under 1 byte a second"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        std::optional<testing::TrickleServer> server(
            std::in_place, each.body, std::chrono::milliseconds(10), each.piece, each.pauses);
        HttpClient client;
        HttpRequest request;
        request.url = server->base_url() + "/pauses";
        request.stall_limit = std::chrono::seconds(60);
        request.min_rate = each.floor;

        auto pending = std::async(std::launch::async, [&] { return client.send(request); });
        // Left alone, the bodies would take about 100 and 150 seconds, so being ready within 20
        // means that the floor ended the transfer.
        const bool ended = pending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        server.reset();
        const HttpResult result = pending.get();

        ASSERT_TRUE(ended) << "the least rate did not end the transfer";
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, each.expected);
    }
}

TEST(HttpClientRawReplies, TimeLimitCoversTheWaitForTheAnswer) {
    RawServer server("", AfterScript::Stall);
    HttpClient client;
    HttpRequest request;
    request.url = server.base_url() + "/never-answers";
    request.time_limit = std::chrono::milliseconds(1500);

    const auto limited =
        testing::result_despite_stall(server, [&] { return client.send(request); });

    ASSERT_TRUE(limited.has_value()) << "the time limit did not end the transfer";
    ASSERT_FALSE(limited->has_value());
    EXPECT_EQ(limited->error().message, "the transfer took longer than 1500 ms");
    // Nothing was received, so there is no status to report, unlike when a limit strikes in the
    // middle of a body.
    EXPECT_EQ(limited->error().status, std::nullopt);
}

TEST_F(HttpClientTest, TransfersWithinTheirLimitsComeWhole) {
    server.on("GET", "/quick", Reply{200, std::string(100000, 'q')});
    HttpRequest request;
    request.url = server.base_url() + "/quick";
    // Both limits are far from what a local transfer of 100000 bytes needs. This guards against a
    // client that ends healthy transfers, for instance by judging the rate before any byte could
    // arrive.
    request.time_limit = std::chrono::seconds(60);
    request.min_rate = {1, std::chrono::seconds(1)};

    const HttpResult result = client.send(request);

    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->body, std::string(100000, 'q'));
}

// What a proxy named by the environment answers when it refuses a request.
constexpr const char* k_proxy_refusal =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The proxy variables that libcurl reads for an http:// URL: a request to this machine carries
// tokens and the client secret, and goes straight to it whichever of them is set.
TEST(HttpClientProxy, ARequestToLoopbackNeverGoesThroughTheEnvironmentsProxy) {
    FakeServer server;
    server.on("POST", "/token", Reply{200, R"({"access_token":"a"})"});
    const std::string port = std::to_string(server.port());
    // HTTP_PROXY in capitals is not in the list because libcurl ignores it for http addresses.
    for (const char* variable : {"http_proxy", "ALL_PROXY", "all_proxy"}) {
        for (const std::string host : {"127.0.0.1", "localhost", "LocalHost"}) {
            SCOPED_TRACE(std::string(variable) + " " + host);
            RawServer proxy(k_proxy_refusal, AfterScript::Close);
            // Declared after the proxy whose address it uses, so the environment is restored
            // before that proxy goes away. The client comes later still, so it meets the settings
            // already in place.
            testing::ScopedEnv env(testing::proxy_settings({variable}, proxy.base_url()));
            server.clear_requests();
            HttpClient client;
            const HttpResult result =
                client.post_form("http://" + host + ":" + port + "/token",
                                 {{"client_secret", "s3cret"}, {"refresh_token", "r1"}});
            // The 0 covers a result without a response, so a failure is reported as a wrong number
            // instead of dereferencing an error.
            EXPECT_EQ(result.has_value() ? result->status : 0, 200);
            std::vector<std::string> bodies;
            for (const auto& request : server.requests()) {
                bodies.push_back(request.body);
            }
            // Comparing the whole list checks the number of requests along with their content: a
            // repeated request would fail here too.
            EXPECT_EQ(bodies, std::vector<std::string>{"client_secret=s3cret&refresh_token=r1"});
            EXPECT_EQ(proxy.received().size(), 0u);
        }
    }
    // Nothing listens on [::1] at that port: the request fails on its own, never at the proxy.
    RawServer proxy(k_proxy_refusal, AfterScript::Close);
    testing::ScopedEnv env(testing::proxy_settings({"http_proxy", "ALL_PROXY"}, proxy.base_url()));
    HttpClient client;
    (void)client.get("http://[::1]:" + port + "/token");
    EXPECT_EQ(proxy.received().size(), 0u);
}

// The user's proxy settings still carry every request to another host; the proxy refuses them,
// so nothing leaves the machine.
TEST(HttpClientProxy, ARequestToAnotherHostStillGoesThroughTheEnvironmentsProxy) {
    struct Case {
        const char* variable;
        std::string url;
        std::string request_line;
    };
    // For an http address the proxy is sent the full URL in the request line. For https it sees
    // only CONNECT with the host and port, 443 being filled in where the address names none.
    const std::vector<Case> cases = {
        {"http_proxy", "http://mail.example.test/x?y=1",
         "GET http://mail.example.test/x?y=1 HTTP/1.1\r\n"},
        {"HTTPS_PROXY", "https://gmail.googleapis.com/gmail/v1/users/me/profile",
         "CONNECT gmail.googleapis.com:443 HTTP/1.1\r\n"},
        {"ALL_PROXY", "https://graph.microsoft.com/v1.0/me",
         "CONNECT graph.microsoft.com:443 HTTP/1.1\r\n"},
        // Only the names of the loopback interface are exempt, not a longer name holding one.
        {"http_proxy", "http://localhost.example.test/",
         "GET http://localhost.example.test/ HTTP/1.1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        RawServer proxy(k_proxy_refusal, AfterScript::Close);
        testing::ScopedEnv env(testing::proxy_settings({c.variable}, proxy.base_url()));
        HttpClient client;
        (void)client.get(c.url, "tok");
        // The test looks only at what the proxy received, since its refusal ends differently for
        // the two schemes: a refused tunnel gives no response, as the endpoint tests show. A size
        // of 1 also means that the client did not try again.
        const std::vector<std::string> received = proxy.received();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_TRUE(received[0].starts_with(c.request_line)) << received[0];
    }
}

}  // namespace
}  // namespace corvale::net
