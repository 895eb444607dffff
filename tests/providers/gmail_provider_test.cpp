/*
 * Runs the Gmail provider against a local HTTP server and checks both the requests it sends and
 * the values or errors it hands back. Most tests follow one path: register canned replies, call
 * the provider with the token "tok", then compare the result and the recorded requests. A search
 * is one list request followed by a request per listed message, and a reply is a header lookup
 * followed by a draft post, so request counts and order are asserted as behaviour. Tests at the
 * end leave the shared fixture and set up their own server to cover broken connections.
 */
#include "providers/gmail_provider.h"

#include <string>

#include <gtest/gtest.h>

#include "json/json.h"
#include "net/base64url.h"
#include "support/fake_server.h"
#include "support/raw_server.h"

namespace corvale::gmail {
namespace {

using testing::EndpointBaseOverride;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;

constexpr std::string_view k_base = "/gmail/v1/users/me";
// Targets are compared as whole strings, so the order of these parameters matters as much as their
// presence.
constexpr std::string_view k_summary_query =
    "?format=metadata&metadataHeaders=From&metadataHeaders=Subject&metadataHeaders=Date";
// A reply needs the recipients and Message-ID of the original but not its date, which is why this
// list differs from the summary one.
constexpr std::string_view k_reply_query =
    "?format=metadata&metadataHeaders=From&metadataHeaders=To&metadataHeaders=Cc"
    "&metadataHeaders=Subject&metadataHeaders=Message-ID";

std::string path(std::string_view suffix) {
    return std::string(k_base) + std::string(suffix);
}

// The snippet is built from the subject, so a preview can be traced to its message: subject
// "subject m2" gives preview "snip subject m2". The fixed id "ignored" lets the search test show
// that ids come from the list reply, not from the summary.
std::string metadata_reply(const std::string& from, const std::string& subject,
                           const std::string& date) {
    json::Value reply = {{"id", "ignored"},
                         {"threadId", "t1"},
                         {"labelIds", {"INBOX"}},
                         {"snippet", "snip " + subject},
                         {"payload",
                          {{"headers",
                            {{{"name", "From"}, {"value", from}},
                             {{"name", "Subject"}, {"value", subject}},
                             {{"name", "Date"}, {"value", date}}}}}}};
    return json::write_compact(reply);
}

// The MIME text inside a create-draft request body.
std::string posted_mime(const RecordedRequest& request) {
    auto body = json::parse(request.body);
    EXPECT_TRUE(body.has_value()) << request.body;
    auto text = net::decode_base64url_padded(body->at("message").at("raw").get<std::string>());
    EXPECT_TRUE(text.has_value());
    // If decoding fails the caller gets an empty string, so its comparison with the expected MIME
    // text fails too.
    return text.value_or("");
}

// Members are built in declaration order and this order matters: the server must exist before the
// override can read its base URL. Each test gets a fresh fixture, so replies and request counts
// don't carry over between tests.
class GmailProviderTest : public ::testing::Test {
  protected:
    FakeServer server;
    EndpointBaseOverride endpoint{server.base_url()};
    GmailProvider provider;
    types::ConnectedAccount account = [] {
        types::ConnectedAccount a;
        a.id = "acct_gmail_me_x_com";
        a.email = "Me@X.com";
        return a;
    }();

    // Checks the full target including its query, that the token argument became a Bearer header,
    // and that a GET carries no body.
    void expect_get(const RecordedRequest& request, std::string_view target) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, target);
        EXPECT_EQ(request.header("Authorization"), "Bearer tok");
        EXPECT_EQ(request.body, "");
    }
};

TEST_F(GmailProviderTest, ProviderNameIsGmail) {
    EXPECT_EQ(provider.provider_name(), types::Provider::Gmail);
}

