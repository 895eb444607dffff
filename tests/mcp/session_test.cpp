// Drives `corvale mcp` as an AI client would: the built program as a subprocess with a
// throwaway HOME, the fake provider server and accounts seeded in the store and the keyring.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "mcp/wire.h"
#include "support/corvale_env.h"

namespace corvale::testing {
namespace {

std::string call(int id, const std::string& tool, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
           "}}\n";
}

// Builds the exact error line expected for a request. `id` is JSON text, so a string id would need
// its own quotes, and `message` must already be JSON-escaped. Keys stand in alphabetical order
// because replies are compared as bytes. The code is -32000 for each failure, unknown methods
// included.
std::string failure(const std::string& id, const std::string& message) {
    return R"({"error":{"code":-32000,"message":")" + message + R"("},"id":)" + id +
           R"(,"jsonrpc":"2.0"})"
           "\n";
}

// The parsed tool text of one success reply line.
json::Value tool_text(const std::string& line) {
    const auto reply = json::parse(line);
    EXPECT_TRUE(reply.has_value()) << line;
    // The ASSERT macros return void and cannot be used in a function with a result, so this check
    // leaves by hand before `reply` is dereferenced. An error reply has no `result` and ends here
    // too, with the line printed.
    if (!reply || !reply->contains("result")) {
        ADD_FAILURE() << line;
        return nullptr;
    }
    const json::Value& content = (*reply)["result"]["content"];
    EXPECT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0]["type"], "text");
    const std::string text = content[0]["text"].get<std::string>();
    const auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.has_value());
    // The text is the indented form of its own value.
    EXPECT_EQ(text, json::write_pretty(*parsed));
    // Text that does not parse comes back as a null value.
    return parsed.value_or(nullptr);
}

// Splits on newlines and drops them. A last line counts with or without its newline, so "a\nb" and
// "a\nb\n" both give two entries, and empty text gives none. Blank lines in between are kept as
// empty strings, so stray output changes the count.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // Without a further newline `end` is npos, and `end - start` is then a huge count that
        // substr cuts down to the rest of the text.
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// GoogleTest builds a new fixture for each test, so accounts and recorded requests do not leak
// between tests. Sessions within one test share `env`: local message ids handed out by one run can
// be used by the next.
class McpSessionTest : public ::testing::Test {
  protected:
    CorvaleEnv env;

    // Runs the server to its end with `input` as its whole stdin. Stderr must stay empty here, so
    // a test that expects an error report has to call `env.run` itself. The exit status is left to
    // the caller.
    ProcessResult session(const std::string& input) {
        ProcessResult result = env.run({"mcp"}, input);
        EXPECT_EQ(result.err, "");
        return result;
    }

    // The alias "work" is the name that tool arguments in the tests refer to.
    void add_work_account() {
        env.serve_gmail();
        env.add_account(env.account(types::Provider::Gmail, "work", "work@example.com"),
                        "refresh-work");
    }

    // Counts exact matches since the last `clear_requests`, each true comparison adding 1. `path`
    // is compared without a query string.
    int count_requests(const std::string& method, const std::string& path) {
        int count = 0;
        for (const auto& request : env.server().requests()) {
            count += request.method == method && request.path == path;
        }
        return count;
    }

    // Returns path and query of the latest message listing, or an empty string if there was none.
    // Later matches overwrite earlier ones, so clear the requests first when one session is to be
    // looked at alone.
    std::string list_target() {
        std::string target;
        for (const auto& request : env.server().requests()) {
            if (request.path == "/gmail/v1/users/me/messages") {
                target = request.target;
            }
        }
        return target;
    }
};

