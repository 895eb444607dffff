#include "control/daemon.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <list>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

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
// A reply the client takes no byte of for this long is given up with its connection, so a client
// that never reads holds its thread and its reply only this long.
constexpr auto k_reply_patience = std::chrono::seconds(5);
// Replies that list stored records grow with the store (a whole audit log is megabytes); only this
// many are built or waiting to be read at once.
constexpr std::size_t k_list_replies_at_once = 4;
// Replies longer than this wait for slow readers only within a budget shared by all connections;
// a reply that finds the budget spent is given up with its connection at once.
constexpr std::size_t k_small_reply = 4096;
constexpr std::size_t k_unread_reply_budget = 32 * 1024 * 1024;

// Bytes of replies longer than k_small_reply now waiting for their readers.
std::atomic<std::size_t> g_unread_reply_bytes = 0;
// Request lines may be long, but only this many of their bytes beyond each connection's read
// buffer are held at once over all connections; a read past it ends its connection.
constexpr std::size_t k_unfinished_line_budget = 64 * 1024 * 1024;
std::atomic<std::size_t> g_unfinished_line_bytes = 0;

// Serialises whole lines from the connection threads.
std::mutex g_log_mutex;

void log_line(std::ostream& err, const std::string& line) {
    const std::lock_guard lock(g_log_mutex);
    err << line << '\n' << std::flush;
}

std::int64_t now_ticks() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

// Places for list replies; a connection that is giving way stops waiting for one.
class ListReplySlots {
  public:
    explicit ListReplySlots(std::size_t count) : m_free(count) {}

    // Waits for a free place and takes it (true), or returns false once giving_way is set.
    // Connection threads.
    bool take(const std::atomic<bool>& giving_way) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_free > 0 || giving_way.load(); });
        if (giving_way.load()) {
            return false;
        }
        --m_free;
        return true;
    }

    // Returns a place taken by take. Connection threads.
    void give_back() {
        {
            const std::lock_guard lock(m_mutex);
            ++m_free;
        }
        m_changed.notify_all();
    }

    // Makes waiters look at their giving_way flag again; call after setting one. Any thread.
    void wake_waiters() {
        {
            // Taken so that a waiter between its test and its wait cannot miss the flag.
            const std::lock_guard lock(m_mutex);
        }
        m_changed.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_free;
};

// The list-reply place one connection holds, from its request until its reply has been written.
class ListReplyLease {
  public:
    explicit ListReplyLease(ListReplySlots& slots) : m_slots(slots) {}
    ~ListReplyLease() { give_back(); }
    ListReplyLease(const ListReplyLease&) = delete;
    ListReplyLease& operator=(const ListReplyLease&) = delete;

    bool take(const std::atomic<bool>& giving_way) {
        m_held = m_slots.take(giving_way);
        return m_held;
    }
    void give_back() {
        if (m_held) {
            m_held = false;
            m_slots.give_back();
        }
    }

  private:
    ListReplySlots& m_slots;
    bool m_held = false;
};

// Every open connection, counted until its thread is done with it. When one more client arrives
// than the daemon holds, the connection that has been quiet the longest gives way, so idle clients
// and clients that never read can never keep others out.
class Connections {
  public:
    struct Entry {
        explicit Entry(platform::UniqueFd descriptor)
            : fd(std::move(descriptor)), last_active(now_ticks()) {}

        platform::UniqueFd fd;  // closed only under the registry's mutex
        std::atomic<std::int64_t> last_active;
        std::atomic<bool> giving_way = false;
    };
    using Handle = std::list<Entry>::iterator;

    Connections(std::size_t capacity, ListReplySlots& slots)
        : m_capacity(capacity), m_slots(slots) {}

    // Returns once one more connection fits: while every place is taken, makes the quietest
    // connections give way and waits until their threads are done with them. Accept loop only.
    void make_room() {
        std::unique_lock lock(m_mutex);
        while (m_entries.size() >= m_capacity) {
            // Only as many give way as the newcomer needs, however long their threads take.
            if (m_leaving <= m_entries.size() - m_capacity) {
                give_way(quietest());
            }
            m_changed.wait(lock);
        }
    }

    // Registers a connection. Accept loop only, after make_room.
    Handle add(platform::UniqueFd fd) {
        const std::lock_guard lock(m_mutex);
        m_entries.emplace_back(std::move(fd));
        return std::prev(m_entries.end());
    }

    // Closes the connection and forgets it; its thread does nothing with it afterwards. Any thread.
    void remove(Handle handle) {
        {
            const std::lock_guard lock(m_mutex);
            if (handle->giving_way.load()) {
                --m_leaving;
            }
            // Closed under the mutex, so give_way can never reach a descriptor handed out again.
            m_entries.erase(handle);
        }
        m_changed.notify_all();
    }

  private:
    Entry& quietest() {
        Entry* found = nullptr;
        for (Entry& entry : m_entries) {
            if (!entry.giving_way.load() &&
                (found == nullptr || entry.last_active.load() < found->last_active.load())) {
                found = &entry;
            }
        }
        // More connections than places, and fewer leaving than that excess: one stays.
        return *found;
    }

