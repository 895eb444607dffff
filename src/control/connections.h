#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "platform/unique_fd.h"

namespace corvale::control {

// The steady clock's count now, as connections note their last activity. Any thread.
std::int64_t now_ticks();

// Places for building list replies; a connection that is giving way stops waiting for one.
class ListReplySlots {
  public:
    explicit ListReplySlots(std::size_t count) : m_free(count) {}

    // Waits for a free place and takes it (true), or returns false once giving_way is set.
    // Connection threads.
    bool take(const std::atomic<bool>& giving_way);
    // Returns a place taken by take. Connection threads.
    void give_back();
    // Makes waiters look at their giving_way flag again; call after setting one. Any thread.
    void wake_waiters();

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_free;
};

// The list place one connection holds while it builds (a piece of) a list reply; it goes back at
// the end of the lease however that comes, a thrown error included.
class ListReplyLease {
  public:
    explicit ListReplyLease(ListReplySlots& slots) : m_slots(slots) {}
    ~ListReplyLease() { give_back(); }
    ListReplyLease(const ListReplyLease&) = delete;
    ListReplyLease& operator=(const ListReplyLease&) = delete;

    // As ListReplySlots::take, but true at once when the place is held already: a lease never
    // holds two. The place is held until give_back or the end of the lease.
    bool take(const std::atomic<bool>& giving_way);
    // Returns the place when one is held. Never throws.
    void give_back();

  private:
    ListReplySlots& m_slots;
    bool m_held = false;
};

// Every open connection, counted until its thread is done with it. When one more client arrives
// than the daemon holds, or the replies waiting for their readers need more memory than the daemon
// gives them, the connection that has been quiet the longest gives way, so idle clients and
// clients that never read can never keep others out.
class Connections {
  public:
    struct Entry {
        explicit Entry(platform::UniqueFd descriptor)
            : fd(std::move(descriptor)), last_active(now_ticks()) {}

        platform::UniqueFd fd;  // closed only under the registry's mutex
        // When the client last sent a request or took bytes of a reply.
        std::atomic<std::int64_t> last_active;
        std::atomic<bool> giving_way = false;
        // Bytes of a reply built and waiting for this client to take them, counted in the budget.
        std::atomic<std::size_t> unread_reply_bytes = 0;
    };
    using Handle = std::list<Entry>::iterator;

    Connections(std::size_t capacity, ListReplySlots& slots)
        : m_capacity(capacity), m_slots(slots) {}

    // Returns once one more connection fits: while every place is taken, makes the quietest
    // connections give way and waits until their threads are done with them. Accept loop only.
    void make_room();
    // Registers a connection. Accept loop only, after make_room.
    Handle add(platform::UniqueFd fd);
    // Closes the connection and forgets it; its thread does nothing with it afterwards. Once the
    // last one is gone, returns the memory the daemon no longer uses to the system. Any thread.
    void remove(Handle handle);
    // While the unread reply bytes of all connections, less those of connections already giving
    // way, are more than budget, makes the quietest connection holding such bytes give way (the
    // caller's own among them). Connection threads.
    void free_reply_memory(const std::atomic<std::size_t>& unread, std::size_t budget);

  private:
    // The connection quiet the longest among those not giving way that hold unread reply bytes
    // (every one when holding_replies is false); null when there is none. Under m_mutex.
    Entry* quietest(bool holding_replies);
    // Ends the connection both ways: its thread, reading or writing, stops and closes it; one
    // waiting for a list place stops once the waiters are woken. Under m_mutex.
    void give_way(Entry& entry);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_capacity;
    ListReplySlots& m_slots;
    std::size_t m_leaving = 0;  // entries giving way whose threads are not done yet
    std::list<Entry> m_entries;
};

}  // namespace corvale::control