// Comparing the whole output also proves the order of replies and that the notification, which has
// no id, gets none. The client's older protocol version does not change the answer, the cursor is
// ignored, and a request without a method fails with an empty method name. The last request says
// jsonrpc "1.0" and lacks a newline, yet is answered.
TEST_F(McpSessionTest, HandshakeListingAndUnknownMethodsAreAnsweredByteForByte) {
    const ProcessResult result = session(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
        "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"x"}})"
        "\n"
        R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})"
        "\n"
        R"({"id":5})"
        "\n" +
        call(6, "mail_list_accounts", "{}") + call(8, "mail_list_accounts", R"("ignored")") +
        R"({"jsonrpc":"1.0","id":7,"method":"tools/list"})");
    EXPECT_EQ(result.status, 0);
    // `k_tools` is the bare array, so the object around it is added here, once for both listings
    // (ids 3 and 7).
    const std::string tools_reply = std::string(R"({"tools":)") + mcp::wire::k_tools + "}";
    EXPECT_EQ(
        result.out,
        std::string(R"({"id":1,"jsonrpc":"2.0","result":)") + mcp::wire::k_initialize_result +
            "}\n" + R"({"id":2,"jsonrpc":"2.0","result":{}})" + "\n" +
            R"({"id":3,"jsonrpc":"2.0","result":)" + tools_reply + "}\n" +
            failure("4", "method not found: resources/list") + failure("5", "method not found: ") +
            R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"accounts\": []\n}","type":"text"}]}})"
            "\n"
            R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"accounts\": []\n}","type":"text"}]}})"
            "\n" +
            R"({"id":7,"jsonrpc":"2.0","result":)" + tools_reply + "}\n");
}

TEST_F(McpSessionTest, ClosedInputEndsTheServerQuietly) {
    // Empty input means the server meets end of file on its first read.
    const ProcessResult result = session("");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
}

TEST_F(McpSessionTest, SkipsBadLinesAndEchoesIdsOfEveryType) {
    // 129 nested arrays, all properly closed, so this line is well-formed JSON and must still
    // bring no reply.
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    // The lines before id "a" are blank, broken, nested arrays, an array batch or two objects on
    // one line. They must leave no trace, on stderr either, since `session` checks that. The
    // "\r\n" after the first good request shows that a carriage return before the newline does no
    // harm.
    const ProcessResult result = session("\n  \t\r\n{\nnot json\n" + deep + "\n" +
                                         R"([{"id":1,"method":"ping"}])"
                                         "\n"
                                         R"({"id":1,"method":"ping"}{"id":2,"method":"ping"})"
                                         "\n"
                                         R"({"id":"a","method":"ping"})"
                                         "\r\n"
                                         R"({"id":null,"method":"ping"})"
                                         "\n"
                                         R"({"id":{"z":1,"a":[true]},"method":"ping"})"
                                         "\n"
                                         R"({"id":-1.5,"method":"ping"})"
                                         "\n"
                                         R"({"id":false,"method":"ping"})"
                                         "\n"
                                         R"({"id":[1,"b"],"method":"ping"})"
                                         "\n"
                                         R"({"id":18446744073709551615,"method":"ping"})"
                                         "\n"
                                         R"({"method":"nope"})"
                                         "\n"
                                         R"({"id":8,"method":"ping"})");
    EXPECT_EQ(result.status, 0);
    // An explicit null id is answered, while the message with no id at all is not, even though its
    // method is unknown. Ids are written back from parsed values: the object's keys return sorted,
    // with "a" before "z". 18446744073709551615 is 2^64 - 1, which must keep all its digits and
    // would lose them as a double.
    EXPECT_EQ(result.out, R"({"id":"a","jsonrpc":"2.0","result":{}})"
                          "\n"
                          R"({"id":null,"jsonrpc":"2.0","result":{}})"
                          "\n"
                          R"({"id":{"a":[true],"z":1},"jsonrpc":"2.0","result":{}})"
                          "\n"
                          R"({"id":-1.5,"jsonrpc":"2.0","result":{}})"
                          "\n"
                          R"({"id":false,"jsonrpc":"2.0","result":{}})"
                          "\n"
                          R"({"id":[1,"b"],"jsonrpc":"2.0","result":{}})"
                          "\n"
                          R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"
                          "\n"
                          R"({"id":8,"jsonrpc":"2.0","result":{}})"
                          "\n");
}

TEST_F(McpSessionTest, InvalidUtf8EndsTheServerWithAnErrorReport) {
    // Byte C3 opens a two-byte UTF-8 sequence, but 28 is a plain "(" and cannot continue it. That
    // line is an ordinary literal because raw strings do not process hex escapes. `env.run` is
    // called directly since this run has to write to stderr.
    const ProcessResult result = env.run({"mcp"}, R"({"id":1,"method":"ping"})"
                                                  "\n"
                                                  "{\"id\":2,\"method\":\"\xC3\x28\"}\n"
                                                  R"({"id":3,"method":"ping"})"
                                                  "\n");
    EXPECT_EQ(result.status, 1);
    // The reply to request 1 is out before the bad line is met, and request 3 is never answered.
    EXPECT_EQ(result.out, R"({"id":1,"jsonrpc":"2.0","result":{}})"
                          "\n");
    EXPECT_EQ(result.err, "Error: stream did not contain valid UTF-8\n");
}

