#include "platform/process_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <thread>

#include "base/error.h"

extern char** environ;

namespace corvale::platform {
namespace {

// The spawn set-up functions return their error instead of setting errno.
void check(int code) {
    if (code != 0) {
        throw os_error(code);
    }
}

// The attributes every child starts with: an empty signal mask and the default disposition of
// every signal. Without them a child inherits what this process chose for itself (SIGPIPE
// ignored, signals blocked on the calling thread), which no other program expects.
class SpawnAttributes {
  public:
    SpawnAttributes() {
        check(::posix_spawnattr_init(&m_attributes));
        sigset_t none;
        sigset_t all;
        ::sigemptyset(&none);
        // glibc leaves its own internal signals out of a full set.
        ::sigfillset(&all);
        check(::posix_spawnattr_setsigmask(&m_attributes, &none));
        check(::posix_spawnattr_setsigdefault(&m_attributes, &all));
        check(::posix_spawnattr_setflags(&m_attributes,
                                         POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&m_attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &m_attributes; }

  private:
    posix_spawnattr_t m_attributes{};
};

// Standard streams on /dev/null, for a child nobody waits for: a browser that outlives this
// process must not hold the pipe that a caller reads this process's output from.
class NullStreams {
  public:
    NullStreams() {
        check(::posix_spawn_file_actions_init(&m_actions));
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            check(::posix_spawn_file_actions_addopen(&m_actions, fd, "/dev/null",
                                                     fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0));
        }
    }
    ~NullStreams() { ::posix_spawn_file_actions_destroy(&m_actions); }
    NullStreams(const NullStreams&) = delete;
    NullStreams& operator=(const NullStreams&) = delete;
    const posix_spawn_file_actions_t* get() const { return &m_actions; }

  private:
    posix_spawn_file_actions_t m_actions{};
};

// Streams: inherited, or /dev/null when the caller passes null streams.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const NullStreams* streams) {
    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const SpawnAttributes attributes;
    pid_t pid = -1;
    // posix_spawnp reports a program that cannot be executed as its result, not as a child that
    // exits with 127, so "not found" reaches the caller as the system's error.
    const int code =
        ::posix_spawnp(&pid, program.c_str(), streams != nullptr ? streams->get() : nullptr,
                       attributes.get(), argv.data(), environ);
    if (code != 0) {
        throw Error("cannot start " + program + ": " + os_error(code).text());
    }
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw os_error(errno);
        }
    }
    return status;
}

}  // namespace

void SystemProcessRunner::start(const std::string& program,
                                const std::vector<std::string>& args) const {
    const NullStreams streams;
    const pid_t pid = spawn(program, args, &streams);
    // Nobody looks at the outcome, but the child must not stay a zombie while this process runs.
    std::thread([pid] {
        try {
            wait_for(pid);
        } catch (const std::exception&) {
            // Nothing is left to reap.
        }
    }).detach();
}

std::optional<int> SystemProcessRunner::run(const std::string& program,
                                            const std::vector<std::string>& args) const {
    const int status = wait_for(spawn(program, args, nullptr));
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return std::nullopt;
}

const ProcessRunner& system_process_runner() {
    static const SystemProcessRunner runner;
    return runner;
}

std::string this_program_path() {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            throw os_error(errno);
        }
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace corvale::platform
