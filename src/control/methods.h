#pragma once

#include <string>

#include "json/json.h"

namespace corvale::core {
class QuillMark;
}

namespace corvale::control {

// Answers one control method with its params (null pointer when absent); throws the method's
// parameter errors, the facade's errors, or "unknown control method: {}". Any thread.
json::Value handle_method(const std::string& method, const json::Value* params,
                          const core::QuillMark& agent);

}  // namespace corvale::control
