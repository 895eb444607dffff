/*
 * Holds expected server output as constants shared by the session and schema tests, so both check
 * against the same bytes. Each constant is only the inner value; the tests add the id and the
 * envelope around it. Object keys are in alphabetical order and there is no optional white space,
 * so any edit has to keep both.
 */
#pragma once

// What the MCP server writes on the wire, byte for byte, where the bytes are fixed.
namespace corvale::mcp::wire {

// The version is the same whatever the client asks for: the session test sends 2024-11-05 and
// expects this text.
inline constexpr const char* k_initialize_result =
    R"({"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"corvale","version":"0.0.1"}})";

// Adjacent literals join into one JSON array, in listing order. The three hex bytes are a UTF-8
// dash, set in an ordinary literal because raw strings would keep the escapes as text. Backslashes
// before inner quotes, as in `\"all\"`, belong to the JSON.
inline constexpr const char* k_tools =
    R"([{"description":"List connected email accounts and their permissions.","inputSchema":{"properties":{},"type":"object"},"name":"mail_list_accounts"},)"
    R"({"description":"Search messages across one or all connected accounts. Prefer the structured fields (from, to, subject, since, before) over provider-specific operators in `query` )"
    "\xE2\x80\x94"
    R"( they translate consistently across Gmail and Outlook.","inputSchema":{"properties":{"account":{"description":"Account alias or \"all\".","type":"string"},"before":{"description":"ISO date (YYYY-MM-DD) upper bound.","type":"string"},"from":{"description":"Sender to match.","type":"string"},"hasAttachments":{"type":"boolean"},"limit":{"maximum":100,"minimum":1,"type":"integer"},"query":{"description":"Free-text search.","type":"string"},"since":{"description":"ISO date (YYYY-MM-DD) lower bound.","type":"string"},"subject":{"type":"string"},"to":{"description":"Recipient to match.","type":"string"},"unreadOnly":{"type":"boolean"}},"type":"object"},"name":"mail_search"},)"
    R"({"description":"Read a specific message by its localMessageId.","inputSchema":{"properties":{"includeAttachments":{"type":"boolean"},"includeHtml":{"type":"boolean"},"localMessageId":{"type":"string"}},"required":["localMessageId"],"type":"object"},"name":"mail_get_message"},)"
    R"({"description":"Create a new draft (the user reviews and sends it themselves).","inputSchema":{"properties":{"account":{"description":"Account alias.","type":"string"},"bcc":{"items":{"type":"string"},"type":"array"},"bodyText":{"type":"string"},"cc":{"items":{"type":"string"},"type":"array"},"subject":{"type":"string"},"to":{"items":{"type":"string"},"type":"array"}},"required":["account"],"type":"object"},"name":"mail_create_draft"},)"
    R"({"description":"Create a draft reply to a message (the user reviews and sends it).","inputSchema":{"properties":{"bodyText":{"type":"string"},"localMessageId":{"type":"string"},"replyAll":{"type":"boolean"}},"required":["localMessageId","bodyText"],"type":"object"},"name":"mail_create_draft_reply"}])";

}  // namespace corvale::mcp::wire
