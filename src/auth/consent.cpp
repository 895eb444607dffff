/*
 * Holds the browser step both provider sign-ins share: it shows the consent URL, starts the
 * browser and waits for the redirect to bring a code. The listener must already be bound, because
 * the URL passed in carries its port.
 */
#include "auth/consent.h"

#include <iostream>

#include "base/error.h"

namespace corvale::auth {

std::string join_query(const std::vector<std::pair<std::string_view, std::string>>& pairs) {
    std::string query;
    for (const auto& [key, value] : pairs) {
        if (!query.empty()) {
            query += '&';
        }
        query.append(key);
        query += '=';
        query += value;
    }
    return query;
}

std::string obtain_code(const LoopbackListener& listener, std::string_view provider_name,
                        const std::string& consent_url, const std::string& state,
                        const platform::ProcessRunner& runner, const WaitEnder* ender) {
    std::cerr << "Opening your browser to sign in to " << provider_name << "...\n"
              << "If it doesn't open, paste this URL:\n"
              << consent_url << "\n\n";
    std::cerr.flush();
    try {
        runner.start("xdg-open", {consent_url});
    } catch (const std::exception&) {
        // The URL printed above is the way in when no browser can be started.
    }
    const Redirect redirect = wait_for_redirect(listener, ender);
    // Checked before the code is released, so a redirect from another sign-in is never exchanged.
    // A redirect without a state arrives as empty text and fails too.
    if (redirect.state != state) {
        throw Error("OAuth state mismatch \u2014 aborting");
    }
    return redirect.code;
}

}  // namespace corvale::auth
