/*
 * Drives MicrosoftProvider over HTTP against a scripted server and checks both the request that
 * goes out and the result or error that comes back. EndpointBaseOverride points the provider at
 * that server, so it has to exist while calls are made. Most tests register replies by method and
 * path, call the provider, and then read the recorded requests. The last ones do without the
 * fixture to play failures of the connection itself: a closed port, a body that stalls and a
 * header block cut short.
 */
#include "providers/microsoft_provider.h"

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/fake_server.h"
#include "support/raw_server.h"

namespace corvale::microsoft {
namespace {

using testing::EndpointBaseOverride;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;

// Sent with its commas unescaped by both the listing and the single-message request; the latter
// adds ",body" at the end.
constexpr std::string_view k_select =
    "$select=id,subject,from,toRecipients,ccRecipients,receivedDateTime,sentDateTime,bodyPreview,"
    "isRead,hasAttachments";

// Replies are registered under this path alone, while a recorded target also carries the query
// string, so expectations append the query themselves.
std::string path(std::string_view suffix) {
    return "/v1.0/me" + std::string(suffix);
}

// GoogleTest builds a new fixture for each test, so the scripted routes and the request log start
// out empty every time.
class MicrosoftProviderTest : public ::testing::Test {
  protected:
    // The order of these members matters. The override needs the URL of a running server, and
    // since members are destroyed in reverse, it is gone before the server stops.
    FakeServer server;
    EndpointBaseOverride endpoint{server.base_url()};
    MicrosoftProvider provider;
    types::ConnectedAccount account = [] {
        types::ConnectedAccount a;
        a.id = "acct_microsoft_me";
        a.provider = types::Provider::Microsoft;
        a.email = "me@x.com";
        return a;
    }();

    // The target is compared exactly, query string included. "tok" is the token the fixture's
    // tests pass to each call, and it must arrive as a bearer token.
    void expect_request(const RecordedRequest& request, std::string_view method,
                        std::string_view target) {
        EXPECT_EQ(request.method, method);
        EXPECT_EQ(request.target, target);
        EXPECT_EQ(request.header("Authorization"), "Bearer tok");
    }
};

TEST_F(MicrosoftProviderTest, ProviderNameIsMicrosoft) {
    EXPECT_EQ(provider.provider_name(), types::Provider::Microsoft);
}

TEST_F(MicrosoftProviderTest, SearchSendsOneListingAndMapsMessagesInOrder) {
    // The @odata members have to be ignored, and null is accepted for from and sentDateTime. The
    // second message leaves out most fields to exercise their defaults.
    server.on("GET", path("/messages"), Reply{200, R"({"@odata.context":"x","value":[
                  {"id":"A/1=","subject":"One","from":{"emailAddress":{"name":"Ann","address":"ann@x.com"}},
                   "toRecipients":[{"emailAddress":{"address":"me@x.com"}}],"isRead":true,
                   "receivedDateTime":"2026-01-02T00:00:00Z","bodyPreview":"p1","hasAttachments":true},
                  {"id":"B2","from":null,"sentDateTime":null,"@odata.etag":"W/1"}],
                  "@odata.nextLink":"https://graph.microsoft.com/next"})"});
    types::MailSearchQuery query;
    query.query = "invoice";
    query.from = "ann";
    query.unread_only = true;
    query.limit = 5;

    auto found = provider.search_messages(account, "tok", query);

