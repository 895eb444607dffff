#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace corvale::core {
class QuillMark;
}

namespace corvale::mcp {

// Runs one "tools/call" with the request's params (null pointer when absent) and returns the
// tool result {"content":[{"text":...,"type":"text"}]}; throws "missing params",
// "unknown tool: {}", the tool's own argument errors and the facade's errors. Caller's thread.
json::Value call_tool(const json::Value* params, const core::QuillMark& agent);

// Returns the member key of args when it is a JSON string (empty included), else none; never
// throws.
std::optional<std::string> str_arg(const json::Value& args, std::string_view key);

}  // namespace corvale::mcp
