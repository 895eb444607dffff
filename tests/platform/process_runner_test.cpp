#include "platform/process_runner.h"

#include <pthread.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/temp_dir.h"

namespace corvale::platform {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits until the file holds that many lines, which a started child writes in the end; the
// bound only keeps a broken run from hanging.
std::string wait_for_lines(const fs::path& path, std::size_t lines) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string text = read_file(path);
    while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text = read_file(path);
    }
    return text;
}

// The child records where its standard streams lead (read in a command substitution, which leaves
// the shell's own streams alone), then, as the program the shell execs (so nothing of the shell's
// own work counts), its blocked and ignored signals.
constexpr const char* k_report = R"SH(
streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
printf '%s\n' "$streams" > "$1.streams"
exec grep -E '^Sig(Blk|Ign):' /proc/self/status > "$1.signals"
)SH";

// This process ignores SIGPIPE (as the programs do) and the calling thread blocks two signals,
// for the length of one test.
class ParentSignals {
  public:
    ParentSignals() {
        m_pipe = std::signal(SIGPIPE, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        sigaddset(&blocked, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &blocked, &m_mask);
    }
    ~ParentSignals() {
        pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
        std::signal(SIGPIPE, m_pipe);
    }
    ParentSignals(const ParentSignals&) = delete;
    ParentSignals& operator=(const ParentSignals&) = delete;

  private:
    void (*m_pipe)(int) = nullptr;
    sigset_t m_mask{};
};

// The signals a child blocks and ignores, read from its record; the C library's own signals
// (between the 31 classic ones and SIGRTMIN), which it keeps for itself, are left out.
struct ChildSignals {
    std::uint64_t blocked = ~0ULL;
    std::uint64_t ignored = ~0ULL;
};

ChildSignals signals_of(const std::string& record) {
    std::uint64_t libc_own = 0;
    for (int signal = 32; signal < SIGRTMIN; ++signal) {
        libc_own |= 1ULL << (signal - 1);
    }
    ChildSignals seen;
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);) {
        const std::uint64_t bits = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
        (line.starts_with("SigBlk:") ? seen.blocked : seen.ignored) = bits & ~libc_own;
    }
    return seen;
}

TEST(ProcessRunnerTest, ChildrenStartWithNoSignalBlockedOrIgnored) {
    testing::TempDir dir;
    const ParentSignals parent;

    const std::string waited = (dir.path() / "waited").string();
    EXPECT_EQ(system_process_runner().run("/bin/sh", {"-c", k_report, "sh", waited}), 0);
    const ChildSignals run = signals_of(read_file(waited + ".signals"));
    EXPECT_EQ(run.blocked, 0u);
    EXPECT_EQ(run.ignored, 0u);

    // The one nobody waits for also gets /dev/null for its three streams.
    const std::string started = (dir.path() / "started").string();
    system_process_runner().start("/bin/sh", {"-c", k_report, "sh", started});
    const ChildSignals start = signals_of(wait_for_lines(started + ".signals", 2));
    EXPECT_EQ(start.blocked, 0u);
    EXPECT_EQ(start.ignored, 0u);
    EXPECT_EQ(read_file(started + ".streams"), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(ProcessRunnerTest, WaitedForChildrenKeepTheStandardStreams) {
    testing::TempDir dir;
    const fs::path streams = dir.path() / "streams";
    ASSERT_EQ(
        system_process_runner().run(
            "/bin/sh", {"-c", "out=$(readlink /proc/$$/fd/1); printf '%s\\n' \"$out\" > \"$1\"",
                        "sh", streams.string()}),
        0);
    EXPECT_EQ(read_file(streams), fs::read_symlink("/proc/self/fd/1").string() + "\n");
}

TEST(ProcessRunnerTest, AProgramThatCannotStartIsNamed) {
    for (const bool waited : {true, false}) {
        SCOPED_TRACE(waited ? "run" : "start");
        try {
            if (waited) {
                system_process_runner().run("corvale-no-such-program", {"x"});
            } else {
                system_process_runner().start("corvale-no-such-program", {"x"});
            }
            FAIL() << "started";
        } catch (const Error& e) {
            EXPECT_EQ(
                e.text(),
                "cannot start corvale-no-such-program: No such file or directory (os error 2)");
        }
    }
    EXPECT_EQ(system_process_runner().run("/bin/sh", {"-c", "kill -TERM $$"}), std::nullopt);
    EXPECT_EQ(system_process_runner().run("/bin/sh", {"-c", "exit 3"}), 3);
}

}  // namespace
}  // namespace corvale::platform
