/*
 * Covers the pure conversions between the application's mail types and the shapes Microsoft Graph
 * uses, with no network involved. On the way out, a search query becomes the suffix of a listing
 * URL and a draft becomes a JSON body. On the way in, a decoded GraphMessage becomes a summary,
 * its addresses and its plain body text. Outgoing strings are compared whole, so parameter order,
 * escaping and member order are all part of what is fixed here.
 */
#include "providers/microsoft_message.h"

#include <gtest/gtest.h>

namespace corvale::microsoft {
namespace {

// Leaves the other fields at their defaults, which shows what the conversions make of a message
// that brought little more than its id.
GraphMessage with_id(std::string id) {
    GraphMessage message;
    message.id = std::move(id);
    return message;
}

TEST(MicrosoftUrlencode, UnreservedBytesStayAndEverythingElseIsEscaped) {
    EXPECT_EQ(urlencode("AZaz09-._~"), "AZaz09-._~");
    // A space becomes %20, not the plus sign of form encoding, and a literal plus becomes %2B, so
    // the two stay distinct after decoding.
    EXPECT_EQ(urlencode("a b+c/\"d\":"), "a%20b%2Bc%2F%22d%22%3A");
    // Escaping goes byte by byte, so the two UTF-8 bytes of one letter give two escapes.
    EXPECT_EQ(urlencode("\xc3\xa9"), "%C3%A9");
    EXPECT_EQ(urlencode(""), "");
}

TEST(MicrosoftSearchSuffix, SearchOrOrderbyWithFilterAndClampedPageSize) {
    // None of the cases sets a limit, so they share the default page size of 20 in this prefix.
    const std::string head =
        "/messages?$top=20&$select=id,subject,from,toRecipients,ccRecipients,receivedDateTime,"
        "sentDateTime,bodyPreview,isRead,hasAttachments";
    struct Case {
        std::string name;
        types::MailSearchQuery query;
        std::string expected;
    };
    // Mixes search text with filter fields: the expected URL has only $search, and neither
    // unread_only and since nor $orderby appear in it.
    types::MailSearchQuery invoice;
    invoice.query = "invoice";
    invoice.from = "ann";
    invoice.unread_only = true;
    invoice.since = "2024-01-01";
    types::MailSearchQuery filtered;
    filtered.query = "";
    filtered.unread_only = true;
    filtered.since = "2024-01-01";
    types::MailSearchQuery all_clauses;
    all_clauses.unread_only = true;
    all_clauses.has_attachments = true;
    all_clauses.since = "2024-01-01";
    // The date is not parsed. Midnight UTC is appended to whatever text is given, so "x" comes out
    // as xT00:00:00Z with its colons escaped.
    all_clauses.before = "x";
    types::MailSearchQuery false_flags;
    // A false flag adds no clause; it does not ask for read messages or for messages without
    // attachments.
    false_flags.unread_only = false;
    false_flags.has_attachments = false;
    types::MailSearchQuery empty_from;
    // For this field presence decides, not content: the bare term "from:" is still enough to
    // choose $search over $orderby.
    empty_from.from = "";
    types::MailSearchQuery quoted;
    quoted.query = "say \"hi\"";
    quoted.to = "bob";
    quoted.subject = "Q1";
    const std::vector<Case> cases = {
        {"nothing", {}, head + "&$orderby=receivedDateTime%20desc"},
        {"search wins", invoice, head + "&$search=%22invoice%20from%3Aann%22"},
        {"filter", filtered,
         head + "&$orderby=receivedDateTime%20desc&$filter=isRead%20eq%20false%20and%20"
                "receivedDateTime%20ge%202024-01-01T00%3A00%3A00Z"},
        {"all clauses", all_clauses,
         head +
             "&$orderby=receivedDateTime%20desc&$filter=isRead%20eq%20false%20and%20"
             "hasAttachments%20eq%20true%20and%20receivedDateTime%20ge%202024-01-01T00%3A00%3A00Z"
             "%20and%20receivedDateTime%20lt%20xT00%3A00%3A00Z"},
        {"false flags", false_flags, head + "&$orderby=receivedDateTime%20desc"},
        {"empty from", empty_from, head + "&$search=%22from%3A%22"},
        {"quotes", quoted, head + "&$search=%22say%20%22hi%22%20to%3Abob%20subject%3AQ1%22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(search_suffix(c.query), c.expected);
    }
    // Only a missing limit means 20. Zero is a real value and is raised to 1, while 250 is lowered
    // to 100.
    const std::vector<std::pair<std::optional<std::uint32_t>, std::uint32_t>> limits = {
        {std::nullopt, 20}, {0, 1}, {1, 1}, {100, 100}, {250, 100}};
    for (const auto& [limit, size] : limits) {
        types::MailSearchQuery query;
        query.limit = limit;
        EXPECT_EQ(page_size(query), size);
    }
}

TEST(MicrosoftToSummary, MapsFieldsAndSkipsRecipientsWithoutAddress) {
    GraphMessage message;
    message.id = "AAMk=";
    message.subject = "Hello";
    message.from = Recipient{Address{"", "ann@x.com"}};
    // The first entry has no address object and is dropped. Bob's entry has one that lacks only
    // the address text, so it is kept with an empty address, and two recipients become one.
    message.to_recipients = {Recipient{}, Recipient{Address{"Bob", std::nullopt}}};
    // Dropping the only entry leaves the list unset, not present and empty.
    message.cc_recipients = {Recipient{}};
    message.received_date_time = "2026-01-05T10:00:00Z";
    message.sent_date_time = "2026-01-05T09:59:00Z";
    message.body_preview = "Hi";
    message.is_read = false;
    message.has_attachments = true;

    const types::MessageSummary summary = to_summary(message);

    EXPECT_EQ(summary.provider, types::Provider::Microsoft);
    EXPECT_EQ(summary.from, (types::EmailAddress{std::nullopt, "ann@x.com"}));
    EXPECT_EQ(summary.to, (std::vector<types::EmailAddress>{{"Bob", ""}}));
    EXPECT_EQ(summary.cc, std::nullopt);
    EXPECT_EQ(summary.subject, "Hello");
    EXPECT_EQ(summary.received_at, "2026-01-05T10:00:00Z");
    EXPECT_EQ(summary.sent_at, "2026-01-05T09:59:00Z");
    EXPECT_EQ(summary.preview, "Hi");
    EXPECT_TRUE(summary.unread);
    EXPECT_TRUE(summary.has_attachments);
    EXPECT_EQ(summary.labels, std::nullopt);
    EXPECT_EQ(summary.important, std::nullopt);
    EXPECT_EQ(summary.folder_name, std::nullopt);
    EXPECT_TRUE(summary.local_message_id.empty());

    const types::MessageSummary bare = to_summary(with_id("id"));
    EXPECT_EQ(bare.from, (types::EmailAddress{std::nullopt, ""}));
    EXPECT_EQ(bare.to, std::nullopt);
    EXPECT_EQ(bare.sent_at, std::nullopt);
    // A message that does not say whether it was read counts as unread.
    EXPECT_TRUE(bare.unread);
}

TEST(MicrosoftToAddress, NameOnlyWhenPresentAndNotEmptyAndNotTrimmed) {
    EXPECT_EQ(to_address(Address{" Ann ", "a@x"}), (types::EmailAddress{" Ann ", "a@x"}));
    EXPECT_EQ(to_address(Address{"", "a@x"}), (types::EmailAddress{std::nullopt, "a@x"}));
    EXPECT_EQ(to_address(Address{}), (types::EmailAddress{std::nullopt, ""}));
}

TEST(MicrosoftHtmlToText, StripsTagsAndCollapsesUnicodeWhiteSpace) {
    // Tags vanish without leaving a space, so words stay apart only where the source has white
    // space between them. Entities are not decoded, the text inside a style element is kept, a
    // stray ">" is dropped, and an unclosed "<" swallows the rest. Runs of white space, including
    // the no-break space and the em space, shrink to one plain space.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<p>Hello&nbsp;<b>World</b></p><br>\n<p> again </p>", "Hello&nbsp;World again"},
        {"", ""},
        {"<div><br/></div>", ""},
        {"a > b", "a b"},
        {"keep <unclosed and the rest", "keep"},
        {"<style>p{}</style>x", "p{}x"},
        {"one\xc2\xa0two\xe2\x80\x83three\r\n\tfour", "one two three four"},
        {"caf\xc3\xa9 <i>&amp;</i>", "caf\xc3\xa9 &amp;"},
    };
    for (const auto& [html, text] : cases) {
        SCOPED_TRACE(html);
        EXPECT_EQ(html_to_text(html), text);
    }
}

TEST(MicrosoftBodyText, PreviewWithoutBodyTextUnchangedAndAnythingElseAsHtml) {
    GraphMessage message = with_id("id");
    message.body_preview = "preview";
    EXPECT_EQ(body_text(message), (std::pair<std::string, bool>{"preview", false}));
    // Only the type "text", in either of the spellings here, passes content through untouched,
    // line ends and trailing spaces included. Even "text/plain" is reduced as HTML.
    const std::vector<std::tuple<std::string, std::string, std::string, bool>> cases = {
        {"Text", "line 1\r\n  line 2 ", "line 1\r\n  line 2 ", false},
        {"TEXT", "<b>x</b>", "<b>x</b>", false},
        {"html", "<p>a</p>  <p>b</p>", "a b", true},
        {"", "<p>a</p>", "a", true},
        {"text/plain", "<p>a</p>", "a", true},
        {"html", "<p></p>", "", true},
    };
    for (const auto& [type, content, text, html] : cases) {
        SCOPED_TRACE(type + ": " + content);
        // The preview set above stays in place, so the "<p></p>" case also shows that a body
        // reduced to nothing is not replaced by the preview.
        message.body = Body{type, content};
        EXPECT_EQ(body_text(message), (std::pair<std::string, bool>{text, html}));
    }
}

TEST(MicrosoftDraftRequest, CompactBodyInRecordOrderWithOnlyNonEmptyRecipientLists) {
    // The initializer's order is to, cc, bcc, subject, body. Empty lists are left out of the JSON,
    // but subject and body are written even when empty.
    EXPECT_EQ(json::write_compact(draft_request({{}, {}, {}, "", ""})),
              R"({"subject":"","body":{"contentType":"Text","content":""}})");
    // A recipient is not split into name and address; the whole text goes into the address member.
    EXPECT_EQ(json::write_compact(draft_request({{"Ann <a@x.com>"}, {}, {}, "S", "B"})),
              R"({"subject":"S","body":{"contentType":"Text","content":"B"},)"
              R"("toRecipients":[{"emailAddress":{"address":"Ann <a@x.com>"}}]})");
    EXPECT_EQ(
        json::write_compact(draft_request({{}, {"c@x"}, {"", "d@x"}, "S", "B"})),
        R"({"subject":"S","body":{"contentType":"Text","content":"B"},)"
        R"("ccRecipients":[{"emailAddress":{"address":"c@x"}}],)"
        R"("bccRecipients":[{"emailAddress":{"address":""}},{"emailAddress":{"address":"d@x"}}]})");
    EXPECT_EQ(json::write_compact(reply_comment("")), R"({"comment":""})");
}

}  // namespace
}  // namespace corvale::microsoft
