/*
 * Answers MCP requests by looking the method name up in one table and running the function found
 * there. serve hands handle_method to json::serve_lines, which wraps the returned value as the
 * reply's result and turns a thrown exception into an error reply. No state is kept between
 * requests, so no order of calls, such as initialize first, is enforced.
 */
#include "mcp/server.h"

#include <unistd.h>
#include <string_view>

#include "base/error.h"
#include "mcp/tool_schemas.h"
#include "mcp/tools.h"

namespace corvale::mcp {
namespace {

using json::Value;

Value initialize(const Value*, const core::QuillMark&) {
    Value result = Value::object();
    result["capabilities"] = Value{{"tools", Value::object()}};
    result["protocolVersion"] = "2025-06-18";
    result["serverInfo"] = Value{{"name", "corvale"}, {"version", CORVALE_VERSION}};
    return result;
}

Value ping(const Value*, const core::QuillMark&) {
    return Value::object();
}

Value list_tools(const Value*, const core::QuillMark&) {
    return Value{{"tools", tool_schemas()}};
}

struct Method {
    std::string_view name;
    Value (*run)(const Value* params, const core::QuillMark& agent);
};

constexpr Method k_methods[] = {
    {"initialize", initialize},
    {"ping", ping},
    {"tools/list", list_tools},
    {"tools/call", call_tool},
};

}  // namespace

// The match is exact. For an unknown name the throw becomes a reply with code -32000 if the
// request has an id; without one, serve_lines sends nothing.
Value handle_method(const std::string& method, const Value* params, const core::QuillMark& agent) {
    for (const Method& entry : k_methods) {
        if (entry.name == method) {
            return entry.run(params, agent);
        }
    }
    throw Error("method not found: " + method);
}

void serve(json::ByteSource& input, json::ByteSink& output, const core::QuillMark& agent) {
    // The lambda may hold agent by reference because serve_lines makes its last handler call
    // before it returns.
    json::serve_lines(
        input, output,
        [&agent](const std::string& method, const Value* params) {
            return handle_method(method, params, agent);
        },
        true);
}

void run_stdio(const core::QuillMark& agent) {
    json::FdSource input(STDIN_FILENO);
    json::FdSink output(STDOUT_FILENO);
    serve(input, output, agent);
}

}  // namespace corvale::mcp
