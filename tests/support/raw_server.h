#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace corvale::testing {

// What the raw server does after the scripted bytes: close the connection, or hold it open and
// send nothing more until the server is released or destroyed.
enum class AfterScript { Close, Stall };

// A TCP server on 127.0.0.1 with a random free port that answers every connection with a fixed
// byte prefix, whatever it is, for replies no well-behaved HTTP server would send (a header block
// cut short, a body that never comes), or as a proxy that records what reaches it and refuses.
// It reads the request head and any Content-Length body first, so the client is never cut off
// while still sending. All members may be called from any thread.
class RawServer {
  public:
    // Starts listening; throws std::runtime_error when no port can be bound.
    RawServer(std::string bytes, AfterScript after);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    // "http://127.0.0.1:PORT".
    std::string base_url() const;
    // How many connections have been accepted so far.
    int connection_count() const;
    // The bytes of the one request read from each connection so far (head and body), in order.
    std::vector<std::string> received() const;
    // Closes every held connection and closes later ones at once, so a client stuck on a
    // stalled reply gets its end.
    void release();

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Runs call() on another thread and returns its result, or none when it has not returned within
// 20 s (stuck on a stalled reply); the server is released either way, so the call then ends.
template <typename Call>
std::optional<std::invoke_result_t<Call>> result_despite_stall(RawServer& server, Call call) {
    auto pending = std::async(std::launch::async, std::move(call));
    const bool answered = pending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    server.release();
    auto result = pending.get();
    if (!answered) {
        return std::nullopt;
    }
    return result;
}

}  // namespace corvale::testing