TEST_F(McpSessionTest, HugeLinesAreReadWholeAndDeepOnesSkipped) {
    // 10 MiB in a single string, so the request line is longer than any usual read buffer.
    const std::string big(10 * 1024 * 1024, 'x');
    // The second line is 10 MiB of open brackets. A parser that recursed once per bracket without
    // a limit would run out of stack, and the reply to id 2 shows that the server lives on.
    const ProcessResult result =
        session(R"({"id":1,"method":"ping","params":")" + big + "\"}\n" +
                std::string(10 * 1024 * 1024, '[') + "\n" + R"({"id":2,"method":"ping"})" + "\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, R"({"id":1,"jsonrpc":"2.0","result":{}})"
                          "\n"
                          R"({"id":2,"jsonrpc":"2.0","result":{}})"
                          "\n");
}

TEST_F(McpSessionTest, DrivesAllFiveToolsAgainstTheProviders) {
    add_work_account();
    // The order of calls matters: the search hands out `local_msg_1`, which the read and the reply
    // draft then use in the same session.
    const ProcessResult result = session(
        call(1, "mail_list_accounts", "{}") + call(2, "mail_search", R"({"account":"work"})") +
        call(3, "mail_get_message", R"({"localMessageId":"local_msg_1","includeHtml":true})") +
        call(
            4, "mail_create_draft",
            R"({"account":"work","to":["ann@example.com"],"subject":"Plans","bodyText":"Hello"})") +
        call(5, "mail_create_draft_reply",
             R"({"localMessageId":"local_msg_1","bodyText":"Thanks","replyAll":true})"));
    EXPECT_EQ(result.status, 0);
    const auto lines = lines_of(result.out);
    // Stops the test on a wrong count, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 5u) << result.out;
    const std::string id = env.account_id("gmail", "work");

    // Both sides are compared as parsed values, which says nothing about key order; the check
    // after this one looks at the raw text for that.
    EXPECT_EQ(
        tool_text(lines[0]),
        json::parse(
            R"({"accounts":[{"alias":"work","email":"work@example.com","enabled":true,"id":")" +
            id +
            R"(","permissions":{"attachments":false,"modify":false,"read":true,"send":false},"provider":"gmail","status":"connected"}]})"));
    // Records are listed alphabetically inside the tool text.
    EXPECT_NE(
        lines[0].find(
            R"(\"alias\": \"work\",\n      \"email\": \"work@example.com\",\n      \"enabled\": true,\n      \"id\": )"),
        std::string::npos);

    const json::Value found = tool_text(lines[1]);
    EXPECT_EQ(found["partialFailures"], json::Value::array());
    // Must stop on failure, as both entries are read next.
    ASSERT_EQ(found["results"].size(), 2u);
    // Local ids do not follow the order of results: the first result is number 2, the second
    // number 1.
    EXPECT_EQ(found["results"][0]["localMessageId"], "local_msg_2");
    EXPECT_EQ(found["results"][1]["localMessageId"], "local_msg_1");
    EXPECT_EQ(found["results"][1]["subject"], "Quarterly report");
    EXPECT_EQ(found["results"][1]["accountId"], id);

    const json::Value message = tool_text(lines[2])["message"];
    EXPECT_EQ(message["localMessageId"], "local_msg_1");
    EXPECT_EQ(message["bodyText"], "Hi team,\nthe report is attached.\n");
    // Attachments are listed although `includeAttachments` was not passed.
    EXPECT_EQ(message["attachments"].size(), 2u);

    // This call and the reply draft below report the same `localDraftId`, so the ids cannot show
    // that two drafts were made. The count of POST requests at the end does.
    EXPECT_EQ(tool_text(lines[3]),
              json::parse(R"({"draft":{"accountAlias":"work","accountId":")" + id +
                          R"(","localDraftId":"local_draft_3","subject":"Plans"}})"));
    EXPECT_EQ(
        tool_text(lines[4]),
        json::parse(R"({"draft":{"accountAlias":"work","accountId":")" + id +
                    R"(","localDraftId":"local_draft_3","subject":"Re: Quarterly report"}})"));
    EXPECT_EQ(count_requests("POST", "/gmail/v1/users/me/drafts"), 2);
}

