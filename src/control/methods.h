#pragma once

#include <string>

#include "json/json.h"
#include "json/rpc_lines.h"

namespace corvale::core {
class QuillMark;
}

namespace corvale::control {

// Answers one control method with its params (null pointer when absent): "audit.list" in pieces
// read from the store as they are asked for (a later piece throws store errors), every other
// method with its value. Throws the method's parameter errors, the facade's errors, or "unknown
// control method: {}". Any thread; the pieces on one thread at a time while agent lives.
json::Result handle_method(const std::string& method, const json::Value* params,
                           const core::QuillMark& agent);

// True for a method whose reply lists stored records, so its length grows with the store; false
// for every other name. Any thread.
bool answers_with_a_list(const std::string& method);

}  // namespace corvale::control
