#pragma once

#include <cstddef>
#include <filesystem>

namespace corvale::platform {

// An open file descriptor, closed on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    // Gives up ownership and returns the descriptor.
    int release();

  private:
    int m_fd = -1;
};

// Binds a listening stream socket at path that only its owner may use: the file is created
// under a umask that leaves the owner's bits alone (no other user can connect at any moment),
// then set to 0600. Throws Error with the system's text; after a failed permission change the
// socket file is left in place. Call before other threads start: it changes the umask briefly.
UniqueFd listen_unix(const std::filesystem::path& path);

// Waits for and returns the next connection. A connection that went away before it was taken is
// skipped; while the process or system is out of descriptors or memory it waits and tries again.
// Throws Error with the system's text on any other failure. Any thread.
UniqueFd accept_unix(const UniqueFd& listener);

// Ends the reading side of a connection that another thread may be blocked reading: its read then
// sees the end of the input. Never throws; any thread, while the descriptor is still open.
void stop_reading(int fd);

// Raises this process's soft limit on open descriptors to its hard limit and returns the soft
// limit in force afterwards (the old one when raising fails). Never throws; call at start-up.
std::size_t raise_descriptor_limit();

// Connects to the stream socket at path; throws Error with the system's text, or
// "socket path is too long" when path does not fit a socket address. Any thread.
UniqueFd connect_unix(const std::filesystem::path& path);

}  // namespace corvale::platform