TEST_F(GmailProviderTest, SearchListsThenFetchesEachSummaryInOrderOnOneConnection) {
    // Entries two and three have no threadId, and a nextPageToken is present. The count of four
    // requests below shows that the token is not followed to another page.
    server.on("GET", path("/messages"),
              Reply{200, R"({"messages":[{"id":"m1","threadId":"t"},{"id":"m2"},{"id":"m3"}],
                             "resultSizeEstimate":3,"nextPageToken":"p"})"});
    server.on_prefix("GET", path("/messages/"), [](const RecordedRequest& r) {
        // Takes the id from the text after the last slash, so "/messages/m2" yields "m2" and each
        // summary differs. That is what lets the test detect results paired with the wrong
        // message.
        const std::string id = r.path.substr(r.path.rfind('/') + 1);
        return Reply{200, metadata_reply("Ann <ann@x.com>", "subject " + id, "date " + id)};
    });
    types::MailSearchQuery query;
    query.since = "2026-01-05";
    query.unread_only = true;

    auto found = provider.search_messages(account, "tok", query);

    ASSERT_TRUE(found.has_value()) << found.error().display();
    ASSERT_EQ(found->size(), 3u);
    EXPECT_EQ((*found)[0].first, "m1");
    EXPECT_EQ((*found)[2].first, "m3");
    EXPECT_EQ((*found)[1].second.subject, "subject m2");
    EXPECT_EQ((*found)[1].second.received_at, "date m2");
    EXPECT_EQ((*found)[1].second.from, (types::EmailAddress{"Ann", "ann@x.com"}));
    EXPECT_EQ((*found)[1].second.preview, "snip subject m2");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The date 2026-01-05 becomes after:2026/01/05 and is joined to is:unread by a space. Encoded,
    // the colon is %3A, the slash %2F and the space %20. With no limit set, maxResults is 20.
    expect_get(requests[0], path("/messages?maxResults=20&q=after%3A2026%2F01%2F05%20is%3Aunread"));
    expect_get(requests[1], path("/messages/m1") + std::string(k_summary_query));
    expect_get(requests[2], path("/messages/m2") + std::string(k_summary_query));
    expect_get(requests[3], path("/messages/m3") + std::string(k_summary_query));
    // Four requests over one connection means the connection is kept and reused between the list
    // and the summaries.
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(GmailProviderTest, HundredMessageSearchUsesOneConnectionForAllRequests) {
    json::Value list = {{"messages", json::Value::array()}};
    for (int i = 0; i < 100; ++i) {
        list["messages"].push_back({{"id", "id" + std::to_string(i)}});
    }
    server.on("GET", path("/messages"), Reply{200, json::write_compact(list)});
    server.on_prefix("GET", path("/messages/"), [](const RecordedRequest&) {
        return Reply{200, metadata_reply("a@x.com", "s", "d")};
    });
    types::MailSearchQuery query;
    query.limit = 100;

    auto found = provider.search_messages(account, "tok", query);

    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->size(), 100u);
    // One list request plus 100 summaries makes 101. A limit of 100 is also the largest that
    // passes unclamped, as the next test shows.
    EXPECT_EQ(server.request_count(), 101u);
    EXPECT_EQ(server.connection_count(), 1u);
}

// The limit is held between 1 and 100: 0 is sent as 1 and 250 as 100, while an unset limit is sent
// as 20. A query with no filters still sends an empty q parameter.
TEST_F(GmailProviderTest, SearchUrlCarriesClampedLimitAndEncodedExpression) {
    server.on("GET", path("/messages"), Reply{200, "{}"});
    struct Case {
        types::MailSearchQuery query;
        std::string target;
    };
    types::MailSearchQuery none;
    types::MailSearchQuery zero;
    zero.limit = 0;
    types::MailSearchQuery big;
    big.limit = 250;
    big.from = "Ann Lee";
    const std::vector<Case> cases = {
        {none, path("/messages?maxResults=20&q=")},
        {zero, path("/messages?maxResults=1&q=")},
        {big, path("/messages?maxResults=100&q=from%3AAnn%20Lee")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Without this reset, the count of one and the index 0 below would refer to requests from
        // earlier cases.
        server.clear_requests();
        auto found = provider.search_messages(account, "tok", c.query);
        ASSERT_TRUE(found.has_value());
        EXPECT_TRUE(found->empty());
        ASSERT_EQ(server.request_count(), 1u);
        EXPECT_EQ(server.requests()[0].target, c.target);
    }
}

// A missing messages key and an explicit null both count as a successful empty search, not as a
// decoding error.
TEST_F(GmailProviderTest, ListWithoutOrWithNullMessagesIsEmptyAndSendsNothingMore) {
    for (const std::string body : {R"({})", R"({"messages":null,"resultSizeEstimate":0})"}) {
        SCOPED_TRACE(body);
        server.clear_requests();
        server.on("GET", path("/messages"), Reply{200, body});
        auto found = provider.search_messages(account, "tok", {});
        ASSERT_TRUE(found.has_value());
        EXPECT_TRUE(found->empty());
        EXPECT_EQ(server.request_count(), 1u);
    }
}

// Summaries are fetched one after another and the first failure stops the search. The four
// requests are the list, a, b and c, so c is not retried, d and e are not asked for, and the two
// good summaries are discarded.
TEST_F(GmailProviderTest, FailureOfThirdSummaryEndsSearchWithNoResults) {
    server.on(
        "GET", path("/messages"),
        Reply{200, R"({"messages":[{"id":"a"},{"id":"b"},{"id":"c"},{"id":"d"},{"id":"e"}]})"});
    server.on_prefix("GET", path("/messages/"), [](const RecordedRequest& r) {
        if (r.path.ends_with("/c")) {
            return Reply{429, "slow down"};
        }
        return Reply{200, metadata_reply("a@x.com", "s", "d")};
    });

    auto found = provider.search_messages(account, "tok", {});

    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().display(), "provider_rate_limited");
    EXPECT_EQ(server.request_count(), 4u);
}