    ASSERT_TRUE(found.has_value()) << found.error().display();
    ASSERT_EQ(found->size(), 2u);
    // The service's id travels beside the summary just as it was received, with its slash and
    // equals sign unescaped.
    EXPECT_EQ((*found)[0].first, "A/1=");
    EXPECT_EQ((*found)[0].second.subject, "One");
    EXPECT_EQ((*found)[0].second.from, (types::EmailAddress{"Ann", "ann@x.com"}));
    EXPECT_EQ((*found)[0].second.to,
              (std::vector<types::EmailAddress>{{std::nullopt, "me@x.com"}}));
    EXPECT_FALSE((*found)[0].second.unread);
    EXPECT_TRUE((*found)[0].second.has_attachments);
    EXPECT_EQ((*found)[1].first, "B2");
    EXPECT_TRUE((*found)[1].second.unread);
    EXPECT_EQ((*found)[1].second.from, (types::EmailAddress{std::nullopt, ""}));
    const auto requests = server.requests();
    // The reply offered a next link, yet there is one request only: a search returns a single page
    // and does not follow the link.
    ASSERT_EQ(requests.size(), 1u);
    expect_request(
        requests[0], "GET",
        path("/messages?$top=5&") + std::string(k_select) + "&$search=%22invoice%20from%3Aann%22");
    // A GET must carry neither a body nor a Content-Type header.
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
}

TEST_F(MicrosoftProviderTest, ListingsThatDoNotFitFailWithoutPartialResults) {
    // Each body breaks one decoding rule. The id is required, and fields such as subject, isRead
    // and toRecipients may be absent but not null. Values of the wrong type are not converted, so
    // the string "false" is no boolean, and a repeated key is refused at either level. The last
    // body is not valid UTF-8, because 0x28 cannot follow 0xC3. In the first one a good message
    // precedes the bad one and is still not returned.
    const std::vector<std::string> bodies = {
        R"({"value":[{"id":"a"},{"subject":"no id"}]})",
        R"({"value":[{"id":null}]})",
        R"({"value":[{"id":"a","subject":null}]})",
        R"({"value":[{"id":"a","isRead":null}]})",
        R"({"value":[{"id":"a","isRead":"false"}]})",
        R"({"value":[{"id":"a","toRecipients":null}]})",
        R"({"value":[{"id":"a","toRecipients":[null]}]})",
        R"({"value":[{"id":"a","from":{"emailAddress":{"address":5}}}]})",
        R"({"value":[{"id":"a","body":{"content":null}}]})",
        R"({"value":[{"id":"a","id":"b"}]})",
        R"({"value":[],"value":[]})",
        R"({"value":null})",
        R"({"value":{}})",
        "[]",
        "null",
        "<html>",
        "{\"value\":[{\"id\":\"\xc3\x28\"}]}",
    };
    server.on("GET", path("/messages"), Reply{});
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        // Registering a route again replaces its earlier reply; the loop relies on this.
        server.on("GET", path("/messages"), Reply{200, body});
        auto found = provider.search_messages(account, "tok", {});
        ASSERT_FALSE(found.has_value());
        // One fixed text serves for all of these failures, so it does not say which field was at
        // fault.
        EXPECT_EQ(found.error().display(), "unknown_error: error decoding response body");
    }
}

TEST_F(MicrosoftProviderTest, MessageWithOnlyIdAndListingWithoutValueDecode) {
    // A listing without "value" is an empty result, whereas "value":null is a decoding failure.
    server.on("GET", path("/messages"), Reply{200, R"({"@odata.count":0})"});
    auto none = provider.search_messages(account, "tok", {});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    server.on("GET", path("/messages/only-id"), Reply{200, R"({"id":"only-id"})"});
    auto detail = provider.get_message(account, "tok", "only-id");
    ASSERT_TRUE(detail.has_value());
    EXPECT_EQ(detail->summary.subject, "");
    EXPECT_EQ(detail->summary.received_at, "");
    EXPECT_EQ(detail->body_text, "");
    EXPECT_FALSE(detail->body_html_available);
    EXPECT_TRUE(detail->attachments.empty());
    // One request is the listing above and the other the message itself. A missing hasAttachments
    // counts as false, so nothing more is asked for.
    EXPECT_EQ(server.request_count(), 2u);  // no attachment listing
}

