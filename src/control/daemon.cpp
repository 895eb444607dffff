#include "control/daemon.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "base/error.h"
#include "control/budgets.h"
#include "control/connections.h"
#include "control/methods.h"
#include "control/reply_writer.h"
#include "platform/unix_socket.h"

namespace corvale::control {
namespace {

// At most this many connections are held at once (fewer when the process may open fewer files);
// with the line bound below it caps what clients can make the daemon hold.
constexpr std::size_t k_max_connections = 4096;
// Descriptors kept back from connections: the store's three files, the listener, the standard
// streams and whatever the libraries open.
constexpr std::size_t k_reserved_descriptors = 32;
// Replies that list stored records grow with the store; only this many are built at once, a page
// of records at a time where the list is long.
constexpr std::size_t k_list_replies_at_once = 4;

// Serialises whole lines from the connection threads.
std::mutex g_log_mutex;

void log_line(std::ostream& err, const std::string& line) {
    const std::lock_guard lock(g_log_mutex);
    err << line << '\n' << std::flush;
}

// Reads a connection and notes when its client last sent anything.
class ConnectionSource : public json::ByteSource {
  public:
    explicit ConnectionSource(Connections::Entry& entry)
        : m_source(entry.fd.get()), m_entry(entry) {}

    std::size_t read_some(char* data, std::size_t size) override {
        const std::size_t n = m_source.read_some(data, size);
        m_entry.last_active.store(now_ticks());
        m_unfinished.take_in(data, n);
        return n;
    }

  private:
    json::FdSource m_source;
    Connections::Entry& m_entry;
    UnfinishedLine m_unfinished;
};

// Runs work under a list place of its own, which goes back however work ends.
template <typename Work>
auto under_a_list_place(ListReplySlots& slots, const std::atomic<bool>& giving_way, Work work) {
    ListReplyLease lease(slots);
    if (!lease.take(giving_way)) {
        throw Error("connection closed for another client");
    }
    return work();
}

// Runs a method whose reply lists stored records: each piece of the reply is built under a list
// place, the first under the method's own, and no place is held while the text waits for its
// reader. Nothing read for a piece outlives it, so a reply that waits for a place holds no records.
json::Result list_reply(const std::string& method, const json::Value* params,
                        const core::QuillMark& agent, ListReplySlots& slots,
                        const std::atomic<bool>& giving_way) {
    return under_a_list_place(slots, giving_way, [&]() -> json::Result {
        json::Result result = handle_method(method, params, agent);
        std::string text;
        bool more = false;
        json::ResultPieces pieces;
        if (json::Value* value = std::get_if<json::Value>(&result)) {
            text = json::write_compact(*value);
        } else {
            pieces = std::get<json::ResultPieces>(std::move(result));
            more = pieces(text);
        }
        return json::ResultPieces([first = std::optional<std::string>(std::move(text)), more,
                                   pieces = std::move(pieces), &slots,
                                   &giving_way](std::string& out) mutable {
            if (first) {
                out += *first;
                first.reset();
                return more;
            }
            return under_a_list_place(slots, giving_way, [&] { return pieces(out); });
        });
    });
}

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

void serve_connection(Connections::Handle handle, Connections& connections, ListReplySlots& slots,
                      std::shared_ptr<const core::QuillMark> agent, std::ostream& err) {
    try {
        ConnectionSource input(*handle);
        ReplyWriter output(connections, *handle);
        json::serve_lines(
            input, output,
            [&](const std::string& method, const json::Value* params) -> json::Result {
                if (answers_with_a_list(method)) {
                    return list_reply(method, params, *agent, slots, handle->giving_way);
                }
                return handle_method(method, params, *agent);
            },
            false, k_max_request_line);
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
    // Each thread would otherwise get a heap of its own, up to eight per core, and a reply built
    // on one leaves memory there that no other thread reuses; two heaps keep the daemon small.
    // Should the setting fail, the daemon only uses more memory.
    ::mallopt(M_ARENA_MAX, 2);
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
    // Live as long as the process: detached connection threads use them to the end.
    static ListReplySlots slots(k_list_replies_at_once);
    static Connections connections(capacity, slots);
    for (;;) {
        // Room is made only for a client that is there, and before it is accepted, so accepting
        // never runs out of descriptors: the connections held stay below the limit less the
        // reserve.
        platform::wait_for_client(listener);
        connections.make_room();
        const Connections::Handle handle = connections.add(platform::accept_unix(listener));
        try {
            // Nobody waits for a connection: each ends on its own when its client is done.
            std::thread(serve_connection, handle, std::ref(connections), std::ref(slots), agent,
                        std::ref(err))
                .detach();
        } catch (const std::system_error& e) {
            connections.remove(handle);
            log_line(err, "control connection error: " + error_text(e));
        }
    }
}

}  // namespace corvale::control