// Every Gmail request maps the reply status the same way.
TEST_F(GmailProviderTest, EveryRequestMapsFailureStatuses) {
    // The values sit on the edges of the ranges: 500 and 599 are both provider_unavailable, while
    // their neighbours 499 and 600 fall through to the unknown error that quotes the status. A 302
    // is reported that way as well.
    const std::vector<std::pair<int, std::string>> statuses = {
        {401, "needs_reconnect"},
        {403, "needs_reconnect"},
        {429, "provider_rate_limited"},
        {500, "provider_unavailable"},
        {503, "provider_unavailable"},
        {599, "provider_unavailable"},
        {400, "unknown_error: gmail returned HTTP 400"},
        {404, "unknown_error: gmail returned HTTP 404"},
        {409, "unknown_error: gmail returned HTTP 409"},
        {499, "unknown_error: gmail returned HTTP 499"},
        {600, "unknown_error: gmail returned HTTP 600"},
        {302, "unknown_error: gmail returned HTTP 302"},
    };
    using Call = std::function<std::string()>;
    // Generic because the calls return different result types. An unexpected success becomes the
    // text "success", so it shows up as a plain mismatch instead of reading an error that isn't
    // there.
    auto error_of = [](const auto& result) {
        return result.has_value() ? std::string("success") : result.error().display();
    };
    // The calls are stored as lambdas so they run inside the loop, after the failing replies for
    // the current status have been registered.
    const std::vector<std::pair<std::string, Call>> calls = {
        {"list", [&] { return error_of(provider.search_messages(account, "tok", {})); }},
        {"summary",
         [&] {
             // Overrides the failing list reply set by the loop, so the search gets past the list
             // and meets the failure at the summary of m1.
             server.on("GET", path("/messages"), Reply{200, R"({"messages":[{"id":"m1"}]})"});
             return error_of(provider.search_messages(account, "tok", {}));
         }},
        {"full", [&] { return error_of(provider.get_message(account, "tok", "m1")); }},
        {"reply headers",
         [&] { return error_of(provider.create_draft_reply(account, "tok", "m1", false, "b")); }},
        {"draft", [&] { return error_of(provider.create_draft(account, "tok", {})); }},
    };
    for (const auto& [status, expected] : statuses) {
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(name + " " + std::to_string(status));
            const Reply failure{status, R"({"error":{"code":1}})"};
            // Registered again for every call because the summary case leaves a successful list
            // reply behind, which would make the list case of the next status pass through.
            server.on("GET", path("/messages"), failure);
            server.on("GET", path("/messages/m1"), failure);
            server.on("POST", path("/drafts"), failure);
            EXPECT_EQ(call(), expected);
        }
    }
}

// 200 and 299 are the ends of the success range, and 201 shows that other codes inside it are
// treated the same way.
TEST_F(GmailProviderTest, SuccessStatusesDecodeTheBody) {
    for (int status : {200, 201, 299}) {
        SCOPED_TRACE(status);
        server.on("POST", path("/drafts"), Reply{status, R"({"id":"d1","message":{}})"});
        auto draft = provider.create_draft(account, "tok", {});
        ASSERT_TRUE(draft.has_value());
        EXPECT_EQ(draft->provider_draft_id, "d1");
    }
}

