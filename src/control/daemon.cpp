#include "control/daemon.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iterator>
#include <list>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "control/methods.h"
#include "platform/unix_socket.h"

namespace corvale::control {
namespace {

// At most this many connections are held at once (fewer when the process may open fewer files);
// with the line bound below it caps what clients can make the daemon hold.
constexpr std::size_t k_max_connections = 4096;
// Descriptors kept back from connections: the store's three files, the listener, the standard
// streams and whatever the libraries open.
constexpr std::size_t k_reserved_descriptors = 32;

// Serialises whole lines from the connection threads.
std::mutex g_log_mutex;

void log_line(std::ostream& err, const std::string& line) {
    const std::lock_guard lock(g_log_mutex);
    err << line << '\n' << std::flush;
}

std::int64_t now_ticks() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

// Every open connection. When one more client arrives than the daemon holds, the connection
// that has been quiet the longest gives way, so idle clients can never keep others out.
class Connections {
  public:
    struct Entry {
        explicit Entry(int descriptor) : fd(descriptor), last_active(now_ticks()) {}

        int fd;
        std::atomic<std::int64_t> last_active;
        bool stopped = false;  // guarded by the registry's mutex
    };
    using Handle = std::list<Entry>::iterator;

    explicit Connections(std::size_t capacity) : m_capacity(capacity) {}

    // Registers a connection, first ending the input of the quietest one when all places are
    // taken. Accept loop only.
    Handle add(int fd) {
        const std::lock_guard lock(m_mutex);
        if (m_live >= m_capacity) {
            Entry* quietest = nullptr;
            for (Entry& entry : m_entries) {
                if (!entry.stopped && (quietest == nullptr ||
                                       entry.last_active.load() < quietest->last_active.load())) {
                    quietest = &entry;
                }
            }
            if (quietest != nullptr) {
                // Its descriptor stays open until its thread has left the registry, so this can
                // never reach a descriptor that was closed and handed out again.
                platform::stop_reading(quietest->fd);
                quietest->stopped = true;
                --m_live;
            }
        }
        ++m_live;
        m_entries.emplace_back(fd);
        return std::prev(m_entries.end());
    }

    // Forgets a connection; call before its descriptor is closed. Any thread.
    void remove(Handle handle) {
        const std::lock_guard lock(m_mutex);
        if (!handle->stopped) {
            --m_live;
        }
        m_entries.erase(handle);
    }

  private:
    std::mutex m_mutex;
    std::size_t m_capacity;
    std::size_t m_live = 0;
    std::list<Entry> m_entries;
};

// Reads a connection and notes when its client last sent anything.
class TrackedSource : public json::ByteSource {
  public:
    TrackedSource(int fd, std::atomic<std::int64_t>& last_active)
        : m_source(fd), m_last_active(last_active) {}

    std::size_t read_some(char* data, std::size_t size) override {
        const std::size_t n = m_source.read_some(data, size);
        m_last_active.store(now_ticks());
        return n;
    }

  private:
    json::FdSource m_source;
    std::atomic<std::int64_t>& m_last_active;
};

void remove_existing(const std::filesystem::path& path) {
    std::error_code ec;
    // Follows a symbolic link, so a dangling one is left for bind to refuse.
    if (!std::filesystem::exists(path, ec)) {
        return;
    }
    if (!std::filesystem::remove(path, ec) && ec) {
        throw os_error(ec.value());
    }
}

void serve_connection(platform::UniqueFd connection, Connections::Handle handle,
                      Connections& connections, std::shared_ptr<const core::QuillMark> agent,
                      std::ostream& err) {
    try {
        TrackedSource input(connection.get(), handle->last_active);
        json::FdSink output(connection.get());
        handle_connection(input, output, *agent);
    } catch (const std::exception& e) {
        log_line(err, "control connection error: " + error_text(e));
    } catch (...) {
        log_line(err, "control connection error: unknown failure");
    }
    connections.remove(handle);
}

}  // namespace

void handle_connection(json::ByteSource& input, json::ByteSink& output,
                       const core::QuillMark& agent) {
    json::serve_lines(
        input, output,
        [&agent](const std::string& method, const json::Value* params) {
            return handle_method(method, params, agent);
        },
        false, k_max_request_line);
}

void run_uds(const std::filesystem::path& path, std::shared_ptr<const core::QuillMark> agent,
             std::ostream& err) {
    // Every idle client holds a descriptor; the usual soft limit of 1024 would let a thousand of
    // them keep everyone else waiting.
    const std::size_t descriptors = platform::raise_descriptor_limit();
    const std::size_t capacity =
        std::min(k_max_connections, descriptors > 2 * k_reserved_descriptors
                                        ? descriptors - k_reserved_descriptors
                                        : std::max<std::size_t>(descriptors / 2, 1));
    remove_existing(path);
    const platform::UniqueFd listener = platform::listen_unix(path);
    log_line(err, "control API listening on " + path.string());
    // Lives as long as the process: detached connection threads use it to the end.
    static Connections connections(capacity);
    for (;;) {
        platform::UniqueFd connection = platform::accept_unix(listener);
        const Connections::Handle handle = connections.add(connection.get());
        try {
            // Nobody waits for a connection: each ends on its own when its client is done.
            std::thread(serve_connection, std::move(connection), handle, std::ref(connections),
                        agent, std::ref(err))
                .detach();
        } catch (const std::system_error& e) {
            // The connection was closed with the thread state that never ran; nothing else can
            // have been given its descriptor meanwhile, as only this loop opens descriptors here.
            connections.remove(handle);
            log_line(err, "control connection error: " + error_text(e));
        }
    }
}

}  // namespace corvale::control