// Without an id the tool still runs and its effect reaches the provider, seen as one POST. The
// unknown tool fails in silence, as a failure is not reported for a notification either.
TEST_F(McpSessionTest, NotificationsRunToolsWithoutAnswering) {
    add_work_account();
    const ProcessResult result = session(
        R"({"method":"tools/call","params":{"name":"mail_create_draft","arguments":{"account":"work","subject":"quiet"}}})"
        "\n"
        R"({"method":"tools/call","params":{"name":"nope"}})"
        "\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(count_requests("POST", "/gmail/v1/users/me/drafts"), 1);
}

TEST_F(McpSessionTest, ArgumentsOfWrongTypesFailOrCountAsAbsent) {
    add_work_account();
    // Pairs of request and exact reply. Null params count as present, so they fail later, at the
    // empty tool name. A wrongly typed id or account counts as missing, but an empty
    // `localMessageId` is a value that matches nothing. The account is checked before the rest of
    // a draft, so `{"account":5,"to":"x"}` complains of the account only. An empty account in a
    // search is no failure: it gives empty lists.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"id":1,"method":"tools/call"})", failure("1", "missing params")},
        {R"({"id":1,"method":"tools/call","params":null})", failure("1", "unknown tool: ")},
        {R"({"id":1,"method":"tools/call","params":{"arguments":{}}})",
         failure("1", "unknown tool: ")},
        {R"({"id":1,"method":"tools/call","params":{"name":5}})", failure("1", "unknown tool: ")},
        {R"({"id":1,"method":"tools/call","params":{"name":"Mail_search"}})",
         failure("1", "unknown tool: Mail_search")},
        {call(1, "mail_get_message", R"({"localMessageId":12})"),
         failure("1", "localMessageId is required")},
        {call(1, "mail_get_message", "[]"), failure("1", "localMessageId is required")},
        {call(1, "mail_get_message", R"({"localMessageId":""})"),
         failure("1", "unknown localMessageId: ")},
        {call(1, "mail_create_draft", R"({"to":["x"]})"), failure("1", "account is required")},
        {call(1, "mail_create_draft", R"({"account":5,"to":"x"})"),
         failure("1", "account is required")},
        {call(1, "mail_create_draft", R"({"account":"work","to":"x"})"),
         failure("1", R"(invalid draft input: invalid type: string \"x\", expected a sequence)")},
        {call(1, "mail_create_draft", R"({"account":"nobody"})"),
         failure("1", "no account matching 'nobody'")},
        {call(1, "mail_create_draft_reply", R"({"localMessageId":null,"bodyText":"x"})"),
         failure("1", "localMessageId is required")},
        {call(1, "mail_search", R"({"account":""})"),
         R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"partialFailures\": [],\n  \"results\": []\n}","type":"text"}]}})"
         "\n"},
    };
    for (const auto& [request, reply] : cases) {
        SCOPED_TRACE(request);
        const ProcessResult result = session(request + "\n");
        // A failed request does not change the exit status.
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, reply);
    }
}

