/*
 * Listens on a loopback socket and serves connections one after another on a single thread: read a
 * request, record it, send the fixed bytes, then close or hold the descriptor. The mutex covers
 * the request list, the held descriptors and the released flag, which that thread shares with
 * callers. The script and the port are set before the thread starts and stay as they are.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvale::testing {
namespace {

// The Content-Length of a request head, or 0 when it has none.
std::size_t content_length(std::string_view head) {
    // Walks the head line by line. For "Content-Length: 5" the name is lowered to
    // "content-length", and strtoul skips the space and gives 5.
    std::size_t start = 0;
    while (start < head.size()) {
        std::size_t end = head.find("\r\n", start);
        if (end == std::string_view::npos) {
            // The caller cuts the head before its blank line, so the last header has no CRLF of
            // its own.
            end = head.size();
        }
        std::string_view line = head.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string name(line.substr(0, colon));
            for (char& c : name) {
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            }
            if (name == "content-length") {
                return std::strtoul(std::string(line.substr(colon + 1)).c_str(), nullptr, 10);
            }
        }
        start = end + 2;
    }
    return 0;
}

// Reads one request (head and Content-Length body) into received; returns false when the peer
// went away first.
bool read_request(int fd, std::string& received) {
    char buffer[4096];
    // npos means the head is still incomplete. For "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n"
    // head_end is 34, so wanted becomes 34 + 4 + 5 = 43 and reading goes on until 43 bytes are in.
    std::size_t wanted = std::string::npos;
    while (wanted == std::string::npos || received.size() < wanted) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        received.append(buffer, static_cast<std::size_t>(n));
        const std::size_t head_end = received.find("\r\n\r\n");
        if (wanted == std::string::npos && head_end != std::string::npos) {
            wanted = head_end + 4 + content_length(std::string_view(received).substr(0, head_end));
        }
    }
    return true;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error; a SIGPIPE would end the test
        // process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

struct RawServer::Impl {
    std::string bytes;
    AfterScript after;
    int listener = -1;
    int port = 0;
    std::atomic<int> connections{0};
    mutable std::mutex mutex;
    std::vector<std::string> requests;
    std::vector<int> held;
    bool released = false;
    std::thread thread;

    void serve() {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) {
                return;  // the listener was shut down
            }
            ++connections;
            std::string request;
            // A request cut short is still recorded with the bytes that arrived, but gets no
            // reply.
            const bool whole = read_request(fd, request);
            {
                std::lock_guard guard(mutex);
                requests.push_back(std::move(request));
            }
            if (whole) {
                write_all(fd, bytes);
            }
            // The flag is tested and fd stored under one lock, so release() either finds this
            // descriptor in held or makes this branch close it; none is added after the list was
            // emptied.
            std::lock_guard guard(mutex);
            if (after == AfterScript::Stall && !released) {
                held.push_back(fd);
            } else {
                ::close(fd);
            }
        }
    }

    void close_held() {
        std::lock_guard guard(mutex);
        released = true;
        for (int fd : held) {
            ::close(fd);
        }
        held.clear();
    }
};

RawServer::RawServer(std::string bytes, AfterScript after) : m_impl(std::make_unique<Impl>()) {
    m_impl->bytes = std::move(bytes);
    m_impl->after = after;
    m_impl->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind picks a free one and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_impl->listener < 0 ||
        ::bind(m_impl->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_impl->listener, 16) != 0 ||
        ::getsockname(m_impl->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The destructor does not run when the constructor throws, so the socket is closed here.
        if (m_impl->listener >= 0) {
            ::close(m_impl->listener);
        }
        throw std::runtime_error("raw server could not listen");
    }
    m_impl->port = ntohs(address.sin_port);
    // Started last, because serve() reads the listener, bytes and after without a lock.
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->serve(); });
}

RawServer::~RawServer() {
    // Shutting the listener down wakes the blocked accept.
    ::shutdown(m_impl->listener, SHUT_RDWR);
    // Joining first means no accept still uses the listener when it is closed, and close_held()
    // then sees the final list.
    m_impl->thread.join();
    ::close(m_impl->listener);
    m_impl->close_held();
}

std::string RawServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(m_impl->port);
}

int RawServer::connection_count() const {
    return m_impl->connections.load();
}

std::vector<std::string> RawServer::received() const {
    std::lock_guard guard(m_impl->mutex);
    return m_impl->requests;
}

void RawServer::release() {
    m_impl->close_held();
}

}  // namespace corvale::testing
