#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <memory>

#include "json/rpc_lines.h"

namespace corvale::core {
class QuillMark;
}

namespace corvale::control {

// The longest request line the daemon reads; a longer one gets a parse error and ends its
// connection.
inline constexpr std::size_t k_max_request_line = 64 * 1024;

// Serves one connection, one JSON-RPC message per line, until the client closes its side;
// throws Error when reading or writing the connection fails. Any thread, one call per connection.
void handle_connection(json::ByteSource& input, json::ByteSink& output,
                       const core::QuillMark& agent);

// Raises the descriptor limit, takes the socket path over (whatever is there is removed), listens
// on it with mode 0600, writes "control API listening on {}" to err and serves every connection on
// a thread of its own, for ever, at most 4096 at once. A reply waits for its reader however long
// it takes; the connection quiet the longest (taking no reply bytes, sending no request) gives way,
// closed both ways, when a new client needs its place or when the replies waiting for their
// readers hold more than 32 MiB. At most four replies that list records are built at once, long
// ones a page at a time. A failed connection is reported on err as "control connection error: {}".
// Throws Error when a setup step or accepting fails; never returns otherwise. Main thread; err is
// then written from the connection threads as well, one whole line at a time.
[[noreturn]] void run_uds(const std::filesystem::path& path,
                          std::shared_ptr<const core::QuillMark> agent, std::ostream& err);

}  // namespace corvale::control
