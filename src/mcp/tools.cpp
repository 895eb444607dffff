/*
 * Runs a tools/call request: call_tool picks the tool by name, and the tool's function reads its
 * arguments, calls the agent and returns a JSON object that call_tool sends back as text. Optional
 * arguments of a missing or wrong type read as absent through the helpers built on member, while a
 * missing mandatory one throws. Such errors pass through call_tool and handle_method and become
 * JSON-RPC error replies.
 */
#include "mcp/tools.h"

#include <cstdint>

#include "base/error.h"
#include "core/quillmark.h"
#include "types/account.h"
#include "types/message.h"
#include "types/search.h"

namespace corvale::mcp {
namespace {

using json::Value;

// The pointer refers into args and is valid only while args lives unchanged. A value that is not
// an object, such as null or an array, counts as having no members.
const Value* member(const Value& args, std::string_view key) {
    if (!args.is_object()) {
        return nullptr;
    }
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::optional<bool> bool_arg(const Value& args, std::string_view key) {
    const Value* value = member(args, key);
    if (value == nullptr || !value->is_boolean()) {
        return std::nullopt;
    }
    return value->get<bool>();
}

// Only a non-negative integer counts; larger values keep their low 32 bits, as the limit is
// carried as an unsigned 32-bit number.
std::optional<std::uint32_t> limit_arg(const Value& args) {
    // A limit of 4294967297 becomes 1, while -5, 2.5 or "10" leaves the limit unset.
    const Value* value = member(args, "limit");
    return value == nullptr ? std::nullopt : json::low_u32(*value);
}

// Only a missing or non-string id is refused here; an empty string goes on to the agent.
std::string required_message_id(const Value& args) {
    auto id = str_arg(args, "localMessageId");
    if (!id) {
        throw Error("localMessageId is required");
    }
    return *id;
}

Value list_accounts(const Value&, const core::QuillMark& agent) {
    Value accounts = Value::array();
    for (const auto& account : agent.list_accounts()) {
        accounts.push_back(Value(types::to_json(account)));
    }
    return Value{{"accounts", std::move(accounts)}};
}

Value search(const Value& args, const core::QuillMark& agent) {
    // An account given as a number or null also falls back to "all", because str_arg returns none
    // for anything but a string.
    const std::string selector = str_arg(args, "account").value_or("all");
    types::MailSearchQuery query;
    query.query = str_arg(args, "query");
    query.from = str_arg(args, "from");
    query.to = str_arg(args, "to");
    query.subject = str_arg(args, "subject");
    query.since = str_arg(args, "since");
    query.before = str_arg(args, "before");
    query.unread_only = bool_arg(args, "unreadOnly");
    query.has_attachments = bool_arg(args, "hasAttachments");
    query.limit = limit_arg(args);
    return Value(types::to_json(agent.search(selector, query)));
}

Value get_message(const Value& args, const core::QuillMark& agent) {
    const std::string id = required_message_id(args);
    return Value{{"message", Value(types::to_json(agent.get_message(id)))}};
}

Value create_draft(const Value& args, const core::QuillMark& agent) {
    // Checked before the rest is read, so a call without an account fails with this message and
    // not with one from read_draft_input.
    auto account = str_arg(args, "account");
    if (!account) {
        throw Error("account is required");
    }
    types::DraftInput draft;
    // Only reading the arguments is inside the try, so errors from agent.create_draft keep their
    // own text without the "invalid draft input" prefix.
    try {
        draft = types::read_draft_input(args);
    } catch (const std::exception& e) {
        throw Error("invalid draft input: " + error_text(e));
    }
    return Value{{"draft", Value(types::to_json(agent.create_draft(*account, draft)))}};
}

Value create_draft_reply(const Value& args, const core::QuillMark& agent) {
    const std::string id = required_message_id(args);
    // Replying to all needs an explicit JSON true; an absent value, false or the string "true"
    // gives a reply that is not to all.
    const Value* reply_all = member(args, "replyAll");
    const bool all = reply_all != nullptr && reply_all->is_boolean() && reply_all->get<bool>();
    // A missing body becomes an empty string, not an error.
    const std::string body = str_arg(args, "bodyText").value_or("");
    return Value{{"draft", Value(types::to_json(agent.create_draft_reply(id, body, all)))}};
}

struct Tool {
    std::string_view name;
    Value (*run)(const Value& args, const core::QuillMark& agent);
};

// Same names and order as tool_schemas().
constexpr Tool k_tools[] = {
    {"mail_list_accounts", list_accounts},
    {"mail_search", search},
    {"mail_get_message", get_message},
    {"mail_create_draft", create_draft},
    {"mail_create_draft_reply", create_draft_reply},
};

}  // namespace

std::optional<std::string> str_arg(const Value& args, std::string_view key) {
    const Value* value = member(args, key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

Value call_tool(const Value* params, const core::QuillMark& agent) {
    if (params == nullptr) {
        throw Error("missing params");
    }
    // A missing or non-string name becomes "", which matches no entry and ends in the "unknown
    // tool: " error below.
    const Value* name_value = member(*params, "name");
    const std::string name =
        name_value != nullptr && name_value->is_string() ? name_value->get<std::string>() : "";
    const Value* arguments = member(*params, "arguments");
    // The empty object stands in only when the key is absent; an explicit null is kept, and member
    // then finds nothing in it.
    const Value args = arguments != nullptr ? *arguments : Value::object();

    for (const Tool& tool : k_tools) {
        if (tool.name == name) {
            Value text_item = Value::object();
            // The tool's object is written out as indented JSON inside a string, so the client has
            // to parse the text member a second time to get the data.
            text_item["text"] = json::write_pretty(tool.run(args, agent));
            text_item["type"] = "text";
            return Value{{"content", Value::array({std::move(text_item)})}};
        }
    }
    throw Error("unknown tool: " + name);
}

}  // namespace corvale::mcp