TEST_F(GmailProviderTest, MessageRepliesThatDoNotFitTheRecordFailDecoding) {
    // Builds well-formed JSON with 300 nested parts lists, so its rejection can come from the
    // depth alone and not from a syntax error.
    std::string deep = R"({"payload":)";
    for (int i = 0; i < 300; ++i) {
        deep += R"({"parts":[)";
    }
    deep += "{}";
    for (int i = 0; i < 300; ++i) {
        deep += "]}";
    }
    deep += "}";
    // Covers text that isn't JSON, wrong types, nulls where a value is required, negative and
    // fractional sizes, repeated keys, invalid UTF-8, trailing text and excessive depth. Null is
    // judged per key: a null body fails here, while a null payload or null data is accepted in the
    // next test.
    const std::vector<std::string> bodies = {
        "not json",
        "",
        "[]",
        R"({"payload":{"body":null}})",
        R"({"payload":{"headers":[{"name":"From"}]}})",
        R"({"payload":{"headers":[{"name":"From","value":null}]}})",
        R"({"payload":{"body":{"size":-1}}})",
        R"({"payload":{"body":{"size":12.5}}})",
        R"({"payload":{"body":{"data":5}}})",
        R"({"snippet":null})",
        R"({"labelIds":null})",
        R"({"labelIds":["INBOX",7]})",
        R"({"threadId":1})",
        R"({"payload":{"mimeType":"text/plain","mimeType":"text/html"}})",
        R"({"snippet":"a","snippet":"b"})",
        R"({"payload":{"parts":null}})",
        R"({"payload":[]})",
        "{\"snippet\":\"\xff\xfe\"}",
        R"({"snippet":"x"} trailing)",
        deep,
    };
    for (const std::string& body : bodies) {
        // Shortened because the deeply nested body is over 3,600 characters long and would flood
        // the failure output.
        SCOPED_TRACE(body.substr(0, 80));
        server.on("GET", path("/messages/m1"), Reply{200, body});
        auto detail = provider.get_message(account, "tok", "m1");
        ASSERT_FALSE(detail.has_value());
        EXPECT_EQ(detail.error().display(), "unknown_error: error decoding response body");
    }
}

// Absent optional keys decode to empty values. The second body also shows that a null id and a
// list as historyId don't make decoding fail.
TEST_F(GmailProviderTest, MessageRepliesWithAbsentOrNullOptionalKeysDecode) {
    const std::vector<std::string> bodies = {
        R"({})",
        R"({"payload":null,"id":null,"historyId":[1]})",
        R"({"payload":{}})",
        R"({"payload":{"body":{"data":null}}})",
        R"({"payload":{"body":{"size":0},"parts":[]}})",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        server.on("GET", path("/messages/m1"), Reply{200, body});
        auto detail = provider.get_message(account, "tok", "m1");
        ASSERT_TRUE(detail.has_value());
        EXPECT_EQ(detail->body_text, "");
        EXPECT_FALSE(detail->body_html_available);
        EXPECT_TRUE(detail->attachments.empty());
        EXPECT_EQ(detail->summary.received_at, "");
    }
}