TEST_F(MicrosoftProviderTest, GetMessageReducesHtmlAndListsAttachments) {
    // The route is given in its escaped form: the space in the id passed below must go out as %20.
    server.on("GET", path("/messages/m%201/x"),
              Reply{200, R"({"id":"m1","hasAttachments":true,"bodyPreview":"p",
                             "body":{"contentType":"html","content":"<p>Hello&nbsp;<b>World</b></p><br><p> again </p>"}})"});
    // Null is accepted for an attachment's name, unlike a message's subject. The second entry has
    // no usable field at all and still yields an attachment, with empty texts and size 0.
    server.on(
        "GET", path("/messages/m%201/x/attachments"),
        Reply{200,
              R"({"value":[{"id":"at1","name":"a.pdf","size":10,"contentType":"application/pdf",
                             "@odata.type":"#microsoft.graph.fileAttachment"},{"name":null}]})"});

    auto detail = provider.get_message(account, "tok", "m 1/x");

    ASSERT_TRUE(detail.has_value()) << detail.error().display();
    EXPECT_EQ(detail->body_text, "Hello&nbsp;World again");
    EXPECT_TRUE(detail->body_html_available);
    // HTML did arrive, but only the flag reports it; the markup itself is not handed on.
    EXPECT_EQ(detail->body_html, std::nullopt);
    const std::vector<types::AttachmentSummary> attachments = {{"", "a.pdf", 10, "application/pdf"},
                                                               {"", "", 0, ""}};
    EXPECT_EQ(detail->attachments, attachments);
    const auto requests = server.requests();
    // The order is fixed, because hasAttachments in the first reply decides whether the second
    // request is made.
    ASSERT_EQ(requests.size(), 2u);
    expect_request(requests[0], "GET",
                   path("/messages/m%201/x?") + std::string(k_select) + ",body");
    expect_request(requests[1], "GET",
                   path("/messages/m%201/x/attachments?$select=id,name,size,contentType"));
}

TEST_F(MicrosoftProviderTest, AttachmentListingFailureLeavesTheListEmpty) {
    server.on(
        "GET", path("/messages/m1"),
        Reply{
            200,
            R"({"id":"m1","hasAttachments":true,"body":{"contentType":"Text","content":"hi\n"}})"});
    // Whatever goes wrong with this listing, the message is still returned. Even a 401, which
    // fails the call when the message request itself gets it, is not reported here. The two size
    // cases show that a size must be a whole number and not negative: one bad entry discards the
    // listing.
    const std::vector<Reply> listings = {
        Reply{403, "{}"},
        Reply{401, "{}"},
        Reply{500, "{}"},
        Reply{404, "{}"},
        Reply{200, R"({"value":[{"size":12.5}]})"},
        Reply{200, R"({"value":[{"size":-1}]})"},
        Reply{200, "oops"},
    };
    for (const Reply& listing : listings) {
        SCOPED_TRACE(listing.status);
        server.on("GET", path("/messages/m1/attachments"), listing);
        auto detail = provider.get_message(account, "tok", "m1");
        ASSERT_TRUE(detail.has_value());
        EXPECT_EQ(detail->body_text, "hi\n");
        EXPECT_FALSE(detail->body_html_available);
        EXPECT_TRUE(detail->attachments.empty());
    }
}

