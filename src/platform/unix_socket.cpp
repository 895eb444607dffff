#include "platform/unix_socket.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/error.h"

namespace corvale::platform {
namespace {

constexpr auto k_out_of_resources_pause = std::chrono::milliseconds(20);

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

UniqueFd::~UniqueFd() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = other.release();
    }
    return *this;
}

int UniqueFd::release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

UniqueFd listen_unix(const std::filesystem::path& path) {
    const sockaddr_un address = socket_address(path);
    UniqueFd listener = stream_socket();
    const mode_t old_mask = ::umask(0077);
    const int bound = ::bind(listener.get(), as_sockaddr(address), sizeof address);
    const int bind_errno = errno;
    ::umask(old_mask);
    if (bound != 0) {
        throw os_error(bind_errno);
    }
    if (::chmod(path.c_str(), 0600) != 0) {
        throw os_error(errno);
    }
    if (::listen(listener.get(), SOMAXCONN) != 0) {
        throw os_error(errno);
    }
    return listener;
}

UniqueFd accept_unix(const UniqueFd& listener) {
    for (;;) {
        const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            return UniqueFd(fd);
        }
        switch (errno) {
            case EINTR:
            case ECONNABORTED:
                break;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                // The connection stays queued; it is taken once a descriptor is free again.
                std::this_thread::sleep_for(k_out_of_resources_pause);
                break;
            default:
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

void stop_reading(int fd) {
    ::shutdown(fd, SHUT_RD);
}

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
