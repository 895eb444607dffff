/*
 * Builds the tools/list answer: a JSON array with one entry per tool, each holding a name, a
 * description and an input schema. Small helpers make the property schemas, tool_schemas groups
 * them per tool, and tool wraps each group into an entry. The tool names must match k_tools in
 * tools.cpp, since call_tool finds the function to run by that name.
 */
#include "mcp/tool_schemas.h"

#include <string>

namespace corvale::mcp {
namespace {

using json::Value;

// The outer braces hold one pair whose first element is a string, which nlohmann::json reads as
// key and value, so typed("string") gives {"type":"string"}.
Value typed(const char* type) {
    return Value{{"type", type}};
}

Value described(const char* type, const char* description) {
    return Value{{"description", description}, {"type", type}};
}

Value string_list() {
    return Value{{"items", typed("string")}, {"type", "array"}};
}

// A null required leaves that key out of the schema, so no argument is declared mandatory; an
// array is stored as given.
Value tool(const char* name, const char* description, Value properties, Value required = nullptr) {
    Value schema = Value::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    if (!required.is_null()) {
        schema["required"] = std::move(required);
    }
    Value entry = Value::object();
    entry["name"] = name;
    entry["description"] = description;
    entry["inputSchema"] = std::move(schema);
    return entry;
}

}  // namespace

Value tool_schemas() {
    // The search function in tools.cpp reads these keys by the same spelling, and a name changed
    // on one side only would read as absent there. None is required, since a missing account means
    // "all".
    Value search_properties = Value::object();
    search_properties["account"] = described("string", "Account alias or \"all\".");
    search_properties["query"] = described("string", "Free-text search.");
    search_properties["from"] = described("string", "Sender to match.");
    search_properties["to"] = described("string", "Recipient to match.");
    search_properties["subject"] = typed("string");
    search_properties["since"] = described("string", "ISO date (YYYY-MM-DD) lower bound.");
    search_properties["before"] = described("string", "ISO date (YYYY-MM-DD) upper bound.");
    search_properties["unreadOnly"] = typed("boolean");
    search_properties["hasAttachments"] = typed("boolean");
    // The range is told to the client here; limit_arg converts the number without applying it, so
    // 500 is passed on as 500.
    search_properties["limit"] = Value{{"type", "integer"}, {"minimum", 1}, {"maximum", 100}};

    Value get_properties = Value::object();
    get_properties["localMessageId"] = typed("string");
    get_properties["includeHtml"] = typed("boolean");
    get_properties["includeAttachments"] = typed("boolean");

    Value draft_properties = Value::object();
    draft_properties["account"] = described("string", "Account alias.");
    draft_properties["to"] = string_list();
    draft_properties["cc"] = string_list();
    draft_properties["bcc"] = string_list();
    draft_properties["subject"] = typed("string");
    draft_properties["bodyText"] = typed("string");

    Value reply_properties = Value::object();
    reply_properties["localMessageId"] = typed("string");
    reply_properties["replyAll"] = typed("boolean");
    reply_properties["bodyText"] = typed("string");

    // The array keeps its push order, which makes this the listing order, while the members of
    // each object come out in ascending byte order however they were assigned.
    Value tools = Value::array();
    tools.push_back(tool("mail_list_accounts",
                         "List connected email accounts and their permissions.", Value::object()));
    tools.push_back(
        tool("mail_search",
             "Search messages across one or all connected accounts. Prefer the "
             "structured fields (from, to, subject, since, before) over "
             "provider-specific operators in `query` \u2014 they translate consistently "
             "across Gmail and Outlook.",
             std::move(search_properties)));
    tools.push_back(tool("mail_get_message", "Read a specific message by its localMessageId.",
                         std::move(get_properties), Value::array({"localMessageId"})));
    tools.push_back(tool("mail_create_draft",
                         "Create a new draft (the user reviews and sends it themselves).",
                         std::move(draft_properties), Value::array({"account"})));
    tools.push_back(tool("mail_create_draft_reply",
                         "Create a draft reply to a message (the user reviews and sends it).",
                         std::move(reply_properties),
                         Value::array({"localMessageId", "bodyText"})));
    return tools;
}

}  // namespace corvale::mcp
