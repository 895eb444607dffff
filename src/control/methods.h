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

// True for a method whose reply lists stored records, so its length grows with the store; false
// for every other name. Any thread.
bool answers_with_a_list(const std::string& method);

}  // namespace corvale::control
