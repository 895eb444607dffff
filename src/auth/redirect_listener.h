#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace corvale::auth {

// A TCP listener on 127.0.0.1 at a port the system picked; closed on destruction.
class LoopbackListener {
  public:
    // Binds and listens; throws Error with the system's text when either fails; any thread.
    LoopbackListener();

    // Returns the port the system picked; never throws.
    std::uint16_t port() const { return m_port; }
    // Returns the listening socket (non-blocking); never throws.
    int fd() const { return m_fd.get(); }

  private:
    platform::UniqueFd m_fd;
    std::uint16_t m_port = 0;
};

// Ends a wait for a redirect from another thread: a reconnect whose account was removed has
// nothing left to wait for.
class WaitEnder {
  public:
    // Throws Error with the system's text when its descriptor cannot be made; any thread.
    WaitEnder();

    // Ends every wait given this ender, now and later; never throws; any thread.
    void end();
    // Returns whether end() was called; never throws; any thread.
    bool ended() const;
    // Returns the descriptor that becomes readable at end(); never throws.
    int fd() const { return m_fd.get(); }

  private:
    platform::UniqueFd m_fd;
};

// The error of a wait that was ended.
inline constexpr std::string_view k_sign_in_ended = "sign-in was ended";

// The values one request to the redirect URI carried (a later piece wins over an earlier one).
struct RedirectQuery {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
};

// The code and state of the redirect that ended the wait (state empty when it carried none).
struct Redirect {
    std::string code;
    std::string state;
};

// The first bytes of one request to the redirect URI, read as the request line's target's query;
// never throws.
RedirectQuery parse_redirect_request(std::string_view bytes);

// Answers requests on the listener until one carries a code or an error; returns the code and
// state, or throws "authorization denied: {}", k_sign_in_ended once the ender (when given) ends
// it, or the system's text when accepting fails.
// Connections are served side by side, so a silent one holds up no other, and one whose read
// fails is closed unanswered while the wait goes on. Blocks without a time-out; any thread, one
// wait per listener.
Redirect wait_for_redirect(const LoopbackListener& listener, const WaitEnder* ender = nullptr);

// The answer to a request without code and error, byte for byte.
inline constexpr std::string_view k_no_content_response =
    "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
// Returns the answer to a redirect that carries a code or an error: 200 with the page.
std::string page_response();

}  // namespace corvale::auth
