#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace corvale::testing {

// A link that drops now and then: after every `every` bytes (never when 0) it sends nothing for
// `length`, and the pieces after it come that much later.
struct TricklePauses {
    std::size_t every = 0;
    std::chrono::milliseconds length{0};
};

// An HTTP/1.1 server on 127.0.0.1 with a random free port that answers every GET with 200, the
// body's Content-Length and then the body `piece` bytes at a time, the n-th n intervals after the
// answer began (plus the pauses before it): a server that never stalls for longer than its
// pauses, however long it takes, at an average rate that a busy machine can lower only for a
// moment. Destroying it ends every answer still in progress. All members may be called from any
// thread.
class TrickleServer {
  public:
    // Starts listening; throws std::runtime_error when no port can be bound.
    TrickleServer(std::string body, std::chrono::milliseconds interval, std::size_t piece = 1,
                  TricklePauses pauses = {});
    ~TrickleServer();
    TrickleServer(const TrickleServer&) = delete;
    TrickleServer& operator=(const TrickleServer&) = delete;

    // "http://127.0.0.1:PORT".
    std::string base_url() const;
    // How many body bytes have been sent so far, over all answers.
    std::size_t bytes_sent() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace corvale::testing
