/*
 * Closes an owned descriptor on destruction or when a move replaces it; release hands it over
 * unclosed.
 */
#include "platform/unique_fd.h"

#include <unistd.h>

namespace corvale::platform {

UniqueFd::~UniqueFd() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = other.release();
    }
    return *this;
}

int UniqueFd::release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

}  // namespace corvale::platform