TEST_F(McpSessionTest, TextsHoldingNulCharactersReachTheReplyWhole) {
    add_work_account();
    // The id names message 1 only up to its NUL: a reply cut there would name a real message.
    ASSERT_EQ(session(call(1, "mail_search", "{}")).status, 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {call(1, "mail_get_message", R"({"localMessageId":"local_msg_1\u0000x"})"),
         failure("1", R"(unknown localMessageId: local_msg_1\u0000x)")},
        {call(1, "mail_create_draft_reply", R"({"localMessageId":"local_msg_1\u0000x"})"),
         failure("1", R"(unknown localMessageId: local_msg_1\u0000x)")},
        {R"({"id":1,"method":"tools/c\u0000all"})",
         failure("1", R"(method not found: tools/c\u0000all)")},
        {call(1, "mail_search\\u0000x", "{}"), failure("1", R"(unknown tool: mail_search\u0000x)")},
        {call(1, "mail_create_draft", R"({"account":"work\u0000x"})"),
         failure("1", R"(no account matching 'work\u0000x')")},
    };
    for (const auto& [request, reply] : cases) {
        SCOPED_TRACE(request);
        const ProcessResult result = session(request + "\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, reply);
    }
}

TEST_F(McpSessionTest, TokenEndpointBodyHoldingNulReachesFailuresWhole) {
    add_work_account();
    // Runs while tokens can still be fetched, so that `local_msg_1` is known when the read below
    // asks for it.
    ASSERT_EQ(session(call(1, "mail_search", "{}")).status, 0);
    // The length is given because a string built from the literal alone would end at the NUL: 4
    // for "down", 1 for the NUL and 15 for "for maintenance" make 20.
    env.server().on("POST", "/token",
                    Reply{503, std::string("down\0for maintenance", 20), "text/plain"});

    const ProcessResult result =
        session(call(1, "mail_search", "{}") +
                call(2, "mail_get_message", R"({"localMessageId":"local_msg_1"})"));

    // Kept in JSON-escaped form, so it can be pasted into both expected texts.
    const std::string reason =
        R"(token refresh failed (503 Service Unavailable): down\u0000for maintenance)";
    const auto lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out;
    // A search reports the account's failure inside a success reply, whereas reading a message
    // fails as a whole.
    EXPECT_EQ(tool_text(lines[0])["partialFailures"],
              json::parse(R"([{"accountAlias":"work","reason":")" + reason + R"("}])"));
    EXPECT_EQ(lines[1] + "\n", failure("2", reason));
}

TEST_F(McpSessionTest, SearchArgumentsAreReadLeniently) {
    add_work_account();
    // Arguments and the query they must produce. Values of the wrong type are ignored, 10.0
    // included, and -1 also falls back to 20, while 0 and 500 are clamped to 1 and 100. 4294967297
    // is 2^32 + 1 and gives 1, the value of its low 32 bits, not 100. An empty `query` adds
    // nothing but an empty `from` still adds its operator: the last case decodes to `from:
    // after:2026/01/05 has:attachment`.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"null", "maxResults=20&q="},
        {R"("text")", "maxResults=20&q="},
        {R"({"account":5,"query":7,"from":true,"limit":"10","unreadOnly":"true","hasAttachments":1})",
         "maxResults=20&q="},
        {R"({"limit":10.0})", "maxResults=20&q="},
        {R"({"limit":-1})", "maxResults=20&q="},
        {R"({"limit":0})", "maxResults=1&q="},
        {R"({"limit":500})", "maxResults=100&q="},
        {R"({"limit":4294967297})", "maxResults=1&q="},
        {R"({"query":"","from":"","unreadOnly":false,"hasAttachments":true,"since":"2026-01-05"})",
         "maxResults=20&q=from%3A%20after%3A2026%2F01%2F05%20has%3Aattachment"},
    };
    for (const auto& [arguments, query] : cases) {
        SCOPED_TRACE(arguments);
        // Keeps `list_target` from returning the request of the case before.
        env.server().clear_requests();
        const ProcessResult result = session(call(1, "mail_search", arguments));
        // The whole output is parsed as one value, so a second reply line would fail here. Two
        // results are expected even for maxResults=1, so the limit shows only in the request.
        EXPECT_EQ(tool_text(result.out)["results"].size(), 2u);
        EXPECT_EQ(list_target(), "/gmail/v1/users/me/messages?" + query);
    }
    // Without an arguments member the search covers every account with no criteria.
    env.server().clear_requests();
    const ProcessResult bare =
        session(R"({"id":1,"method":"tools/call","params":{"name":"mail_search"}})"
                "\n");
    EXPECT_EQ(tool_text(bare.out)["results"].size(), 2u);
    EXPECT_EQ(list_target(), "/gmail/v1/users/me/messages?maxResults=20&q=");
}

TEST_F(McpSessionTest, ReplyDraftDefaultsToEmptyBodyAndNoReplyAll) {
    add_work_account();
    ASSERT_EQ(session(call(1, "mail_search", "{}")).status, 0);
    // Leaves only the requests of the reply draft to be counted.
    env.server().clear_requests();
    // `replyAll` is the string "true", not a boolean, and must count as absent; `bodyText` is left
    // out altogether.
    const ProcessResult result = session(call(
        2, "mail_create_draft_reply", R"({"localMessageId":"local_msg_1","replyAll":"true"})"));
    EXPECT_EQ(tool_text(result.out)["draft"]["subject"], "Re: Quarterly report");
    EXPECT_EQ(count_requests("POST", "/gmail/v1/users/me/drafts"), 1);
    const std::string message = env.last_draft_message();
    EXPECT_EQ(message.find("Cc:"), std::string::npos) << message;
    // Headers end with a blank line, so a message that stops right after it has an empty body.
    EXPECT_TRUE(message.ends_with("\r\n\r\n")) << message;
}

}  // namespace
}  // namespace corvale::testing
