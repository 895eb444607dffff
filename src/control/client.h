#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvale::control {

// Sends one request {"id":1,"jsonrpc":"2.0","method":...,"params":...} to the daemon at path and
// returns the reply line with trailing white space removed. params is JSON text (an empty object
// when absent). Throws "connecting to {} — is `corvale serve` running?" around the cause,
// "--params must be valid JSON" around the parser's message (checked only once connected), "the
// control daemon closed the connection before its reply was complete" when the connection ends
// before the reply's line feed, or the read or write error. Any thread.
std::string call(const std::filesystem::path& path, const std::string& method,
                 const std::optional<std::string>& params);

}  // namespace corvale::control