TEST_F(GmailProviderTest, GetMessageTakesTextBodyHtmlFlagAndAttachments) {
    const std::string text = net::encode_base64url("Hello \xc3\xa9 world\r\n", true);
    // The plain text sits two levels down, inside multipart/alternative within multipart/mixed, so
    // the provider has to search nested parts. The lower-case "date" header must still be found.
    // The declared size of 19 isn't held against the 16 bytes the text really decodes to.
    json::Value reply = {
        {"threadId", "t9"},
        {"labelIds", {"UNREAD", "IMPORTANT"}},
        {"snippet", "Hello"},
        {"payload",
         {{"mimeType", "multipart/mixed"},
          {"headers",
           {{{"name", "Subject"}, {"value", "Report"}}, {{"name", "date"}, {"value", "Tue"}}}},
          {"parts",
           {{{"mimeType", "multipart/alternative"},
             {"parts",
              {{{"mimeType", "text/plain"}, {"body", {{"size", 19}, {"data", text}}}},
               {{"mimeType", "text/html"}, {"body", {{"data", "PGI-"}}}}}}},
            {{"mimeType", "application/pdf"},
             {"filename", "r.pdf"},
             {"body", {{"size", 1234}, {"attachmentId", "att"}}}}}}}}};
    server.on("GET", path("/messages/m1"), Reply{200, json::write_compact(reply)});

    auto detail = provider.get_message(account, "tok", "m1");

    ASSERT_TRUE(detail.has_value()) << detail.error().display();
    expect_get(server.requests().at(0), path("/messages/m1?format=full"));
    EXPECT_EQ(detail->body_text, "Hello \xc3\xa9 world\r\n");
    EXPECT_TRUE(detail->body_html_available);
    // The presence of HTML is reported through the flag above, but the HTML itself is not
    // returned.
    EXPECT_EQ(detail->body_html, std::nullopt);
    // The first field stays empty although the part carries the attachmentId "att". Name, size and
    // type come from the part itself.
    EXPECT_EQ(detail->attachments,
              (std::vector<types::AttachmentSummary>{{"", "r.pdf", 1234, "application/pdf"}}));
    EXPECT_EQ(detail->summary.subject, "Report");
    EXPECT_EQ(detail->summary.received_at, "Tue");
    // Derived from the UNREAD entry among the labels, which also stays in the label list checked
    // below.
    EXPECT_TRUE(detail->summary.unread);
    EXPECT_TRUE(detail->summary.has_attachments);
    EXPECT_EQ(detail->summary.labels, (std::vector<std::string>{"UNREAD", "IMPORTANT"}));
}

// HTML is not converted to text as a fallback: the body text stays empty and the flag tells the
// caller why.
TEST_F(GmailProviderTest, HtmlOnlyMessageHasEmptyBodyTextAndHtmlFlag) {
    server.on("GET", path("/messages/m1"),
              Reply{200, R"({"payload":{"mimeType":"text/html","body":{"data":"PGI-"}}})"});

    auto detail = provider.get_message(account, "tok", "m1");

    ASSERT_TRUE(detail.has_value());
    EXPECT_EQ(detail->body_text, "");
    EXPECT_TRUE(detail->body_html_available);
}

// A slash and an equals sign pass through, while a space, "?" and "#" are escaped. An unescaped
// "?" in "x?format=raw#y" would end the path early and put its own format ahead of the one the
// provider adds.
TEST_F(GmailProviderTest, MessageIdsGoIntoThePathAsGivenWithUnsafeBytesEscaped) {
    server.on_prefix("GET", path("/messages/"), [](const RecordedRequest&) {
        return Reply{200, "{}"};
    });
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"18c2f", path("/messages/18c2f?format=full")},
        {"a b/c", path("/messages/a%20b/c?format=full")},
        {"x?format=raw#y", path("/messages/x%3Fformat=raw%23y?format=full")},
    };
    for (const auto& [id, target] : cases) {
        SCOPED_TRACE(id);
        server.clear_requests();
        ASSERT_TRUE(provider.get_message(account, "tok", id).has_value());
        EXPECT_EQ(server.requests().at(0).target, target);
    }
}

TEST_F(GmailProviderTest, CreateDraftPostsRawMimeWithoutThreadId) {
    server.on("POST", path("/drafts"), Reply{200, R"({"id":"r-123","message":{"id":"m"}})"});
    // The three lists become To, Cc and Bcc in that order. The empty second list produces no
    // header line at all, and the Bcc recipients are written into the MIME text.
    types::DraftInput input{{"a@x.com", "b@y.com"}, {}, {"hidden@z.com"}, "Plan", "Line\nnext"};

    auto draft = provider.create_draft(account, "tok", input);

    ASSERT_TRUE(draft.has_value()) << draft.error().display();
    EXPECT_EQ(draft->provider_draft_id, "r-123");
    EXPECT_EQ(draft->subject, "Plan");
    const RecordedRequest request = server.requests().at(0);
    EXPECT_EQ(request.target, path("/drafts"));
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");
    // Header lines end in CRLF, but the line feed inside the body text is passed on unchanged.
    const std::string mime =
        "To: a@x.com, b@y.com\r\nBcc: hidden@z.com\r\nSubject: Plan\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=\"UTF-8\"\r\n\r\nLine\nnext";
    // Comparing the whole body, not single keys, also proves that no threadId or other key was
    // added.
    EXPECT_EQ(request.body,
              R"({"message":{"raw":")" + net::encode_base64url(mime, true) + R"("}})");
}

