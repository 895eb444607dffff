/*
 * Checks both directions of the Gmail conversion on values built in memory, with no network
 * involved. Incoming messages go through to_summary and collect_parts, which turn headers and a
 * tree of MIME parts into a summary, a body text and an attachment list. Outgoing data goes
 * through search_expression, build_mime and the reply helpers, whose results are compared as exact
 * strings, so spacing, order and line ends all count.
 */
#include "providers/gmail_message.h"

#include <gtest/gtest.h>

#include "net/base64url.h"
#include "net/http_client.h"

namespace corvale::gmail {
namespace {

// The data has to be base64url already, as the code under test decodes it. The file name stays
// empty, which keeps the part out of the attachment list.
Part text_part(std::string mime, std::string data) {
    Part part;
    part.mime_type = std::move(mime);
    part.body.data = std::move(data);
    return part;
}

// Only the size is set and the body data is left alone: an attachment is listed by its name, size
// and type.
Part file_part(std::string name, std::uint64_t size, std::string mime) {
    Part part;
    part.mime_type = std::move(mime);
    part.filename = std::move(name);
    part.body.size = size;
    return part;
}

GmailMessage with_headers(std::vector<Header> headers) {
    GmailMessage message;
    // The payload is optional, so it has to be created before its headers can be set.
    message.payload.emplace();
    message.payload->headers = std::move(headers);
    return message;
}

TEST(GmailToSummary, TakesFirstHeaderIgnoringCaseAndLeavesProviderOnlyFieldsAbsent) {
    // "DATE" and "Date" are the same header, and the first one supplies received_at. The sender's
    // quotes are removed from the name, while the spaces around the subject are kept.
    GmailMessage message = with_headers({{"DATE", "Mon, 5 Jan 2026 10:00:00 +0100"},
                                         {"from", "\"Ann Lee\" <ann@example.com>"},
                                         {"Date", "second"},
                                         {"Subject", "  Hi  "}});
    message.snippet = "preview";
    message.label_ids = {"INBOX", "UNREAD"};

    const types::MessageSummary summary = to_summary(message);

    EXPECT_EQ(summary.provider, types::Provider::Gmail);
    EXPECT_EQ(summary.from, (types::EmailAddress{"Ann Lee", "ann@example.com"}));
    EXPECT_EQ(summary.subject, "  Hi  ");
    EXPECT_EQ(summary.received_at, "Mon, 5 Jan 2026 10:00:00 +0100");
    EXPECT_EQ(summary.preview, "preview");
    EXPECT_TRUE(summary.unread);
    EXPECT_EQ(summary.labels, (std::vector<std::string>{"INBOX", "UNREAD"}));
    EXPECT_FALSE(summary.has_attachments);
    EXPECT_EQ(summary.to, std::nullopt);
    EXPECT_EQ(summary.cc, std::nullopt);
    EXPECT_EQ(summary.sent_at, std::nullopt);
    EXPECT_EQ(summary.important, std::nullopt);
    EXPECT_EQ(summary.folder_name, std::nullopt);
    EXPECT_EQ(summary.local_thread_id, std::nullopt);
    EXPECT_TRUE(summary.local_message_id.empty());
    EXPECT_TRUE(summary.account_id.empty());
}

TEST(GmailToSummary, MessageWithoutPayloadOrLabelsGivesEmptyTexts) {
    GmailMessage message;
    message.label_ids = {"unread"};  // lower case does not count

    const types::MessageSummary summary = to_summary(message);

    // Without a From header the name is absent but the address is an empty text.
    EXPECT_EQ(summary.from, (types::EmailAddress{std::nullopt, ""}));
    EXPECT_EQ(summary.subject, "");
    EXPECT_EQ(summary.received_at, "");
    EXPECT_FALSE(summary.unread);
    EXPECT_FALSE(summary.has_attachments);

    // No labels at all gives an absent list, unlike the message above with its one label.
    EXPECT_EQ(to_summary(GmailMessage{}).labels, std::nullopt);
}

TEST(GmailToSummary, AttachmentAtAnyDepthSetsHasAttachments) {
    GmailMessage message;
    message.payload.emplace();
    message.payload->parts.emplace_back();
    // The file sits two levels below the payload, so a look at the direct children alone would
    // miss it.
    message.payload->parts[0].parts.push_back(file_part("a.pdf", 3, "application/pdf"));

    EXPECT_TRUE(to_summary(message).has_attachments);
}

TEST(GmailCollectParts, FirstDecodableNonEmptyTextPlainWinsAndAttachmentsComeInWalkOrder) {
    Part root;
    root.mime_type = "multipart/mixed";
    // The root has a file name itself, so it counts as an attachment and comes first: a part is
    // visited before its children.
    root.filename = "root.eml";
    Part alternative;
    alternative.mime_type = "multipart/alternative";
    alternative.parts.push_back(text_part("text/plain", ""));          // empty text
    alternative.parts.push_back(text_part("text/plain", "SGVsbG8"));   // unpadded
    alternative.parts.push_back(text_part("TEXT/PLAIN", "SGVsbG8="));  // wrong case
    // This part supplies the body. The ones before it are passed over for being empty, unpadded or
    // of a type in the wrong case, and "later" is neither appended nor preferred.
    alternative.parts.push_back(text_part("text/plain", net::encode_base64url("Hi \xff!", true)));
    alternative.parts.push_back(text_part("text/plain", net::encode_base64url("later", true)));
    alternative.parts.push_back(text_part("text/html", net::encode_base64url("<b>x</b>", true)));
    root.parts.push_back(alternative);
    // A text part with a file name is listed as an attachment; its text does not replace the body
    // found before it.
    Part named_text = text_part("text/plain", net::encode_base64url("notes", true));
    named_text.filename = "notes.txt";
    named_text.body.size = 5;
    root.parts.push_back(named_text);
    root.parts.push_back(file_part("b.png", 0, "image/png"));

    std::string body;
    std::vector<types::AttachmentSummary> attachments;
    collect_parts(root, body, attachments);

    // The byte FF is not valid UTF-8 and comes out as U+FFFD, whose encoding is EF BF BD; it does
    // not make the part undecodable.
    EXPECT_EQ(body, "Hi \xef\xbf\xbd!");
    const std::vector<types::AttachmentSummary> expected = {
        {"", "root.eml", 0, "multipart/mixed"},
        {"", "notes.txt", 5, "text/plain"},
        {"", "b.png", 0, "image/png"},
    };
    EXPECT_EQ(attachments, expected);
    EXPECT_TRUE(contains_mime(root, "text/html"));
    // The type is compared with case, and the next check shows that the root's own type is looked
    // at too.
    EXPECT_FALSE(contains_mime(root, "TEXT/HTML"));
    EXPECT_TRUE(contains_mime(root, "multipart/mixed"));
}

TEST(GmailCollectParts, NonBase64BodyDataIsPassedOver) {
    Part root;
    // Decoding is strict: the space and the exclamation mark spoil the first part, and the line
    // break at the end spoils the second. Neither raises an error, and the body stays empty.
    root.parts.push_back(text_part("text/plain", "not base64!"));
    root.parts.push_back(text_part("text/plain", "SGk=\r\n"));
    std::string body;
    std::vector<types::AttachmentSummary> attachments;

    collect_parts(root, body, attachments);

    EXPECT_EQ(body, "");
    EXPECT_TRUE(attachments.empty());
}

TEST(GmailCollectParts, TreeTenThousandLevelsDeepIsWalkedWithoutRecursion) {
    Part root;
    Part* node = &root;
    // Builds 10000 nested containers. emplace_back returns the new child, which becomes the node
    // to fill next; each node gets a single child, so no later growth of a vector can move a node
    // that is still pointed to.
    for (int depth = 0; depth < 10000; ++depth) {
        node->mime_type = "multipart/mixed";
        node = &node->parts.emplace_back();
    }
    *node = text_part("text/plain", net::encode_base64url("deep", true));
    // The name makes the leaf an attachment as well, so the same part is expected both as the body
    // and in the list.
    node->filename = "deep.txt";
    std::string body;
    std::vector<types::AttachmentSummary> attachments;

    collect_parts(root, body, attachments);

    EXPECT_EQ(body, "deep");
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_TRUE(contains_mime(root, "text/plain"));
    EXPECT_FALSE(contains_mime(root, "text/html"));
    // Tear the chain down bottom-up so the test itself does not recurse 10000 levels.
    while (!root.parts.empty()) {
        // The child is moved out to a local first, because assigning to root replaces the vector
        // that holds it. Each round removes one level, and the destructor of root is left with
        // nothing nested.
        Part child = std::move(root.parts.front());
        root = std::move(child);
    }
}

TEST(GmailSearchExpression, TermsInOrderWithEncodingAndClampedLimit) {
    // The encoded form is kept beside the plain one so that the query can be checked both as Gmail
    // reads it and as it stands in a URL.
    struct Case {
        types::MailSearchQuery query;
        std::string expression;
        std::string encoded;
        std::uint32_t limit;
    };
    types::MailSearchQuery everything;
    everything.query = "budget \"Q1\"";
    everything.from = "Ann Lee";
    // An empty recipient still gives the bare term "to:", whereas an empty free text, as in
    // empty_text below, adds nothing.
    everything.to = "";
    everything.subject = "a/b";
    everything.since = "2026-01-05";
    // Only the dashes are turned into slashes; no zeros are added, so this becomes "2026/2/1".
    everything.before = "2026-2-1";
    everything.unread_only = true;
    everything.has_attachments = true;
    // Limits are clamped to the range 1 to 100: 250 gives 100 here and 0 gives 1 below. Queries
    // that set no limit get 20.
    everything.limit = 250;
    types::MailSearchQuery since_unread;
    since_unread.since = "2026-01-05";
    since_unread.unread_only = true;
    // An explicit false adds no term, just like an absent value; it does not search for messages
    // without attachments.
    since_unread.has_attachments = false;
    since_unread.limit = 0;
    types::MailSearchQuery blank_text;
    // Blank text is not trimmed: the two spaces are the whole expression and are encoded as
    // "%20%20".
    blank_text.query = "  ";
    blank_text.limit = 100;
    types::MailSearchQuery empty_text;
    empty_text.query = "";
    empty_text.unread_only = false;
    types::MailSearchQuery accents;
    // The two bytes of the accented letter are escaped one by one as "%C3%A9", while the tilde
    // passes through unescaped.
    accents.query = "caf\xc3\xa9~";
    const std::vector<Case> cases = {
        {{}, "", "", 20},
        {everything,
         "budget \"Q1\" from:Ann Lee to: subject:a/b after:2026/01/05 before:2026/2/1 is:unread "
         "has:attachment",
         "budget%20%22Q1%22%20from%3AAnn%20Lee%20to%3A%20subject%3Aa%2Fb%20after%3A2026%2F01%2F05"
         "%20before%3A2026%2F2%2F1%20is%3Aunread%20has%3Aattachment",
         100},
        {since_unread, "after:2026/01/05 is:unread", "after%3A2026%2F01%2F05%20is%3Aunread", 1},
        {blank_text, "  ", "%20%20", 100},
        {empty_text, "", "", 20},
        {accents, "caf\xc3\xa9~", "caf%C3%A9~", 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(search_expression(c.query), c.expression);
        EXPECT_EQ(net::percent_encode(search_expression(c.query)), c.encoded);
        EXPECT_EQ(result_limit(c.query), c.limit);
    }
}

TEST(GmailBuildMime, HeaderLinesInOrderWithCrLfAndBodyUnchanged) {
    // Recipients of one kind share a line, joined by a comma and a space, and the extra headers
    // come between Subject and MIME-Version. Header lines end in CR LF, but the lone line feed in
    // the body is not converted.
    EXPECT_EQ(build_mime({"a@x.com", "b@y.com"}, {"c@z.com"}, {"d@w.com"}, "Hi", "line1\nline2",
                         {{"In-Reply-To", "<m@x>"}, {"References", "<m@x>"}}),
              "To: a@x.com, b@y.com\r\n"
              "Cc: c@z.com\r\n"
              "Bcc: d@w.com\r\n"
              "Subject: Hi\r\n"
              "In-Reply-To: <m@x>\r\n"
              "References: <m@x>\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
              "\r\n"
              "line1\nline2");
    // Empty recipient lists leave their header out, while Subject is written even when it is
    // empty.
    EXPECT_EQ(
        build_mime({}, {}, {}, "", "", {}),
        "Subject: \r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=\"UTF-8\"\r\n\r\n");
}

TEST(GmailBuildMime, LineBreaksInHeaderValuesCannotInjectHeaders) {
    // CR and LF are replaced one for one, so "\r\n" turns into two spaces and a lone "\n" into
    // one. The text after a break thus stays part of the same header value. The body follows the
    // blank line, where a line such as "Bcc:" is no longer a header, so it is left as it is.
    const std::string mime =
        build_mime({"a@x.com\r\nBcc: spy@evil.com"}, {"c@z.com\n"}, {}, "Hi\rthere\nBcc: x@y",
                   "body\r\nBcc: stays in body", {{"In-Reply-To", "<m@x>\r\nX-Evil: 1"}});

    EXPECT_EQ(mime,
              "To: a@x.com  Bcc: spy@evil.com\r\n"
              "Cc: c@z.com \r\n"
              "Subject: Hi there Bcc: x@y\r\n"
              "In-Reply-To: <m@x>  X-Evil: 1\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
              "\r\n"
              "body\r\nBcc: stays in body");
}

TEST(GmailBuildMime, ControlCharactersInHeaderValuesBecomeSpacesButTabStays) {
    for (int code = 0; code < 0x80; ++code) {
        const char c = static_cast<char>(code);
        // The tab, code 9, is the one character below 0x20 that is kept; DEL, 0x7F, is replaced
        // although it lies above the printable range.
        const bool control = (code < 0x20 && c != '\t') || code == 0x7F;
        SCOPED_TRACE(code);
        // Starting from a std::string matters for code 0: the NUL is appended as a character and
        // gives a text of three bytes.
        const std::string value = std::string("a") + c + "b";
        const std::string shown = control ? "a b" : value;

        // One value serves as recipient, subject, body, header name and header value, so a single
        // comparison covers each place. The body must keep the character that the headers replace.
        const std::string mime = build_mime({value}, {}, {}, value, value, {{"X-" + value, value}});

        EXPECT_EQ(mime, "To: " + shown + "\r\nSubject: " + shown + "\r\nX-" + shown + ": " + shown +
                            "\r\nMIME-Version: 1.0\r\n"
                            "Content-Type: text/plain; charset=\"UTF-8\"\r\n\r\n" +
                            value);
    }
    // Bytes of multi-byte characters are never taken for controls.
    EXPECT_EQ(build_mime({}, {}, {}, "\xC2\x85 \xE2\x80\xA8 \xF0\x9F\x93\xA7", "", {}),
              "Subject: \xC2\x85 \xE2\x80\xA8 \xF0\x9F\x93\xA7\r\nMIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=\"UTF-8\"\r\n\r\n");
}

TEST(GmailReplySubject, PrefixUnlessAlreadyAReply) {
    // Only "re:" at the very start counts, in upper or lower case and with or without a space
    // after it. A leading space hides it, so " Re: Lunch" gets a second prefix.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Lunch", "Re: Lunch"},           {"RE: Lunch", "RE: Lunch"},       {"re:x", "re:x"},
        {"Fwd: Lunch", "Re: Fwd: Lunch"}, {" Re: Lunch", "Re:  Re: Lunch"}, {"", "Re: "},
    };
    for (const auto& [subject, expected] : cases) {
        SCOPED_TRACE(subject);
        EXPECT_EQ(reply_subject(subject), expected);
    }
}

TEST(GmailReplyAllCc, SplitsTrimsAndLeavesOutOwnAddressAndSender) {
    struct Case {
        std::string own, from, to, cc;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"me@x.com", "Ann <ann@x.com>", "Me Myself <ME@X.com>, bob@x.com", "", {"bob@x.com"}},
        {"me@x.com",
         "ann@x.com",
         "bob@x.com",
         "carl@x.com, bob@x.com",
         {"bob@x.com", "carl@x.com", "bob@x.com"}},
        {"me@x.com", "Ann <ann@x.com>", "ANN <ANN@X.COM>, dan@x.com", "", {"dan@x.com"}},
        {"me@x.com", "a@x.com", "\"Lee, Ann\" <al@x.com>", "", {"\"Lee", "Ann\" <al@x.com>"}},
        {"me@x.com", "a@x.com", " , ,  eve@x.com ,", "  ", {"eve@x.com"}},
        {"me@x.com", "a@x.com", "time@x.com", "", {}},   // contains the own address
        {"", "a@x.com", "bob@x.com", "carl@x.com", {}},  // an empty own address matches all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to + " | " + c.cc);
        EXPECT_EQ(reply_all_cc(c.own, c.from, c.to, c.cc), c.expected);
    }
}

// The account's own address is found whatever the letter case of any script, not of ASCII alone.
TEST(GmailReplyAllCc, LeavesOutTheOwnAddressWhenItIsNotAscii) {
    struct Case {
        std::string own, to, cc;
        std::vector<std::string> expected;
    };
    // Letters are matched one to one across their case forms, in the local part and in the domain.
    // That covers the three forms of the "ǆ" letter and the capital "ẞ", which pairs with "ß".
    // Accents still count: "ÅNN" is not "änn".
    const std::vector<Case> cases = {
        {"ÄNN@example.com", "änn@example.com, bob@example.com", "", {"bob@example.com"}},
        {"änn@example.com", "Änn Lee <ÄNN@EXAMPLE.COM>", "bob@example.com", {"bob@example.com"}},
        {"ΣΟΦΙΑ@example.gr", "σοφια@example.gr", "Σοφία <σοφια@example.gr>", {}},
        // Final and medial sigma fold alike.
        {"ΑΣ@example.gr", "ας@example.gr", "", {}},
        {"ЖЕНЯ@пример.рф", "bob@example.com", "Женя <женя@ПРИМЕР.РФ>", {"bob@example.com"}},
        {"ǅemal@example.com", "ǆemal@example.com, Ǆemal@example.com", "", {}},
        {"straße@example.de", "STRAẞE@example.de", "Straße <STRAßE@EXAMPLE.DE>", {}},
        // Other letters stay other letters, and the pieces kept keep their own case.
        {"änn@example.com",
         "Ann@example.com, ÅNN@example.com",
         "",
         {"Ann@example.com", "ÅNN@example.com"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.own + " | " + c.to + " | " + c.cc);
        // The sender is an address that appears in none of the lists, so whatever is missing from
        // the result was removed for matching the own address.
        EXPECT_EQ(reply_all_cc(c.own, "sender@example.com", c.to, c.cc), c.expected);
    }
}

// "ß" and "ss" are different letters in an address, as are "İ" and "i": another person's address
// that differs from the own one only by them is another mailbox and stays in Cc.
TEST(GmailReplyAllCc, KeepsAnAddressThatOnlyFullCaseFoldingWouldMatch) {
    struct Case {
        std::string own, to, cc;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"strasse@example.de", "straße@example.de", "", {"straße@example.de"}},
        {"straße@example.de", "STRASSE@example.de", "", {"STRASSE@example.de"}},
        {"ROSS@example.de", "Roß <roß@example.de>, ross@example.de", "", {"Roß <roß@example.de>"}},
        {"ida@example.com.tr", "", "İda <İDA@example.com.tr>", {"İda <İDA@example.com.tr>"}},
        {"office@example.com", "oﬃce@example.com", "OFFICE@EXAMPLE.COM", {"oﬃce@example.com"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.own + " | " + c.to + " | " + c.cc);
        EXPECT_EQ(reply_all_cc(c.own, "sender@example.com", c.to, c.cc), c.expected);
    }
}

}  // namespace
}  // namespace corvale::gmail
