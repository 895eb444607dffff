#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvale::testing {

// One request as the fake server received it.
struct RecordedRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path and query exactly as sent: "/v1.0/me/messages?$top=20&..."
    std::string path;    // the target up to, not including, the first '?'
    std::vector<std::pair<std::string, std::string>> headers;  // as received, names as sent
    std::string body;
    int client_port = 0;  // the peer's port: requests on one connection share it

    // The value of the first header with that name (ASCII case ignored), or none.
    std::optional<std::string> header(std::string_view name) const;
};

// How the server answers one request.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Waits this long before answering (after the request has been recorded).
    std::chrono::milliseconds delay{0};
    // Holds the answer until the server has received this many requests in all (this one
    // included), so a test can prove that requests were in flight together. A safety limit of
    // 10 s ends the wait; held_too_long() then reports it.
    std::size_t hold_until = 0;
};

// Builds the reply for a request; called on a server thread.
using Responder = std::function<Reply(const RecordedRequest&)>;

// An HTTP/1.1 server on 127.0.0.1 with a random free port, serving from a background thread
// pool until destroyed. Routes match the method and the path exactly (query ignored); prefix
// routes match the start of the path; exact routes win, then the longest prefix. A request
// that matches nothing is answered 404 with the body {"error":"no fake route"}. Every request
// is recorded before it is answered. All members may be called from any thread.
// Destroy clients (providers, HttpClient) before the server so idle connections close at once.
class FakeServer {
  public:
    // Starts listening; throws std::runtime_error when no port can be bound.
    FakeServer();
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // "http://127.0.0.1:PORT", the value for QUILLMARK_ENDPOINT_BASE.
    std::string base_url() const;
    int port() const;

    // Answers every METHOD request for exactly this path with the reply (replacing an older route).
    void on(std::string method, std::string path, Reply reply);
    // Answers every METHOD request for exactly this path with what the responder builds.
    void on(std::string method, std::string path, Responder responder);
    // Answers every METHOD request whose path begins with the prefix.
    void on_prefix(std::string method, std::string path_prefix, Responder responder);

    // Every request received so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    // How many requests have arrived so far.
    std::size_t request_count() const;
    // How many TCP connections the server has accepted so far.
    std::size_t connection_count() const;
    // Whether any held reply gave up waiting for its request count.
    bool held_too_long() const;
    // Forgets the recorded requests and the connection count; routes stay.
    void clear_requests();

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Points QUILLMARK_ENDPOINT_BASE at a server for its lifetime and restores the previous value.
// Changes the process environment: create it before starting threads that read it.
class EndpointBaseOverride {
  public:
    explicit EndpointBaseOverride(const std::string& base_url);
    ~EndpointBaseOverride();
    EndpointBaseOverride(const EndpointBaseOverride&) = delete;
    EndpointBaseOverride& operator=(const EndpointBaseOverride&) = delete;

  private:
    std::optional<std::string> m_previous;
};

}  // namespace corvale::testing
