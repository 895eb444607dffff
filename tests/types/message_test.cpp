/*
 * Checks how messages, drafts, search results and audit records turn into JSON, how address text
 * is split, and how draft input is read. The writing tests compare complete strings, so member
 * order and the treatment of absent values are part of the contract: message, draft and address
 * optionals are left out, whereas audit records write null. The message tests start from one
 * summary with no optionals set and add to it. The parsing and reading tests are tables whose rows
 * run under a trace of their input.
 */
#include "types/message.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "types/audit.h"
#include "types/search.h"

namespace corvale::types {
namespace {

TEST(EmailAddressParse, NamesAddressesAndTrimming) {
    struct Case {
        std::string text;
        std::optional<std::string> name;
        std::string address;
    };
    // A name is trimmed, loses its outer quotes and is trimmed again, so "\" Ann \"\"" becomes
    // Ann, while the inner quote of O"Brien stays. Text after the closing bracket is dropped.
    // Without a "<" followed by a ">" the whole trimmed text is the address, as with "> ann <x".
    // Some literals are split after a hex escape because a following letter such as "A" or "a" is
    // a hex digit and would be read as part of it.
    const std::vector<Case> cases = {
        {"Ann Example <ann@example.com>", "Ann Example", "ann@example.com"},
        {"\"Ann Example\" <ann@example.com>", "Ann Example", "ann@example.com"},
        {" \" Ann \"\"  < ann@example.com > trailing", "Ann", "ann@example.com"},
        {"\"O\"Brien\" <o@x.org>", "O\"Brien", "o@x.org"},
        {"<ann@example.com>", std::nullopt, "ann@example.com"},
        {"\"\" <ann@example.com>", std::nullopt, "ann@example.com"},
        {"  ann@example.com \t", std::nullopt, "ann@example.com"},
        {"", std::nullopt, ""},
        {" > ann <x", std::nullopt, "> ann <x"},
        {"Ann <ann@example.com", std::nullopt, "Ann <ann@example.com"},
        {"Ann <>", "Ann", ""},
        // Unicode white space: no-break space, em space, ideographic space, line separator.
        {"\xC2\xA0\xE2\x80\x83"
         "Ann\xE3\x80\x80<\xE2\x80\xA8"
         "a@b\xC2\xA0>",
         "Ann", "a@b"},
        {"\xE3\x80\x80"
         "a@b\xC2\x85",
         std::nullopt, "a@b"},
        // Not white space: zero-width space, and a lone byte that is not UTF-8.
        {"\xE2\x80\x8B"
         "a@b\xA0",
         std::nullopt,
         "\xE2\x80\x8B"
         "a@b\xA0"},
        {"Ann <A@Example.COM>", "Ann", "A@Example.COM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = EmailAddress::parse(c.text);
        EXPECT_EQ(parsed.name, c.name);
        EXPECT_EQ(parsed.address, c.address);
    }
}

// Sets no optional member and leaves has_attachments at its default, so each test adds just what
// it is about.
MessageSummary bare_summary() {
    MessageSummary summary;
    summary.local_message_id = "local_msg_1";
    summary.provider = Provider::Gmail;
    summary.account_id = "acct";
    summary.account_alias = "ann";
    summary.account_email = "ann@example.com";
    summary.from = {std::nullopt, "bob@example.com"};
    summary.subject = "Hi";
    summary.received_at = "2024-01-02T03:04:05Z";
    summary.preview = "hello";
    summary.unread = true;
    return summary;
}

TEST(MessageJson, AbsentOptionalsAreLeftOut) {
    EXPECT_EQ(json::write_compact(to_json(bare_summary())),
              R"({"localMessageId":"local_msg_1","provider":"gmail","accountId":"acct",)"
              R"("accountAlias":"ann","accountEmail":"ann@example.com",)"
              R"("from":{"address":"bob@example.com"},"subject":"Hi",)"
              R"("receivedAt":"2024-01-02T03:04:05Z","preview":"hello","unread":true,)"
              R"("hasAttachments":false})");
}

TEST(MessageJson, PresentOptionalsInFieldOrder) {
    auto summary = bare_summary();
    summary.local_thread_id = "t";
    summary.from.name = "Bob";
    // Present but empty, so it is written as "to":[]; an unset list would leave the member out.
    summary.to = std::vector<EmailAddress>{};
    // The second address has no name, which checks that the omission also works inside a list.
    summary.cc = std::vector<EmailAddress>{{"Cy", "cy@x"}, {std::nullopt, "d@x"}};
    summary.sent_at = "s";
    // An optional that holds false must still be written: presence decides, not the value.
    summary.important = false;
    summary.folder_name = "Inbox";
    summary.labels = std::vector<std::string>{"A", "B"};
    EXPECT_EQ(json::write_compact(to_json(summary)),
              R"({"localMessageId":"local_msg_1","localThreadId":"t","provider":"gmail",)"
              R"("accountId":"acct","accountAlias":"ann","accountEmail":"ann@example.com",)"
              R"("from":{"name":"Bob","address":"bob@example.com"},"to":[],)"
              R"("cc":[{"name":"Cy","address":"cy@x"},{"address":"d@x"}],"subject":"Hi",)"
              R"("receivedAt":"2024-01-02T03:04:05Z","sentAt":"s","preview":"hello",)"
              R"("unread":true,"important":false,"hasAttachments":false,)"
              R"("folderName":"Inbox","labels":["A","B"]})");
}

TEST(MessageJson, DetailIsOneFlatObject) {
    MessageDetail detail;
    detail.summary = bare_summary();
    detail.body_text = "body";
    const std::string head = json::write_compact(to_json(detail.summary));
    // Dropping the closing brace leaves an open object that the detail's own members continue.
    // This shows that they sit beside the summary's members, not in a nested object.
    const std::string prefix = head.substr(0, head.size() - 1);
    // With no HTML body set, only the flag appears and bodyHtml is left out; the empty attachment
    // list is still written.
    EXPECT_EQ(json::write_compact(to_json(detail)),
              prefix + R"(,"bodyText":"body","bodyHtmlAvailable":false,"attachments":[]})");

    detail.body_html_available = true;
    detail.body_html = "<p>x</p>";
    // The size is the largest unsigned 64-bit value. It does not fit a signed integer, and a
    // double would round it up to 18446744073709551616, so the exact digits prove that neither is
    // used on the way.
    detail.attachments = {{"att_1", "a.pdf", 18446744073709551615u, "application/pdf"}};
    EXPECT_EQ(json::write_compact(to_json(detail)),
              prefix + R"(,"bodyText":"body","bodyHtmlAvailable":true,"bodyHtml":"<p>x</p>",)"
                       R"("attachments":[{"localAttachmentId":"att_1","filename":"a.pdf",)"
                       R"("sizeBytes":18446744073709551615,"mimeType":"application/pdf"}]})");
}

TEST(DraftResultJson, WithoutProviderLink) {
    // The last value is the absent provider link, which must leave no trace in the output.
    const DraftResult result{"local_draft_3", "acct", "ann", "Re: Hi", std::nullopt};
    EXPECT_EQ(json::write_compact(to_json(result)),
              R"({"localDraftId":"local_draft_3","accountId":"acct","accountAlias":"ann",)"
              R"("subject":"Re: Hi"})");
}

TEST(SearchResultsJson, ResultsAndPartialFailures) {
    // results stays empty on purpose: it must be written as [] even when there are only failures
    // to report.
    SearchResults results;
    results.partial_failures = {{"work", "needs_reconnect"}};
    EXPECT_EQ(
        json::write_compact(to_json(results)),
        R"({"results":[],"partialFailures":[{"accountAlias":"work","reason":"needs_reconnect"}]})");
    // The same data through json::Value is sorted by name, which puts partialFailures ahead of
    // results.
    EXPECT_EQ(
        json::write_compact(json::Value(to_json(results))),
        R"({"partialFailures":[{"accountAlias":"work","reason":"needs_reconnect"}],"results":[]})");
}

// Here the members are a fixed set: an absent value is written as null, so the same keys appear in
// both events.
TEST(AuditJson, AbsentValuesAreNull) {
    const AuditEvent event{7,    "2024-01-02 03:04:05", std::nullopt, std::nullopt, "draft_created",
                           true, std::nullopt};
    EXPECT_EQ(json::write_compact(to_json(event)),
              R"({"id":7,"at":"2024-01-02 03:04:05","accountAlias":null,"provider":null,)"
              R"("action":"draft_created","success":true,"errorCategory":null})");
    // The provider of an event is free text: "outlook" is written as given, although
    // provider_from_str does not recognise it.
    const AuditEvent full{8, "t", "ann", "outlook", "x", false, "oops"};
    EXPECT_EQ(json::write_compact(to_json(full)),
              R"({"id":8,"at":"t","accountAlias":"ann","provider":"outlook","action":"x",)"
              R"("success":false,"errorCategory":"oops"})");
    // The negative id checks that the sign survives, and detail and accountId follow the same null
    // rule as events.
    const Confirmation confirmation{-1, "t", std::nullopt, "send", std::nullopt, "pending"};
    EXPECT_EQ(json::write_compact(to_json(confirmation)),
              R"({"id":-1,"createdAt":"t","accountId":null,"action":"send","detail":null,)"
              R"("status":"pending"})");
}

TEST(ReadDraftInput, ObjectArrayAndOtherForms) {
    struct Case {
        std::string input;
        std::string expected_error;  // empty: reads as expected
        DraftInput expected{};
    };
    // Expected values are listed as to, cc, bcc, subject, body text, which is also the order of
    // the array form: in [[],["c@x"],[],"S","B"] the address lands in cc. Missing members and
    // missing trailing elements stay empty, so "{}" and [["a@x"]] are valid, but a sixth element
    // is an error even when null. The unknown member account is ignored. The rows with several
    // wrong values drop the first offender each time, so the error moves from bcc to bodyText, cc
    // and then subject.
    const std::vector<Case> cases = {
        {"{}", "", {}},
        {R"({"account":"ann","to":["a@x","b@x"],"cc":[],"bcc":["c@x"],"subject":"S","bodyText":"B"})",
         "",
         {{"a@x", "b@x"}, {}, {"c@x"}, "S", "B"}},
        {R"({"cc":null})", "invalid type: null, expected a sequence"},
        {R"({"to":"a@x"})", R"(invalid type: string "a@x", expected a sequence)"},
        {R"({"bcc":["a@x",5]})", "invalid type: integer `5`, expected a string"},
        {R"({"subject":5})", "invalid type: integer `5`, expected a string"},
        {R"({"bodyText":false})", "invalid type: boolean `false`, expected a string"},
        // Visited in byte order: bcc, bodyText, cc, subject, to.
        {R"({"to":1,"subject":2,"cc":3,"bodyText":4,"bcc":{}})",
         "invalid type: map, expected a sequence"},
        {R"({"to":1,"subject":2,"cc":3,"bodyText":4.0})",
         "invalid type: floating point `4.0`, expected a string"},
        {R"({"to":1,"subject":2,"cc":3})", "invalid type: integer `3`, expected a sequence"},
        {R"({"to":1,"subject":2})", "invalid type: integer `2`, expected a string"},
        {R"([["a@x"]])", "", {{"a@x"}, {}, {}, "", ""}},
        {R"([[],["c@x"],[],"S","B"])", "", {{}, {"c@x"}, {}, "S", "B"}},
        {R"([[],[],[],"S","B",null])", "invalid length 6, expected fewer elements in array"},
        {R"([[],[],[],7])", "invalid type: integer `7`, expected a string"},
        {R"("x")", R"(invalid type: string "x", expected struct DraftInput)"},
        {"null", "invalid type: null, expected struct DraftInput"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto value = json::parse(c.input);
        // Must be fatal, since the value is dereferenced next.
        ASSERT_TRUE(value.has_value());
        if (c.expected_error.empty()) {
            // Whole structs are compared, so each row also checks that members absent from the
            // input stayed empty.
            EXPECT_EQ(read_draft_input(*value), c.expected);
        } else {
            try {
                read_draft_input(*value);
                // Runs only when the reader accepted input it should refuse; the loop then goes on
                // to the next row.
                ADD_FAILURE() << "expected an error";
            } catch (const Error& e) {
                EXPECT_EQ(std::string(e.what()), c.expected_error);
            }
        }
    }
}

}  // namespace
}  // namespace corvale::types
