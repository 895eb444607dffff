#pragma once

namespace corvale::platform {

// An open file descriptor, closed on destruction; -1 holds none.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    // Returns the descriptor, still owned, or -1; never throws.
    int get() const { return m_fd; }
    // Gives up ownership and returns the descriptor; never throws.
    int release();

  private:
    int m_fd = -1;
};

}  // namespace corvale::platform
