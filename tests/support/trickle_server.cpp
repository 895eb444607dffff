#include "support/trickle_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace corvale::testing {

struct TrickleServer::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex mutex;
    std::condition_variable stopping_changed;
    bool stopping = false;
    std::atomic<std::size_t> sent{0};

    // Waits until the moment, or less when the server is being destroyed; false then.
    bool wait_until(std::chrono::steady_clock::time_point moment) {
        std::unique_lock lock(mutex);
        return !stopping_changed.wait_until(lock, moment, [&] { return stopping; });
    }
};

TrickleServer::TrickleServer(std::string body, std::chrono::milliseconds interval,
                             std::size_t piece, TricklePauses pauses)
    : m_impl(std::make_unique<Impl>()) {
    Impl& impl = *m_impl;
    impl.server.Get(".*", [&impl, body = std::move(body), interval, piece, pauses](
                              const httplib::Request&, httplib::Response& response) {
        const auto start = std::chrono::steady_clock::now();
        response.set_content_provider(
            body.size(), "application/octet-stream",
            [&impl, &body, interval, piece, pauses, start](std::size_t offset, std::size_t length,
                                                           httplib::DataSink& sink) {
                const std::size_t size = std::min(piece, length);
                // Each piece is due a whole number of intervals (and pauses) after the answer
                // began, however late the one before went out, so that on a busy machine the
                // average rate is still the one asked for.
                const long pauses_before =
                    pauses.every == 0 ? 0 : static_cast<long>(offset / pauses.every);
                const auto due = start + interval * static_cast<long>(offset / piece + 1) +
                                 pauses.length * pauses_before;
                if (!impl.wait_until(due) || !sink.write(&body[offset], size)) {
                    return false;
                }
                impl.sent += size;
                return true;
            });
    });
    // A kept-alive connection would hold the destructor until httplib's idle time-out.
    impl.server.set_keep_alive_max_count(1);
    impl.port = impl.server.bind_to_any_port("127.0.0.1");
    if (impl.port <= 0) {
        throw std::runtime_error("trickle server: cannot bind a port");
    }
    impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
}

TrickleServer::~TrickleServer() {
    {
        std::lock_guard guard(m_impl->mutex);
        m_impl->stopping = true;
    }
    m_impl->stopping_changed.notify_all();
    m_impl->server.stop();
    m_impl->thread.join();
}

std::string TrickleServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(m_impl->port);
}

std::size_t TrickleServer::bytes_sent() const {
    return m_impl->sent;
}

}  // namespace corvale::testing
