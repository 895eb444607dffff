#pragma once

#include <cstddef>

#include "control/connections.h"

namespace corvale::control {

// Replies longer than this wait for their readers within a budget shared by all connections; a
// shorter one is never counted.
inline constexpr std::size_t k_small_reply = 4096;
// The most bytes of built replies that wait for their readers at once, over all connections.
inline constexpr std::size_t k_unread_reply_budget = 32 * 1024 * 1024;
// The most bytes of unfinished request lines held beyond the read buffers, over all connections.
inline constexpr std::size_t k_unfinished_line_budget = 64 * 1024 * 1024;

// Counts the bytes of a request line not finished yet, beyond the read buffer, against the budget
// shared by all connections.
class UnfinishedLine {
  public:
    UnfinishedLine() = default;
    ~UnfinishedLine();
    UnfinishedLine(const UnfinishedLine&) = delete;
    UnfinishedLine& operator=(const UnfinishedLine&) = delete;

    // Takes in bytes just read; throws Error "too many unfinished request lines" when the line
    // they leave unfinished does not fit the budget. The connection's thread.
    void take_in(const char* data, std::size_t size);

  private:
    std::size_t counted() const;

    std::size_t m_length = 0;
};

// Counts the bytes of a reply that wait for its reader against the budget shared by all
// connections, from construction to destruction. When the budget is spent, the quietest
// connection holding such bytes gives way, this one among them: a reader that takes its reply is
// never cut while the daemon has room. Never throws. The connection's thread.
class UnreadReply {
  public:
    UnreadReply(Connections& connections, Connections::Entry& entry, std::size_t size);
    ~UnreadReply();
    UnreadReply(const UnreadReply&) = delete;
    UnreadReply& operator=(const UnreadReply&) = delete;

  private:
    Connections::Entry& m_entry;
    std::size_t m_size;
};

}  // namespace corvale::control
