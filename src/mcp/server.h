#pragma once

#include <string>

#include "json/json.h"
#include "json/rpc_lines.h"

namespace corvale::core {
class QuillMark;
}

namespace corvale::mcp {

// Answers one MCP method (initialize, ping, tools/list, tools/call); throws
// "method not found: {}" for any other name and the tool's errors for tools/call. Caller's thread.
json::Value handle_method(const std::string& method, const json::Value* params,
                          const core::QuillMark& agent);

// Serves MCP, one JSON-RPC message per line, until the input ends; throws Error when reading
// the input or writing the output fails. Caller's thread.
void serve(json::ByteSource& input, json::ByteSink& output, const core::QuillMark& agent);

// Serves MCP on standard input and standard output, writing nothing but replies; throws as serve.
void run_stdio(const core::QuillMark& agent);

}  // namespace corvale::mcp
