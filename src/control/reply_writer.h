#pragma once

#include <cstddef>

#include "control/connections.h"
#include "json/rpc_lines.h"

namespace corvale::control {

// Writes a connection's replies as fast as its client takes them, however slowly that is: a reply
// is never given up on a clock, only when its connection gives way. What the client takes counts
// as activity, so a slow reader stays ahead of clients that take nothing when places or memory
// run short.
class ReplyWriter : public json::ByteSink {
  public:
    ReplyWriter(Connections& connections, Connections::Entry& entry)
        : m_connections(connections), m_entry(entry) {}

    // Sends some of the bytes once the client has room for them, waiting as long as it takes;
    // throws Error with the system's text when the client went away or the connection gave way
    // ("Broken pipe"). The connection's thread.
    std::size_t write_some(const char* data, std::size_t size) override;
    // Does nothing: writes are unbuffered.
    void flush() override {}

  private:
    Connections& m_connections;
    Connections::Entry& m_entry;
    // The end and length of the piece being written, as counted while it waits for the reader.
    const char* m_piece_end = nullptr;
    std::size_t m_piece_size = 0;
};

}  // namespace corvale::control
