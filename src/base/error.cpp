/*
 * Turns exceptions into text. error_chain follows the causes attached with std::throw_with_nested
 * inward and reads each through error_text.
 */
#include "base/error.h"

#include <cstring>

namespace corvale {
namespace {

void collect(const std::exception& e, std::vector<std::string>& out) {
    out.push_back(error_text(e));
    try {
        // Does nothing when e holds no cause, which ends the recursion; otherwise it throws the
        // cause, and the handler below collects that one in turn.
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        collect(inner, out);
    } catch (...) {
        // A cause that is not an exception carries no text worth reporting.
    }
}

}  // namespace

std::string error_text(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) {
        return error->text();
    }
    return e.what();
}

Error os_error(int code) {
    return Error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

std::vector<std::string> error_chain(const std::exception& e) {
    std::vector<std::string> chain;
    collect(e, chain);
    return chain;
}

}  // namespace corvale
