#include "control/reply_writer.h"

#include <algorithm>
#include <chrono>

#include "control/budgets.h"
#include "platform/unix_socket.h"

namespace corvale::control {
namespace {

// Bytes sent at once. The kernel frees room in a socket only when its reader has taken a whole
// send, so small sends let the next one through, and show that the reader took something, after
// every few kilobytes a slow reader takes.
constexpr std::size_t k_send_step = 4096;
// How often a writer whose client has no room looks whether it has taken a step meanwhile: the
// socket reports room only once most of its buffer is free.
constexpr auto k_progress_check = std::chrono::seconds(1);

}  // namespace

std::size_t ReplyWriter::write_some(const char* data, std::size_t size) {
    // A piece of a reply is written from one buffer, handed out a step at a time up to its end;
    // the whole buffer is held until the last step is sent.
    if (data + size != m_piece_end) {
        m_piece_end = data + size;
        m_piece_size = size;
    }
    const std::size_t step = std::min(size, k_send_step);
    std::size_t sent = platform::send_within(m_entry.fd.get(), data, step, {});
    if (sent == 0) {
        const UnreadReply waiting(m_connections, m_entry, m_piece_size);
        while (sent == 0) {
            sent = platform::send_within(
                m_entry.fd.get(), data, step,
                std::chrono::duration_cast<std::chrono::milliseconds>(k_progress_check));
        }
    }
    m_entry.last_active.store(now_ticks());
    return sent;
}

}  // namespace corvale::control
