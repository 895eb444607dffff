#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "platform/unique_fd.h"

namespace corvale::platform {

// Binds a listening stream socket at path that only its owner may use: the file is created
// under a umask that leaves the owner's bits alone (no other user can connect at any moment),
// then set to 0600. Throws Error with the system's text; after a failed permission change the
// socket file is left in place. Call before other threads start: it changes the umask briefly.
UniqueFd listen_unix(const std::filesystem::path& path);

// Waits until a client is waiting to be accepted on the listener; throws Error with the system's
// text. Any thread.
void wait_for_client(const UniqueFd& listener);

// Waits for and returns the next connection; a connection that went away before it was taken is
// skipped. Throws Error with the system's text on any other failure, lack of descriptors included.
// Any thread.
UniqueFd accept_unix(const UniqueFd& listener);

// Sends up to size bytes as soon as the peer has room for some, waiting at most patience for it;
// returns how many were sent, 0 when none could be within patience. Throws Error with the
// system's text (a peer that went away or a connection shut down gives "Broken pipe"). Any thread.
std::size_t send_within(int fd, const char* data, std::size_t size,
                        std::chrono::milliseconds patience);

// Shuts a connection in both directions: a thread blocked reading it sees the end of the input,
// one blocked writing or waiting to write it fails. Never throws; any thread, while the descriptor
// is still open.
void shut_down(int fd);

// Raises this process's soft limit on open descriptors to its hard limit and returns the soft
// limit in force afterwards (the old one when raising fails). Never throws; call at start-up.
std::size_t raise_descriptor_limit();

// Connects to the stream socket at path; throws Error with the system's text, or
// "socket path is too long" when path does not fit a socket address. Any thread.
UniqueFd connect_unix(const std::filesystem::path& path);

}  // namespace corvale::platform
