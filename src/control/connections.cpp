#include "control/connections.h"

#include <malloc.h>

#include <chrono>
#include <iterator>
#include <utility>

#include "platform/unix_socket.h"

namespace corvale::control {

std::int64_t now_ticks() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

bool ListReplySlots::take(const std::atomic<bool>& giving_way) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_free > 0 || giving_way.load(); });
    if (giving_way.load()) {
        if (m_free > 0) {
            // The place this waiter may have been woken for goes on to another.
            m_changed.notify_one();
        }
        return false;
    }
    --m_free;
    return true;
}

void ListReplySlots::give_back() {
    {
        const std::lock_guard lock(m_mutex);
        ++m_free;
    }
    // One place wakes one waiter: waking thousands for each place would keep every giver, and
    // the piece it has just built, waiting on the crowd.
    m_changed.notify_one();
}

void ListReplySlots::wake_waiters() {
    {
        // Taken so that a waiter between its test and its wait cannot miss the flag.
        const std::lock_guard lock(m_mutex);
    }
    m_changed.notify_all();
}

bool ListReplyLease::take(const std::atomic<bool>& giving_way) {
    if (!m_held) {
        m_held = m_slots.take(giving_way);
    }
    return m_held;
}

void ListReplyLease::give_back() {
    if (m_held) {
        m_held = false;
        m_slots.give_back();
    }
}

void Connections::make_room() {
    std::unique_lock lock(m_mutex);
    while (m_entries.size() >= m_capacity) {
        // Only as many give way as the newcomer needs, however long their threads take.
        if (m_leaving <= m_entries.size() - m_capacity) {
            // More connections than places, and fewer leaving than that excess: one stays.
            give_way(*quietest(false));
            // It may be waiting for a list place rather than on its socket.
            m_slots.wake_waiters();
        }
        m_changed.wait(lock);
    }
}

Connections::Handle Connections::add(platform::UniqueFd fd) {
    const std::lock_guard lock(m_mutex);
    m_entries.emplace_back(std::move(fd));
    return std::prev(m_entries.end());
}

void Connections::remove(Handle handle) {
    bool last = false;
    {
        const std::lock_guard lock(m_mutex);
        if (handle->giving_way.load()) {
            --m_leaving;
        }
        // Closed under the mutex, so give_way can never reach a descriptor handed out again.
        m_entries.erase(handle);
        last = m_entries.empty();
    }
    m_changed.notify_all();
    if (last) {
        // A flood of clients leaves the heap spread over memory nobody uses any more; an idle
        // daemon gives it back. Should trimming fail, the daemon only stays larger.
        ::malloc_trim(0);
    }
}

void Connections::free_reply_memory(const std::atomic<std::size_t>& unread, std::size_t budget) {
    const std::lock_guard lock(m_mutex);
    std::size_t leaving = 0;
    for (const Entry& entry : m_entries) {
        if (entry.giving_way.load()) {
            leaving += entry.unread_reply_bytes.load();
        }
    }
    // Judged on the total now, not the caller's share: replies that began to wait at the same
    // time each see the whole excess, and what is already leaving is not asked for twice.
    while (unread.load() > budget + leaving) {
        Entry* entry = quietest(true);
        if (entry == nullptr) {
            return;
        }
        leaving += entry->unread_reply_bytes.load();
        // It is sending those bytes, not waiting for a list place: the shut socket alone wakes it,
        // and waking every waiter for a place would keep thousands of others, each with a piece
        // built, waiting here for the mutex.
        give_way(*entry);
    }
}

Connections::Entry* Connections::quietest(bool holding_replies) {
    Entry* found = nullptr;
    for (Entry& entry : m_entries) {
        if (!entry.giving_way.load() && (!holding_replies || entry.unread_reply_bytes.load() > 0) &&
            (found == nullptr || entry.last_active.load() < found->last_active.load())) {
            found = &entry;
        }
    }
    return found;
}

void Connections::give_way(Entry& entry) {
    entry.giving_way.store(true);
    ++m_leaving;
    platform::shut_down(entry.fd.get());
}

}  // namespace corvale::control
