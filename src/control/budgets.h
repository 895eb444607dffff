#pragma once

#include <cstddef>

#include "control/connections.h"

namespace corvale::control {

// Counts the bytes of a request line not finished yet, beyond the read buffer, against 64 MiB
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

// Counts the bytes of a reply longer than 4 KiB that wait for its reader against 32 MiB shared by
// all connections, from construction to destruction. When the budget is spent, the quietest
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
