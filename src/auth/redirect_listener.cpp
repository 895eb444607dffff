#include "auth/redirect_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <deque>
#include <vector>

#include "auth/url_codec.h"
#include "base/error.h"
#include "base/utf8.h"
#include "platform/unique_fd.h"
#include "providers/text.h"

namespace corvale::auth {
namespace {

constexpr std::size_t k_read_size = 4096;
// Browsers open a few spare connections at most; beyond this many silent ones the oldest is
// closed unanswered so a flood cannot use up the descriptors.
constexpr std::size_t k_max_open_connections = 32;

constexpr std::string_view k_page =
    "<html><body style='font-family:-apple-system,sans-serif;text-align:center;padding-top:4em'>"
    "<h2>Corvale</h2><p>You're connected. You can close this window.</p></body></html>";

class Connection {
  public:
    explicit Connection(int fd) : m_fd(fd) {}
    int fd() const { return m_fd.get(); }

    // Writing failures are ignored: the browser may have gone, the sign-in goes on regardless.
    void answer(std::string_view response) {
        std::size_t sent = 0;
        while (sent < response.size()) {
            const ssize_t n =
                ::send(fd(), response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd(), SHUT_WR);
    }

  private:
    platform::UniqueFd m_fd;
};

// The second of the line's words separated by Unicode white space, or the empty text.
std::string_view request_target(std::string_view line) {
    int word = 0;
    bool in_word = false;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t at = pos;
        const bool space = is_unicode_white_space(decode_utf8_at(line, pos));
        if (!space && !in_word) {
            in_word = true;
            start = at;
        } else if (space && in_word) {
            in_word = false;
            if (++word == 2) {
                return line.substr(start, at - start);
            }
        }
    }
    if (in_word && ++word == 2) {
        return line.substr(start);
    }
    return {};
}

// One read, whatever it returns; a connection closed before sending anything is an empty
// request. Returns none when the read fails.
std::optional<std::string> read_request(const Connection& connection) {
    std::string buffer(k_read_size, '\0');
    ssize_t n = 0;
    do {
        n = ::recv(connection.fd(), buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

}  // namespace

std::string page_response() {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(k_page.size()) + "\r\nConnection: close\r\n\r\n" + std::string(k_page);
}

LoopbackListener::LoopbackListener() {
    m_fd = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (m_fd.get() < 0) {
        throw os_error(errno);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(m_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_fd.get(), 16) != 0 ||
        ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw os_error(errno);
    }
    m_port = ntohs(address.sin_port);
}

WaitEnder::WaitEnder() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_fd.get() < 0) {
        throw os_error(errno);
    }
}

void WaitEnder::end() {
    const std::uint64_t one = 1;
    // A write fails only when the counter would overflow, and then it is readable already.
    [[maybe_unused]] const ssize_t written = ::write(m_fd.get(), &one, sizeof one);
}

bool WaitEnder::ended() const {
    pollfd fd{m_fd.get(), POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

RedirectQuery parse_redirect_request(std::string_view bytes) {
    const std::string text = providers::to_valid_utf8(bytes);
    std::string_view line = text;
    if (const auto end = line.find('\n'); end != std::string_view::npos) {
        line = line.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
    }
    const std::string_view target = request_target(line);
    const auto mark = target.find('?');
    std::string_view query = mark == std::string_view::npos ? "" : target.substr(mark + 1);
    RedirectQuery result;
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (const auto eq = piece.find('='); eq != std::string_view::npos) {
            const std::string_view name = piece.substr(0, eq);
            std::optional<std::string>* slot = name == "code"    ? &result.code
                                               : name == "state" ? &result.state
                                               : name == "error" ? &result.error
                                                                 : nullptr;
            if (slot != nullptr) {
                *slot = urldecode(piece.substr(eq + 1));
            }
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return result;
}

Redirect wait_for_redirect(const LoopbackListener& listener, const WaitEnder* ender) {
    // Every connection still gets exactly one read and one answer; serving them side by side
    // only keeps a silent one (a browser's spare connection) from holding up the redirect.
    std::deque<Connection> open;
    for (;;) {
        // The listener, the ender (or nothing, which poll skips), then the connections.
        std::vector<pollfd> fds;
        fds.push_back({listener.fd(), POLLIN, 0});
        fds.push_back({ender != nullptr ? ender->fd() : -1, POLLIN, 0});
        for (const Connection& connection : open) {
            fds.push_back({connection.fd(), POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw os_error(errno);
        }
        if (fds[1].revents != 0) {
            throw Error(std::string(k_sign_in_ended));
        }
        // Connections that became readable, in the order they were accepted.
        std::vector<std::size_t> ready;
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                ready.push_back(i - 2);
            }
        }
        for (std::size_t index : ready) {
            Connection& connection = open[index];
            const std::optional<std::string> request = read_request(connection);
            if (!request) {
                // One connection that fails (a spare one the browser reset) is closed alone:
                // the redirect may still come on another.
                continue;
            }
            const RedirectQuery query = parse_redirect_request(*request);
            if (!query.code && !query.error) {
                connection.answer(k_no_content_response);
                continue;
            }
            connection.answer(page_response());
            if (query.error) {
                throw Error("authorization denied: " + *query.error);
            }
            return Redirect{*query.code, query.state.value_or("")};
        }
        // Answered connections are closed; erased last to first so the indexes stay valid.
        for (auto it = ready.rbegin(); it != ready.rend(); ++it) {
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(*it));
        }
        if (fds[0].revents != 0) {
            const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                open.emplace_back(fd);
                if (open.size() > k_max_open_connections) {
                    open.pop_front();
                }
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                       errno != ECONNABORTED) {
                throw os_error(errno);
            }
        }
    }
}

}  // namespace corvale::auth
