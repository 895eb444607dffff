#include "control/daemon.h"

#include <exception>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "control/methods.h"
#include "platform/unix_socket.h"

namespace corvale::control {
namespace {

// Serialises whole lines from the connection threads.
std::mutex g_log_mutex;

void log_line(std::ostream& err, const std::string& line) {
    const std::lock_guard lock(g_log_mutex);
    err << line << '\n' << std::flush;
}

void remove_existing(const std::filesystem::path& path) {
    std::error_code ec;
    // Follows a symbolic link, so a dangling one is left for bind to refuse.
    if (!std::filesystem::exists(path, ec)) {
        return;
    }
    if (!std::filesystem::remove(path, ec) && ec) {
        throw os_error(ec.value());
    }
}

void serve_connection(platform::UniqueFd connection, std::shared_ptr<const core::QuillMark> agent,
                      std::ostream& err) {
    try {
        json::FdSource input(connection.get());
        json::FdSink output(connection.get());
        handle_connection(input, output, *agent);
    } catch (const std::exception& e) {
        log_line(err, "control connection error: " + error_text(e));
    } catch (...) {
        log_line(err, "control connection error: unknown failure");
    }
}

}  // namespace

void handle_connection(json::ByteSource& input, json::ByteSink& output,
                       const core::QuillMark& agent) {
    json::serve_lines(
        input, output,
        [&agent](const std::string& method, const json::Value* params) {
            return handle_method(method, params, agent);
        },
        false);
}

void run_uds(const std::filesystem::path& path, std::shared_ptr<const core::QuillMark> agent,
             std::ostream& err) {
    remove_existing(path);
    const platform::UniqueFd listener = platform::listen_unix(path);
    log_line(err, "control API listening on " + path.string());
    for (;;) {
        platform::UniqueFd connection = platform::accept_unix(listener);
        try {
            // Nobody waits for a connection: each ends on its own when its client is done.
            std::thread(serve_connection, std::move(connection), agent, std::ref(err)).detach();
        } catch (const std::system_error& e) {
            // The connection is closed with the thread state that never ran.
            log_line(err, "control connection error: " + error_text(e));
        }
    }
}

}  // namespace corvale::control