TEST_F(MicrosoftProviderTest, CreateDraftPostsCompactBodyAndFallsBackToInputSubject) {
    // The reply's empty subject makes the provider fall back to the subject of the input, "Plan".
    server.on("POST", path("/messages"), Reply{201, R"({"id":"draft-1","subject":""})"});
    types::DraftInput input{{}, {"c@x.com"}, {}, "Plan", "Body"};

    auto draft = provider.create_draft(account, "tok", input);

    ASSERT_TRUE(draft.has_value()) << draft.error().display();
    EXPECT_EQ(draft->provider_draft_id, "draft-1");
    EXPECT_EQ(draft->subject, "Plan");
    // Taken before the second draft below is sent. at() throws when nothing was recorded, so a
    // missing request fails the test instead of reading past the end.
    const RecordedRequest request = server.requests().at(0);
    expect_request(request, "POST", path("/messages"));
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, R"({"subject":"Plan","body":{"contentType":"Text","content":"Body"},)"
                            R"("ccRecipients":[{"emailAddress":{"address":"c@x.com"}}]})");

    // A subject that is not empty in the reply wins over the input's.
    server.on("POST", path("/messages"), Reply{201, R"({"id":"draft-2","subject":"Graph's"})"});
    EXPECT_EQ(provider.create_draft(account, "tok", input)->subject, "Graph's");
}

TEST_F(MicrosoftProviderTest, ReplyDraftPostsCommentToReplyOrReplyAll) {
    server.on("POST", path("/messages/m1/createReply"), Reply{201, R"({"id":"r1"})"});
    server.on("POST", path("/messages/m1/createReplyAll"),
              Reply{201, R"({"id":"r2","subject":"RE: x"})"});

    // The boolean picks the route: false posts to createReply and true to createReplyAll.
    auto reply = provider.create_draft_reply(account, "tok", "m1", false, "");
    auto reply_all = provider.create_draft_reply(account, "tok", "m1", true, "Thanks \"all\"");

    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->provider_draft_id, "r1");
    // A reply has no input subject to fall back on, so one missing from the answer stays empty.
    EXPECT_EQ(reply->subject, "");
    ASSERT_TRUE(reply_all.has_value());
    EXPECT_EQ(reply_all->subject, "RE: x");
    const auto requests = server.requests();
    expect_request(requests[0], "POST", path("/messages/m1/createReply"));
    EXPECT_EQ(requests[0].body, R"({"comment":""})");
    expect_request(requests[1], "POST", path("/messages/m1/createReplyAll"));
    // The quotes in the comment must be escaped as JSON, or the body would end early.
    EXPECT_EQ(requests[1].body, R"({"comment":"Thanks \"all\""})");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
}

TEST_F(MicrosoftProviderTest, DraftReplyWithoutIdFailsDecoding) {
    // Success status alone is not enough: without an id there is no draft to refer to, so the
    // answer counts as undecodable.
    server.on("POST", path("/messages"), Reply{201, R"({"subject":"s"})"});

    auto draft = provider.create_draft(account, "tok", {});

    ASSERT_FALSE(draft.has_value());
    EXPECT_EQ(draft.error().display(), "unknown_error: error decoding response body");
}

TEST_F(MicrosoftProviderTest, EveryRequestMapsFailureStatuses) {
    // The rows 499, 500, 599 and 600 fix both ends of the range that means the service is
    // unavailable. Other statuses without a kind of their own become unknown errors that name the
    // number.
    const std::vector<std::pair<int, std::string>> statuses = {
        {401, "needs_reconnect"},
        {403, "permission_missing"},
        {429, "provider_rate_limited"},
        {500, "provider_unavailable"},
        {503, "provider_unavailable"},
        {599, "provider_unavailable"},
        {400, "unknown_error: graph returned HTTP 400"},
        {404, "unknown_error: graph returned HTTP 404"},
        {409, "unknown_error: graph returned HTTP 409"},
        {499, "unknown_error: graph returned HTTP 499"},
        {600, "unknown_error: graph returned HTTP 600"},
    };
    // Generic because the operations return different result types. Reporting "success" as text
    // makes an unexpected success show up as a mismatch, without touching an error that is not
    // there.
    auto error_of = [](const auto& result) {
        return result.has_value() ? std::string("success") : result.error().display();
    };
    // Wrapping each operation as a function that returns text lets results of different types
    // share one table.
    const std::vector<std::pair<std::string, std::function<std::string()>>> calls = {
        {"search", [&] { return error_of(provider.search_messages(account, "tok", {})); }},
        {"message", [&] { return error_of(provider.get_message(account, "tok", "m1")); }},
        {"draft", [&] { return error_of(provider.create_draft(account, "tok", {})); }},
        {"reply",
         [&] { return error_of(provider.create_draft_reply(account, "tok", "m1", false, "")); }},
        {"reply all",
         [&] { return error_of(provider.create_draft_reply(account, "tok", "m1", true, "")); }},
    };
    for (const auto& [status, expected] : statuses) {
        // The error body is there to be disregarded: none of the expected texts contains its code.
        const Reply failure{status, R"({"error":{"code":"x"}})"};
        // Each route fails for both methods, so the table of calls need not say which method an
        // operation uses. "/messages" serves both the search and the new draft.
        for (const std::string route : {"/messages", "/messages/m1", "/messages/m1/createReply",
                                        "/messages/m1/createReplyAll"}) {
            server.on("GET", path(route), failure);
            server.on("POST", path(route), failure);
        }
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(name + " " + std::to_string(status));
            EXPECT_EQ(call(), expected);
        }
    }
}

