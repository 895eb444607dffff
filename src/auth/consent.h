#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/redirect_listener.h"
#include "platform/process_runner.h"

namespace corvale::auth {

// Query pairs written as they are, "k1=v1&k2=v2"; values must be encoded already.
std::string join_query(const std::vector<std::pair<std::string_view, std::string>>& pairs);

// Prints the sign-in prompt and the consent URL to standard error, opens the URL with xdg-open
// (a failure to start it is ignored: the URL is printed), waits for the redirect and checks its
// state; returns the code; throws the wait's errors (k_sign_in_ended once the ender, when given,
// ends it) or "OAuth state mismatch — aborting"; blocks; any thread.
std::string obtain_code(const LoopbackListener& listener, std::string_view provider_name,
                        const std::string& consent_url, const std::string& state,
                        const platform::ProcessRunner& runner = platform::system_process_runner(),
                        const WaitEnder* ender = nullptr);

}  // namespace corvale::auth