TEST_F(GmailProviderTest, RawFormIsPaddedBase64UrlOnOneLine) {
    server.on("POST", path("/drafts"), Reply{200, R"({"id":"d"})"});
    // Subject bytes chosen so standard base64 would contain '+' and '/'.
    types::DraftInput input{{}, {}, {}, "\xfb\xff\xbf\xfb", "x"};

    ASSERT_TRUE(provider.create_draft(account, "tok", input).has_value());

    const std::string raw =
        json::parse(server.requests().at(0).body)->at("message").at("raw").get<std::string>();
    // Padded base64 has a length divisible by four. The "=" at the end depends on the length of
    // the MIME text, since a multiple of three bytes needs no padding, so changing the input above
    // can break that check.
    EXPECT_EQ(raw.size() % 4, 0u);
    EXPECT_TRUE(raw.ends_with("="));
    EXPECT_NE(raw.find_first_of("-_"), std::string::npos);
    EXPECT_EQ(raw.find_first_of("+/\r\n"), std::string::npos);
}

// A 200 reply without a draft id is an error even though the post went out. The count of one shows
// that the post isn't repeated, which could create a second draft.
TEST_F(GmailProviderTest, DraftReplyWithoutIdFailsDecodingAfterPosting) {
    server.on("POST", path("/drafts"), Reply{200, R"({"message":{"id":"m"}})"});

    auto draft = provider.create_draft(account, "tok", {});

    ASSERT_FALSE(draft.has_value());
    EXPECT_EQ(draft.error().display(), "unknown_error: error decoding response body");
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(GmailProviderTest, ReplyAllReadsHeadersThenPostsReplyInThread) {
    json::Value original = {
        {"threadId", "thread-7"},
        {"payload",
         {{"headers",
           {{{"name", "From"}, {"value", "Ann <ann@x.com>"}},
            {{"name", "To"}, {"value", "Me <ME@x.com>, bob@x.com, ann <ANN@x.com>"}},
            {{"name", "Cc"}, {"value", "carl@x.com, bob@x.com"}},
            {{"name", "Subject"}, {"value", "Budget"}},
            {{"name", "Message-ID"}, {"value", "<abc@mail.x.com>"}}}}}}};
    server.on("GET", path("/messages/m1"), Reply{200, json::write_compact(original)});
    server.on("POST", path("/drafts"), Reply{200, R"({"id":"d9"})"});

    auto draft = provider.create_draft_reply(account, "tok", "m1", true, "Sounds good");

    ASSERT_TRUE(draft.has_value()) << draft.error().display();
    EXPECT_EQ(draft->provider_draft_id, "d9");
    EXPECT_EQ(draft->subject, "Re: Budget");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    expect_get(requests[0], path("/messages/m1") + std::string(k_reply_query));
    EXPECT_EQ(requests[1].method, "POST");
    // Parsed with key order preserved, because the check that "raw" is the first key in the
    // message would mean nothing otherwise.
    auto body = json::parse_ordered(requests[1].body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->at("message").at("threadId"), "thread-7");
    EXPECT_EQ(body->at("message").begin().key(), "raw");
    EXPECT_EQ(posted_mime(requests[1]),
              "To: Ann <ann@x.com>\r\n"
              "Cc: bob@x.com, carl@x.com, bob@x.com\r\n"
              "Subject: Re: Budget\r\n"
              "In-Reply-To: <abc@mail.x.com>\r\n"
              "References: <abc@mail.x.com>\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
              "\r\n"
              "Sounds good");
}

// Missing originals leave an empty To line and a bare "Re: " subject, whereas the threadId,
// In-Reply-To and References are dropped entirely rather than sent empty.
TEST_F(GmailProviderTest, PlainReplyToMessageWithoutHeadersOrThreadHasNoThreadIdOrReferences) {
    server.on("GET", path("/messages/m1"), Reply{200, R"({"payload":{"headers":[]}})"});
    server.on("POST", path("/drafts"), Reply{200, R"({"id":"d1"})"});

    auto draft = provider.create_draft_reply(account, "tok", "m1", false, "");

    ASSERT_TRUE(draft.has_value());
    EXPECT_EQ(draft->subject, "Re: ");
    const RecordedRequest post = server.requests().at(1);
    EXPECT_EQ(json::parse(post.body)->at("message").contains("threadId"), false);
    EXPECT_EQ(posted_mime(post),
              "To: \r\nSubject: Re: \r\nMIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=\"UTF-8\"\r\n\r\n");
}

// A line break copied from the original would start a new header in the draft. Each CR and each LF
// becomes one space, so "\r\n" leaves two spaces and a lone "\n" leaves one, and the text after it
// stays part of the same value.
TEST_F(GmailProviderTest, ReplyHeaderValuesWithLineBreaksStayOnOneLine) {
    json::Value original = {
        {"payload",
         {{"headers",
           {{{"name", "From"}, {"value", "ann@x.com\r\nBcc: spy@evil.com"}},
            {{"name", "Subject"}, {"value", "Hi\nX-Evil: 1"}},
            {{"name", "Message-ID"}, {"value", "<a@x>\r\nBcc: spy@evil.com"}}}}}}};
    server.on("GET", path("/messages/m1"), Reply{200, json::write_compact(original)});
    server.on("POST", path("/drafts"), Reply{200, R"({"id":"d1"})"});

    ASSERT_TRUE(provider.create_draft_reply(account, "tok", "m1", false, "ok").has_value());

    EXPECT_EQ(posted_mime(server.requests().at(1)),
              "To: ann@x.com  Bcc: spy@evil.com\r\n"
              "Subject: Re: Hi X-Evil: 1\r\n"
              "In-Reply-To: <a@x>  Bcc: spy@evil.com\r\n"
              "References: <a@x>  Bcc: spy@evil.com\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
              "\r\n"
              "ok");
}

// The header lookup has to succeed before anything is posted, so the single recorded request is
// the failed GET.
TEST_F(GmailProviderTest, FailedReplyHeadersRequestCreatesNothing) {
    server.on("GET", path("/messages/m1"), Reply{404, "{}"});

    auto draft = provider.create_draft_reply(account, "tok", "m1", true, "x");

    ASSERT_FALSE(draft.has_value());
    EXPECT_EQ(draft.error().display(), "unknown_error: gmail returned HTTP 404");
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(GmailProviderNoResponse, UnreachableServiceIsProviderUnavailable) {
    int closed_port = 0;
    {
        // Borrows a port from a server that is destroyed at the end of this block, which leaves a
        // port number with nothing listening on it.
        FakeServer gone;
        closed_port = gone.port();
    }
    EndpointBaseOverride endpoint("http://127.0.0.1:" + std::to_string(closed_port));
    GmailProvider provider;

    auto found = provider.search_messages({}, "tok", {});

    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().display(), "provider_unavailable");
}

// The header promises 64 body bytes and one is sent. Waiting for the rest would hang, so the 401
// must become needs_reconnect from the status line alone.
TEST(GmailProviderRawReplies, FailureStatusWhoseBodyStallsEndsAtOnce) {
    // The body never comes and the connection stays open: only the status may be looked at.
    testing::RawServer server("HTTP/1.1 401 Unauthorized\r\nContent-Length: 64\r\n\r\n{",
                              testing::AfterScript::Stall);
    EndpointBaseOverride endpoint(server.base_url());
    GmailProvider provider;

    auto outcome = testing::result_despite_stall(
        server, [&] { return provider.search_messages({}, "tok", {}); });

    // There are two layers here: the outer value says whether the call returned at all during the
    // stall, and the inner one is the provider's own result.
    ASSERT_TRUE(outcome.has_value()) << "no answer while the body stalls";
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().display(), "needs_reconnect");
}

// Both replies end before the blank line that closes the headers. The status then doesn't count,
// so even the 401 gives provider_unavailable and not needs_reconnect, unlike the stalled reply
// above whose headers were complete.
TEST(GmailProviderRawReplies, ReplyCutInsideItsHeaderBlockIsProviderUnavailable) {
    for (const std::string bytes : {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 401 Unauthorized\r\n"}) {
        SCOPED_TRACE(bytes);
        testing::RawServer server(bytes, testing::AfterScript::Close);
        EndpointBaseOverride endpoint(server.base_url());
        GmailProvider provider;

        auto outcome = provider.search_messages({}, "tok", {});

        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().display(), "provider_unavailable");
    }
}

}  // namespace
}  // namespace corvale::gmail
