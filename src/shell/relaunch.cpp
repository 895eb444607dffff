#include "shell/relaunch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

extern char** environ;

namespace corvale::shell {
namespace {

constexpr std::string_view k_channel_variable = "CORVALE_START_NOTICE_FD";
constexpr char k_running = 'r';

using Clock = std::chrono::steady_clock;

// The outcome of a child that ended before it told that it runs; empty for status 0.
std::string ending(const std::string& program, int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) {
            return "";
        }
        return program + " stopped at start with exit status " +
               std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return program + " was killed at start by signal " + std::to_string(WTERMSIG(status)) +
               " (" + ::strsignal(WTERMSIG(status)) + ")";
    }
    return program + " stopped at start";
}

// This process's environment with the channel variable set to the descriptor number.
std::vector<std::string> child_environment(int channel) {
    std::vector<std::string> variables;
    const std::string prefix = std::string(k_channel_variable) + "=";
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with(prefix)) {
            variables.emplace_back(*entry);
        }
    }
    variables.push_back(prefix + std::to_string(channel));
    return variables;
}

pid_t spawn(const std::string& program, int channel_end) {
    // The child's copy of the channel goes to a number of its own without close-on-exec; every
    // other descriptor of the pair stays close-on-exec, so no other child keeps the channel open.
    const int child_channel = channel_end == 3 ? 4 : 3;
    std::vector<std::string> variables = child_environment(child_channel);
    std::vector<char*> envp;
    for (std::string& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    std::string path = program;
    char* const argv[] = {path.data(), nullptr};

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, channel_end, child_channel);
    pid_t pid = -1;
    // posix_spawn reports a program that cannot be executed (missing, not executable, a missing
    // interpreter) as its result rather than as a child that exits with 127.
    const int code = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (code != 0) {
        throw Error("cannot start " + program + ": " + os_error(code).what());
    }
    return pid;
}

}  // namespace

pid_t start_and_await(const std::filesystem::path& program, std::chrono::seconds limit) {
    int pair[2];
    // A socket rather than a pipe: the child writes with MSG_NOSIGNAL, so a starter that is
    // already gone cannot kill it with SIGPIPE.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        throw Error("cannot start " + program.string() + ": " + os_error(errno).what());
    }
    platform::UniqueFd ours(pair[0]);
    pid_t pid = -1;
    {
        platform::UniqueFd theirs(pair[1]);
        pid = spawn(program.string(), theirs.get());
    }
    const auto deadline = Clock::now() + limit;
    bool channel_open = true;
    for (;;) {
        // A child that ended closed its end; one that still runs is looked at every 50 ms, as it
        // may have closed its end without telling.
        if (channel_open) {
            pollfd poll_fd{ours.get(), POLLIN, 0};
            if (::poll(&poll_fd, 1, 50) > 0) {
                char byte = 0;
                const ssize_t n = ::recv(ours.get(), &byte, 1, 0);
                if (n == 1 && byte == k_running) {
                    return pid;
                }
                if (n == 0) {
                    channel_open = false;
                }
            }
        } else {
            ::usleep(50'000);
        }
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            const std::string failure = ending(program.string(), status);
            if (failure.empty()) {
                return pid;
            }
            throw Error(failure);
        }
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            throw Error(program.string() + " did not tell that it runs within " +
                        std::to_string(limit.count()) + " s");
        }
    }
}

StartNotice StartNotice::take() {
    StartNotice notice;
    const char* value = std::getenv(k_channel_variable.data());
    if (value == nullptr) {
        return notice;
    }
    char* end = nullptr;
    const long number = std::strtol(value, &end, 10);
    ::unsetenv(k_channel_variable.data());
    if (end == value || *end != '\0' || number < 0 || number > 1'000'000) {
        return notice;
    }
    const int fd = static_cast<int>(number);
    int type = 0;
    socklen_t length = sizeof type;
    // Only a socket is taken: a stray number must not close a descriptor that is something else.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return notice;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    notice.m_channel = platform::UniqueFd(fd);
    return notice;
}

void StartNotice::send() {
    if (m_channel.get() < 0) {
        return;
    }
    ::send(m_channel.get(), &k_running, 1, MSG_NOSIGNAL);
    m_channel = platform::UniqueFd();
}

}  // namespace corvale::shell
