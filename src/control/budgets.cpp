#include "control/budgets.h"

#include <atomic>
#include <cstring>

#include "base/error.h"
#include "json/rpc_lines.h"

namespace corvale::control {
namespace {

// Replies longer than this wait for their readers within a budget shared by all connections; a
// shorter one is never counted.
constexpr std::size_t k_small_reply = 4096;
// The most bytes of built replies that wait for their readers at once, over all connections.
constexpr std::size_t k_unread_reply_budget = 32 * 1024 * 1024;
// The most bytes of unfinished request lines held beyond the read buffers, over all connections.
constexpr std::size_t k_unfinished_line_budget = 64 * 1024 * 1024;

// Bytes of replies longer than k_small_reply now waiting for their readers.
std::atomic<std::size_t> g_unread_reply_bytes = 0;
// Bytes of unfinished request lines beyond the read buffers.
std::atomic<std::size_t> g_unfinished_line_bytes = 0;

}  // namespace

UnfinishedLine::~UnfinishedLine() {
    g_unfinished_line_bytes.fetch_sub(counted());
}

void UnfinishedLine::take_in(const char* data, std::size_t size) {
    const std::size_t before = counted();
    const void* last_feed = ::memrchr(data, '\n', size);
    m_length = last_feed != nullptr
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

std::size_t UnfinishedLine::counted() const {
    return m_length > json::LineReader::k_buffer_size ? m_length - json::LineReader::k_buffer_size
                                                      : 0;
}

UnreadReply::UnreadReply(Connections& connections, Connections::Entry& entry, std::size_t size)
    : m_entry(entry), m_size(size > k_small_reply ? size : 0) {
    if (m_size == 0) {
        return;
    }
    m_entry.unread_reply_bytes.store(m_size);
    if (g_unread_reply_bytes.fetch_add(m_size) + m_size > k_unread_reply_budget) {
        connections.free_reply_memory(g_unread_reply_bytes, k_unread_reply_budget);
    }
}

UnreadReply::~UnreadReply() {
    if (m_size != 0) {
        m_entry.unread_reply_bytes.store(0);
        g_unread_reply_bytes.fetch_sub(m_size);
    }
}

}  // namespace corvale::control