// Three threads use one provider object without any outside locking, so a call must not keep
// unguarded state in it.
TEST_F(MicrosoftProviderTest, OperationsOfOneProviderRunTogetherFromSeveralThreads) {
    // Each reply is held until three requests have arrived: only concurrent calls can finish.
    server.on("GET", path("/messages"),
              Reply{200, R"({"value":[{"id":"a"}]})", "application/json", {}, 3});

    std::vector<std::future<bool>> calls;
    for (int i = 0; i < 3; ++i) {
        // The launch policy is essential. Under the default one the calls could be deferred and
        // run one by one inside get(), and the three requests would never be waiting together.
        calls.push_back(std::async(std::launch::async, [&] {
            auto found = provider.search_messages(account, "tok", {});
            return found.has_value() && found->size() == 1;
        }));
    }
    for (auto& call : calls) {
        EXPECT_TRUE(call.get());
    }
    EXPECT_FALSE(server.held_too_long());
}

TEST(MicrosoftProviderNoResponse, UnreachableServiceIsProviderUnavailable) {
    int closed_port = 0;
    {
        // Started only to obtain a port number. Leaving the scope stops the server, so the port is
        // closed by the time the provider connects.
        FakeServer gone;
        closed_port = gone.port();
    }
    EndpointBaseOverride endpoint("http://127.0.0.1:" + std::to_string(closed_port));
    MicrosoftProvider provider;

    auto draft = provider.create_draft({}, "tok", {});

    ASSERT_FALSE(draft.has_value());
    // With no HTTP status to go by, a failed connection is reported as the service being
    // unavailable.
    EXPECT_EQ(draft.error().display(), "provider_unavailable");
}

TEST(MicrosoftProviderRawReplies, FailureStatusWhoseBodyStallsEndsAtOnce) {
    // The body never comes and the connection stays open: only the status may be looked at.
    testing::RawServer server("HTTP/1.1 401 Unauthorized\r\nContent-Length: 64\r\n\r\n{",
                              testing::AfterScript::Stall);
    EndpointBaseOverride endpoint(server.base_url());
    MicrosoftProvider provider;

    // The helper's result has two levels: the outer one is empty if the call did not come back
    // despite the stall, and the inner one is the provider's own result. A blocked read therefore
    // shows up as a failed check.
    auto outcome =
        testing::result_despite_stall(server, [&] { return provider.create_draft({}, "tok", {}); });

    ASSERT_TRUE(outcome.has_value()) << "no answer while the body stalls";
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().display(), "needs_reconnect");
}

TEST(MicrosoftProviderRawReplies, ReplyCutInsideItsHeaderBlockIsProviderUnavailable) {
    // A header block ends with an empty line, and neither of these has one. Even the 401 is then
    // not acted on, unlike in the test above, where the headers were complete and only the body
    // was missing.
    for (const std::string bytes : {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 401 Unauthorized\r\n"}) {
        SCOPED_TRACE(bytes);
        testing::RawServer server(bytes, testing::AfterScript::Close);
        EndpointBaseOverride endpoint(server.base_url());
        MicrosoftProvider provider;

        auto outcome = provider.create_draft({}, "tok", {});

        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().display(), "provider_unavailable");
    }
}

}  // namespace
}  // namespace corvale::microsoft
