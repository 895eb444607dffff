/*
 * Unix stream sockets for both ends of a local connection, plus the process's descriptor limit. A
 * server binds with listen_unix, then takes clients with wait_for_client and accept_unix; a client
 * uses connect_unix, and either end can send with send_within. A failed system call is thrown with
 * its errno, except that interrupted polls, accepts and sends are tried again, and the two
 * functions that never throw ignore it or report it in their result.
 */
#include "platform/unix_socket.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/error.h"

namespace corvale::platform {
namespace {

// The NUL needs a byte of its own: with Linux's 108-byte sun_path, a path of 107 bytes fits and
// one of 108 throws.
sockaddr_un socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The address holds the path with its terminating NUL.
    if (text.size() >= sizeof address.sun_path) {
        throw Error("socket path is too long");
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

UniqueFd stream_socket() {
    // Close-on-exec is set as the socket is made, so a program started by another thread at that
    // moment cannot inherit it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw os_error(errno);
    }
    return UniqueFd(fd);
}

const sockaddr* as_sockaddr(const sockaddr_un& address) {
    return reinterpret_cast<const sockaddr*>(&address);
}

}  // namespace

UniqueFd listen_unix(const std::filesystem::path& path) {
    const sockaddr_un address = socket_address(path);
    UniqueFd listener = stream_socket();
    const mode_t old_mask = ::umask(0077);
    const int bound = ::bind(listener.get(), as_sockaddr(address), sizeof address);
    // Kept before the mask is restored, so that the error thrown is the one bind gave.
    const int bind_errno = errno;
    ::umask(old_mask);
    if (bound != 0) {
        throw os_error(bind_errno);
    }
    // Comes before listen: until then a connection attempt is refused, so no client gets in before
    // the mode is final.
    if (::chmod(path.c_str(), 0600) != 0) {
        throw os_error(errno);
    }
    if (::listen(listener.get(), SOMAXCONN) != 0) {
        throw os_error(errno);
    }
    return listener;
}

void wait_for_client(const UniqueFd& listener) {
    // Only watches: the connection stays queued for accept_unix. With no timeout, the loop goes
    // round again only after a signal.
    pollfd waiting{listener.get(), POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&waiting, 1, -1);
        if (ready > 0) {
            return;
        }
        if (ready < 0 && errno != EINTR) {
            throw os_error(errno);
        }
    }
}

UniqueFd accept_unix(const UniqueFd& listener) {
    for (;;) {
        const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            return UniqueFd(fd);
        }
        if (errno != EINTR && errno != ECONNABORTED) {
            throw os_error(errno);
        }
    }
}

std::size_t send_within(int fd, const char* data, std::size_t size,
                        std::chrono::milliseconds patience) {
    // Fixed once, so that wake-ups do not lengthen the wait: with 500 ms of patience, a wake after
    // 200 ms leaves 300 ms for the next poll.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // The flags make this one call non-blocking whatever the descriptor's mode, and turn a
        // vanished peer into EPIPE instead of a SIGPIPE that would end the process. The count may
        // be below size; sending the rest is up to the caller.
        const ssize_t sent = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            return static_cast<std::size_t>(sent);
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            throw os_error(errno);
        }
        // Rounded up, so 0.4 ms left still polls for 1 ms instead of giving up early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return 0;
        }
        // Wakes when the peer takes bytes, and when the connection is shut down or reset.
        pollfd writing{fd, POLLOUT, 0};
        // The poll's result is not used to decide: after a wake, a timeout or a signal the loop
        // sends again, so there is one last try before 0 is returned.
        if (::poll(&writing, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            throw os_error(errno);
        }
    }
}

UniqueFd connect_unix(const std::filesystem::path& path) {
    const sockaddr_un address = socket_address(path);
    UniqueFd socket = stream_socket();
    if (::connect(socket.get(), as_sockaddr(address), sizeof address) != 0) {
        throw os_error(errno);
    }
    return socket;
}

void shut_down(int fd) {
    ::shutdown(fd, SHUT_RDWR);
}

// A soft limit of 1024 under a hard limit of 4096 gives 4096, or 1024 when raising fails. 0 means
// the limit could not be read, and no limit at all becomes the largest size_t.
std::size_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    if (limit.rlim_cur == RLIM_INFINITY) {
        return static_cast<std::size_t>(-1);
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace corvale::platform
