#include "platform/process_runner.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <thread>

#include "base/error.h"

extern char** environ;

namespace corvale::platform {
namespace {

pid_t spawn(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp reports a program that cannot be executed as its result, not as a child that
    // exits with 127, so "not found" reaches the caller as the system's error.
    const int code = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (code != 0) {
        throw os_error(code);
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
    const pid_t pid = spawn(program, args);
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
    const int status = wait_for(spawn(program, args));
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
