/*
 * Runs an httplib server on a free loopback port in a thread of its own and answers from routes
 * that a test can add while it runs. Each request is recorded and counted first, then matched to a
 * responder, then held or delayed as the Reply asks, and only then answered. Routes, records and
 * counters live in Impl under one mutex, since worker threads and the test both use them. At the
 * end, an environment override for the endpoint base restores the earlier value when it is
 * destroyed.
 */
#include "support/fake_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace corvale::testing {
namespace {

constexpr auto k_hold_limit = std::chrono::seconds(10);

// Header names are compared without regard to ASCII case; adding 32 maps 'A' (65) to 'a' (97).
// Texts of different length are never equal.
bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

// httplib passes connection details to handlers as pseudo headers; they were never sent.
bool is_pseudo_header(std::string_view name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

// httplib hands every accepted connection to its task queue exactly once: counting the tasks
// counts the connections, which httplib offers no other hook for.
class CountingTaskQueue : public httplib::TaskQueue {
  public:
    CountingTaskQueue(std::size_t threads, std::function<void()> on_connection)
        : m_pool(threads), m_on_connection(std::move(on_connection)) {}

    void enqueue(std::function<void()> fn) override {
        // Counted before the pool gets the task, so a connection is in the count before any
        // request on it can be recorded.
        m_on_connection();
        m_pool.enqueue(std::move(fn));
    }
    void shutdown() override { m_pool.shutdown(); }

  private:
    httplib::ThreadPool m_pool;
    std::function<void()> m_on_connection;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

struct FakeServer::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::map<std::pair<std::string, std::string>, Responder> exact;
    std::vector<std::tuple<std::string, std::string, Responder>> prefixes;
    std::vector<RecordedRequest> recorded;
    std::size_t arrivals = 0;
    std::size_t connections = 0;
    bool held_too_long = false;

    // An exact route wins over any prefix, and the longest matching prefix wins over shorter ones:
    // "/a/b/" is preferred to "/a/" for "/a/b/c". Of equal prefixes the one registered first
    // stays. The responder is returned as a copy, so it runs without the mutex and may call back
    // into the server.
    Responder find(const std::string& method, const std::string& path) {
        std::lock_guard guard(mutex);
        if (auto it = exact.find({method, path}); it != exact.end()) {
            return it->second;
        }
        const Responder* best = nullptr;
        std::size_t best_length = 0;
        for (const auto& [route_method, prefix, responder] : prefixes) {
            // The null check lets an empty prefix match too, since its length of 0 is not greater
            // than the initial best_length.
            if (route_method == method && path.starts_with(prefix) &&
                (best == nullptr || prefix.size() > best_length)) {
                best = &responder;
                best_length = prefix.size();
            }
        }
        return best != nullptr ? *best : Responder{};
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest request;
        request.method = req.method;
        request.target = req.target;
        // Routes match without the query. When there is no '?', find gives npos and substr keeps
        // the whole target.
        request.path = req.target.substr(0, req.target.find('?'));
        for (const auto& [name, value] : req.headers) {
            if (!is_pseudo_header(name)) {
                request.headers.emplace_back(name, value);
            }
        }
        request.body = req.body;
        request.client_port = req.remote_port;
        {
            std::lock_guard guard(mutex);
            recorded.push_back(request);
            // A request counts itself before its own hold is checked, so hold_until 1 does not
            // wait, and with 2 the second arrival releases the first.
            ++arrivals;
        }
        arrived.notify_all();

        Responder responder = find(request.method, request.path);
        Reply reply = responder ? responder(request)
                                : Reply{404, R"({"error":"no fake route"})", "application/json"};
        if (reply.hold_until > 0) {
            std::unique_lock lock(mutex);
            // The wait gives up the mutex, so other requests can still be counted. After the limit
            // the reply is sent anyway and only the flag tells the test that the expected requests
            // did not come.
            if (!arrived.wait_for(lock, k_hold_limit,
                                  [&] { return arrivals >= reply.hold_until; })) {
                held_too_long = true;
            }
        }
        if (reply.delay.count() > 0) {
            std::this_thread::sleep_for(reply.delay);
        }
        res.status = reply.status;
        res.set_content(reply.body, reply.content_type.c_str());
    }
};

FakeServer::FakeServer() : m_impl(std::make_unique<Impl>()) {
    // The handlers capture the heap-allocated Impl rather than this, so their pointer does not
    // depend on where the FakeServer object itself lives.
    Impl* impl = m_impl.get();
    auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
        impl->handle(req, res);
    };
    impl->server.Get(".*", handler);
    impl->server.Post(".*", handler);
    impl->server.Put(".*", handler);
    impl->server.Patch(".*", handler);
    impl->server.Delete(".*", handler);
    impl->server.Options(".*", handler);
    // Enough workers for many concurrent keep-alive connections; httplib's default is 8.
    impl->server.new_task_queue = [impl] {
        return new CountingTaskQueue(32, [impl] {
            std::lock_guard guard(impl->mutex);
            ++impl->connections;
        });
    };
    // httplib closes a connection after 5 requests by default, which would hide reuse.
    impl->server.set_keep_alive_max_count(1000000);
    // httplib writes headers and body separately; Nagle plus delayed ACKs would add 40 ms each.
    impl->server.set_tcp_nodelay(true);
    // Idle connections end soon, so a server outliving its clients still stops quickly.
    impl->server.set_keep_alive_timeout(1);
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) {
        throw std::runtime_error("fake server: cannot bind a port on 127.0.0.1");
    }
    // Shared ownership is needed because the thread writes the flag when listening ends, normally
    // long after this constructor has returned.
    auto listen_ended = std::make_shared<std::atomic<bool>>(false);
    impl->thread = std::thread([impl, listen_ended] {
        impl->server.listen_after_bind();
        *listen_ended = true;
    });
    // stop() only works once the accept loop runs; a server stopped earlier would listen forever.
    // A loop that ends before it ever ran means listening failed, which must not hang the test.
    while (!impl->server.is_running()) {
        if (*listen_ended) {
            // The destructor does not run when a constructor throws, and destroying a joinable
            // std::thread would terminate the program, so the join has to happen here.
            impl->thread.join();
            throw std::runtime_error("fake server: listening on 127.0.0.1 failed");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The join must finish before m_impl is freed, because the listening thread works on the Impl.
FakeServer::~FakeServer() {
    m_impl->server.stop();
    if (m_impl->thread.joinable()) {
        m_impl->thread.join();
    }
}

std::string FakeServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

int FakeServer::port() const {
    return m_impl->port;
}

void FakeServer::on(std::string method, std::string path, Reply reply) {
    on(std::move(method), std::move(path),
       Responder([reply](const RecordedRequest&) { return reply; }));
}

void FakeServer::on(std::string method, std::string path, Responder responder) {
    std::lock_guard guard(m_impl->mutex);
    // Registering the same method and path again replaces the earlier responder, while on_prefix
    // appends and leaves the earlier one in force. Each request looks its route up afresh, so a
    // change applies from the next lookup.
    m_impl->exact[{std::move(method), std::move(path)}] = std::move(responder);
}

void FakeServer::on_prefix(std::string method, std::string path_prefix, Responder responder) {
    std::lock_guard guard(m_impl->mutex);
    m_impl->prefixes.emplace_back(std::move(method), std::move(path_prefix), std::move(responder));
}

std::vector<RecordedRequest> FakeServer::requests() const {
    std::lock_guard guard(m_impl->mutex);
    return m_impl->recorded;
}

std::size_t FakeServer::request_count() const {
    std::lock_guard guard(m_impl->mutex);
    return m_impl->arrivals;
}

std::size_t FakeServer::connection_count() const {
    std::lock_guard guard(m_impl->mutex);
    return m_impl->connections;
}

bool FakeServer::held_too_long() const {
    std::lock_guard guard(m_impl->mutex);
    return m_impl->held_too_long;
}

// Routes and held_too_long are kept. Holds count from zero again after this, and a keep-alive
// connection opened earlier is not counted anew when its next request arrives.
void FakeServer::clear_requests() {
    std::lock_guard guard(m_impl->mutex);
    m_impl->recorded.clear();
    m_impl->arrivals = 0;
    m_impl->connections = 0;
}

EndpointBaseOverride::EndpointBaseOverride(const std::string& base_url) {
    if (const char* previous = std::getenv("QUILLMARK_ENDPOINT_BASE")) {
        // Copied before setenv, which may invalidate the pointer getenv returned.
        m_previous = previous;
    }
    ::setenv("QUILLMARK_ENDPOINT_BASE", base_url.c_str(), 1);
}

EndpointBaseOverride::~EndpointBaseOverride() {
    // A variable that was set but empty is restored as empty; only one that was not set at all is
    // removed. Nested overrides must end in reverse order to bring back the first value.
    if (m_previous) {
        ::setenv("QUILLMARK_ENDPOINT_BASE", m_previous->c_str(), 1);
    } else {
        ::unsetenv("QUILLMARK_ENDPOINT_BASE");
    }
}

}  // namespace corvale::testing
