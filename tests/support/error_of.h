#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace corvale::testing {

// The text of the Error the action throws, with its context, or "no error".
inline std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.text();
    }
    return "no error";
}

}  // namespace corvale::testing