    // Ends the connection both ways: its thread, whether reading, writing or waiting for a list
    // place, stops and closes it.
    void give_way(Entry& entry) {
        entry.giving_way.store(true);
        ++m_leaving;
        platform::shut_down(entry.fd.get());
        m_slots.wake_waiters();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_capacity;
    ListReplySlots& m_slots;
    std::size_t m_leaving = 0;  // entries giving way whose threads are not done yet
    std::list<Entry> m_entries;
};

// Counts the bytes of a request line not finished yet, beyond the read buffer, against the budget
// shared by all connections.
class UnfinishedLine {
  public:
    UnfinishedLine() = default;
    ~UnfinishedLine() { g_unfinished_line_bytes.fetch_sub(counted()); }
    UnfinishedLine(const UnfinishedLine&) = delete;
    UnfinishedLine& operator=(const UnfinishedLine&) = delete;

    // Takes in bytes just read; throws Error when the line they leave unfinished does not fit the
    // budget.
    void take_in(const char* data, std::size_t size) {
        const std::size_t before = counted();
        const void* last_feed = ::memrchr(data, '\n', size);
        m_length =
            last_feed != nullptr
                ? static_cast<std::size_t>(data + size - static_cast<const char*>(last_feed)) - 1
                : m_length + size;
        const std::size_t after = counted();
        if (after <= before) {
            g_unfinished_line_bytes.fetch_sub(before - after);
        } else if (g_unfinished_line_bytes.fetch_add(after - before) + (after - before) >
                   k_unfinished_line_budget) {
            throw Error("too many unfinished request lines");
        }
    }

  private:
    std::size_t counted() const {
        return m_length > json::LineReader::k_buffer_size
                   ? m_length - json::LineReader::k_buffer_size
                   : 0;
    }

    std::size_t m_length = 0;
};

// Reads a connection, notes when its client last sent anything, and gives back the list place of
// the reply before: the loop reads again only once that reply is written.
class ConnectionSource : public json::ByteSource {
  public:
    ConnectionSource(Connections::Entry& entry, ListReplyLease& lease)
        : m_source(entry.fd.get()), m_entry(entry), m_lease(lease) {}

    std::size_t read_some(char* data, std::size_t size) override {
        m_lease.give_back();
        const std::size_t n = m_source.read_some(data, size);
        m_entry.last_active.store(now_ticks());
        m_unfinished.take_in(data, n);
        return n;
    }

  private:
    json::FdSource m_source;
    Connections::Entry& m_entry;
    ListReplyLease& m_lease;
    UnfinishedLine m_unfinished;
};

// Counts a reply's unsent bytes against the shared budget while it waits for its reader.
class UnreadReply {
  public:
    // Throws Error when the budget cannot hold size more bytes.
    explicit UnreadReply(std::size_t size) : m_size(size > k_small_reply ? size : 0) {
        if (g_unread_reply_bytes.fetch_add(m_size) + m_size > k_unread_reply_budget) {
            g_unread_reply_bytes.fetch_sub(m_size);
            throw Error("too many replies unread");
        }
    }
    ~UnreadReply() { g_unread_reply_bytes.fetch_sub(m_size); }
    UnreadReply(const UnreadReply&) = delete;
    UnreadReply& operator=(const UnreadReply&) = delete;

  private:
    std::size_t m_size;
};

// Writes replies, giving a reply up when its client takes none of it for a while, or at once
// when it would wait and too many others already wait.
class ConnectionSink : public json::ByteSink {
  public:
    explicit ConnectionSink(int fd) : m_fd(fd) {}

    std::size_t write_some(const char* data, std::size_t size) override {
        std::size_t sent = platform::send_within(m_fd, data, size, std::chrono::milliseconds(0));
        if (sent > 0) {
            return sent;
        }
        const UnreadReply waiting(size);
        sent = platform::send_within(
            m_fd, data, size,
            std::chrono::duration_cast<std::chrono::milliseconds>(k_reply_patience));
        if (sent == 0) {
            throw Error("reply unread for " + std::to_string(k_reply_patience.count()) +
                        " seconds");
        }
        return sent;
    }
    void flush() override {}

  private:
    int m_fd;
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

void serve_connection(Connections::Handle handle, Connections& connections, ListReplySlots& slots,
                      std::shared_ptr<const core::QuillMark> agent, std::ostream& err) {
    try {
        ListReplyLease lease(slots);
        ConnectionSource input(*handle, lease);
        ConnectionSink output(handle->fd.get());
        json::serve_lines(
            input, output,
            [&](const std::string& method, const json::Value* params) {
                // Notifications get no reply, so the loop may call again without reading.
                lease.give_back();
                if (answers_with_a_list(method) && !lease.take(handle->giving_way)) {
                    throw Error("connection closed for another client");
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
    // Each thread would otherwise get a heap of its own, up to eight per core, and a large reply
    // built on one leaves memory there that no other thread reuses; two heaps keep the daemon
    // small. Should the setting fail, the daemon only uses more memory.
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
