/*
 * Runs child programs with their standard streams redirected, in three styles that share spawn,
 * wait_status and the Pipe owner. run_process feeds input and collects output in one poll loop,
 * ChildProcess leaves reading and writing to its caller, and BackgroundProcess hands its output to
 * a reader thread that fills buffers under a mutex. In each, the parent must close its copies of
 * the child's pipe ends after spawn, or end of stream would not arrive. A process id is reset to
 * -1 once it is no longer to be signalled or waited for.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/error.h"

extern char** environ;

namespace corvale::testing {
namespace {

// Merges through a map, so an override replaces the inherited entry and each name appears once.
std::vector<std::string> child_environment(const ProcessOptions& options) {
    std::map<std::string, std::string> vars;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
        const auto eq = text.find('=');
        if (eq != std::string::npos) {
            vars[text.substr(0, eq)] = text.substr(eq + 1);
        }
    }
    for (const auto& [name, value] : options.env) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) {
        out.push_back(name + "=" + value);
    }
    return out;
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Both ends are closed on destruction unless released first, so a failed fork or poll leaks
// no descriptor.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        // O_CLOEXEC keeps these descriptors out of executed programs; a child holding a stray
        // write end would delay end of stream. The copies dup2 makes in spawn do not carry the
        // flag, so the standard streams survive execve.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw Error(std::string("pipe: ") + std::strerror(errno));
        }
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        close_fd(read_end);
        close_fd(write_end);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    // Hands the descriptor to the caller and leaves -1 behind, so the destructor will not close
    // it.
    static int release(int& fd) {
        const int out = fd;
        fd = -1;
        return out;
    }
};

// Starts program with the given descriptors as its standard streams (-1: /dev/null).
pid_t spawn(const std::string& program, const ProcessOptions& options, int in, int out, int err) {
    // All strings and pointer arrays are built before fork: in a process with several threads, the
    // child may not rely on allocation before execve. argv and envp point into args and env, so
    // those vectors must not change once the pointers are taken.
    std::vector<std::string> env = child_environment(options);
    std::vector<std::string> args = {program};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
        throw Error(std::string("fork: ") + std::strerror(errno));
    }
    // The child resets SIGPIPE because an ignored signal stays ignored across execve, and the
    // callers here ignore it. execve takes program as a path and does not search PATH.
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(in >= 0 ? in : null_fd, 0);
        ::dup2(out >= 0 ? out : null_fd, 1);
        ::dup2(err >= 0 ? err : null_fd, 2);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

int wait_status(pid_t pid, int* signal_out) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw Error(std::string("waitpid: ") + std::strerror(errno));
        }
    }
    // An exit status lies between 0 and 255, so the -1 returned for a signal cannot be mistaken
    // for one.
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (signal_out != nullptr) {
        *signal_out = WTERMSIG(status);
    }
    return -1;
}

}  // namespace

ProcessResult run_process(const std::string& program, const ProcessOptions& options) {
    // Writing to a child that exited early must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    Pipe in;
    Pipe out;
    Pipe err;
    // The pipe is replaced by a pseudo-terminal: read_end becomes the master and write_end the
    // child's side. openpty does not set close-on-exec, so it is added afterwards.
    if (options.terminal_output) {
        close_fd(out.read_end);
        close_fd(out.write_end);
        termios raw{};
        ::cfmakeraw(&raw);
        if (::openpty(&out.read_end, &out.write_end, nullptr, &raw, nullptr) != 0) {
            throw Error(std::string("openpty: ") + std::strerror(errno));
        }
        ::fcntl(out.read_end, F_SETFD, FD_CLOEXEC);
        ::fcntl(out.write_end, F_SETFD, FD_CLOEXEC);
    }
    const pid_t pid = spawn(program, options, in.read_end, out.write_end, err.write_end);
    close_fd(in.read_end);
    close_fd(out.write_end);
    close_fd(err.write_end);

    ProcessResult result;
    std::size_t written = 0;
    // The loop closes these as their streams end; the pipes close whatever an exception leaves.
    int& in_fd = in.write_end;
    // With no input the child sees end of file at once. Otherwise the descriptor is made
    // non-blocking, since a blocking write larger than the free pipe space could wait for a child
    // that is itself waiting for its output to be read.
    if (options.input.empty()) {
        close_fd(in_fd);
    } else {
        ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    int& out_fd = out.read_end;
    int& err_fd = err.read_end;
    char buffer[65536];
    while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
        // poll skips negative descriptors and reports no events for them, so closed streams can
        // keep their slots.
        pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Error(std::string("poll: ") + std::strerror(errno));
        }
        if (in_fd >= 0 && fds[0].revents != 0) {
            const ssize_t n =
                ::write(in_fd, options.input.data() + written, options.input.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            }
            // A write error such as EPIPE, from a child that closed its input, just ends the
            // feeding. After the last byte the close gives the child its end of file.
            if ((n < 0 && errno != EAGAIN) || written == options.input.size()) {
                close_fd(in_fd);
            }
        }
        for (int k : {1, 2}) {
            int& fd = k == 1 ? out_fd : err_fd;
            if (fd >= 0 && fds[k].revents != 0) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    (k == 1 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    // Reached at end of file and on errors; on Linux a terminal master reports EIO
                    // once the child's side is closed.
                    close_fd(fd);
                }
            }
        }
    }
    // Waiting comes after draining, because a child blocked on a full pipe would never exit.
    result.status = wait_status(pid, &result.signal);
    return result;
}

ChildProcess::ChildProcess(const std::string& program, const ProcessOptions& options) {
    ::signal(SIGPIPE, SIG_IGN);
    Pipe in;
    Pipe out;
    m_pid = spawn(program, options, in.read_end, out.write_end, -1);
    close_fd(in.read_end);
    close_fd(out.write_end);
    // Ownership moves here only after spawn succeeded; if it throws, the Pipe objects still close
    // everything.
    m_in = Pipe::release(in.write_end);
    m_out = Pipe::release(out.read_end);
}

ChildProcess::~ChildProcess() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        try {
            // finish() also reaps the killed child and closes its standard input.
            finish();
        } catch (const std::exception&) {
            // A destructor must not throw; the child is killed, so at worst it stays a zombie.
        }
    }
    if (m_out >= 0) {
        ::close(m_out);
    }
}

void ChildProcess::write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take part of the bytes: of 10 bytes with 4 taken, the next one starts at
        // offset 4 with 6 left.
        const ssize_t n = ::write(m_in, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Error(std::string("write: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> ChildProcess::read_line() {
    char buffer[4096];
    for (;;) {
        // Looks in the leftovers before reading: if one read brings "a\nb\n", this call returns
        // "a" and the next returns "b" without touching the pipe.
        const auto newline = m_pending.find('\n');
        if (newline != std::string::npos) {
            std::string line = m_pending.substr(0, newline);
            m_pending.erase(0, newline + 1);
            return line;
        }
        const ssize_t n = ::read(m_out, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        m_pending.append(buffer, static_cast<std::size_t>(n));
    }
}

int ChildProcess::finish() {
    // Closing input first lets a child that reads to end of file finish; waiting first could block
    // forever. A second call finds no process and returns -1.
    if (m_in >= 0) {
        ::close(m_in);
        m_in = -1;
    }
    if (m_pid <= 0) {
        return -1;
    }
    const int status = wait_status(m_pid, nullptr);
    m_pid = -1;
    return status;
}

BackgroundProcess::BackgroundProcess(const std::string& program, const ProcessOptions& options) {
    ::signal(SIGPIPE, SIG_IGN);
    Pipe out;
    Pipe err;
    m_pid = spawn(program, options, -1, out.write_end, err.write_end);
    close_fd(out.write_end);
    close_fd(err.write_end);
    const int out_fd = Pipe::release(out.read_end);
    const int err_fd = Pipe::release(err.read_end);
    // The thread takes over both descriptors by value and closes them in drain.
    m_reader = std::thread([this, out_fd, err_fd] { drain(out_fd, err_fd); });
}

BackgroundProcess::~BackgroundProcess() {
    if (m_pid > 0) {
        try {
            stop(SIGKILL);
        } catch (const std::exception&) {
            // A destructor must not throw; the child is killed, so at worst it stays a zombie.
        }
    }
    // Still needed when stop() threw before its own join, as destroying a joinable std::thread
    // ends the program.
    if (m_reader.joinable()) {
        m_reader.join();
    }
}

void BackgroundProcess::drain(int out_fd, int err_fd) {
    char buffer[65536];
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int k : {0, 1}) {
            int& fd = k == 0 ? out_fd : err_fd;
            if (fd < 0 || fds[k].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                // The lock covers just the append, not poll or read, so callers are not kept
                // waiting while the child is silent.
                const std::lock_guard lock(m_mutex);
                (k == 0 ? m_out : m_err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close_fd(fd);
            }
            m_changed.notify_all();
        }
    }
    close_fd(out_fd);
    close_fd(err_fd);
    const std::lock_guard lock(m_mutex);
    // Set under the lock, so read_err_line cannot test it, miss the change and then sleep for
    // good.
    m_ended = true;
    m_changed.notify_all();
}

std::optional<std::string> BackgroundProcess::read_err_line() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Moves an offset instead of erasing, because stop() returns the full text. With
        // "up\nok\n" the first call returns "up" and sets the offset to 3, the second returns "ok"
        // and sets it to 6.
        const auto newline = m_err.find('\n', m_err_read);
        if (newline != std::string::npos) {
            std::string line = m_err.substr(m_err_read, newline - m_err_read);
            m_err_read = newline + 1;
            return line;
        }
        if (m_ended) {
            return std::nullopt;
        }
        // Releases the mutex while waiting so drain can append; the loop then searches again,
        // which also covers spurious wakeups.
        m_changed.wait(lock);
    }
}

ProcessResult BackgroundProcess::stop(int signal_number) {
    ProcessResult result;
    if (m_pid > 0) {
        ::kill(m_pid, signal_number);
        const pid_t pid = m_pid;
        // Cleared before waiting, so a failed wait does not lead to a second signal. A later
        // stop() sends nothing and returns the same output with status -1.
        m_pid = -1;
        result.status = wait_status(pid, &result.signal);
    }
    // The streams end once no process holds them open any more.
    if (m_reader.joinable()) {
        // Joined without holding m_mutex, which drain needs in order to finish.
        m_reader.join();
    }
    const std::lock_guard lock(m_mutex);
    result.out = m_out;
    result.err = m_err;
    return result;
}

}  // namespace corvale::testing
