// Starting the new program after an update: the starter learns whether it runs before it closes.
#include "shell/relaunch.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/temp_dir.h"
#include "support/update_packages.h"

namespace corvale::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture for starting small shell scripts as the new program. Each test gets its own instance and
// so its own directory, which lets tests reuse simple file names.
class Relaunch : public ::testing::Test {
  protected:
    // Writes an executable (or, with mode, any) file and returns its path.
    fs::path program(const std::string& name, const std::string& content,
                     fs::perms mode = fs::perms::owner_all) {
        const fs::path path = m_dir.path() / name;
        write_file(path, content);
        // The mode is set only after the content is written: a mode such as owner_read would
        // otherwise refuse the write itself.
        fs::permissions(path, mode);
        return path;
    }

    // The error text start_and_await throws, or "started".
    static std::string outcome(const fs::path& path, std::chrono::seconds limit = 60s) {
        try {
            // On success the child belongs to the caller, so it is killed and then waited for;
            // without the wait it would stay behind as a zombie.
            const pid_t pid = shell::start_and_await(path, limit);
            // A program that runs on is not this test's to keep.
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return "started";
        } catch (const Error& e) {
            return e.text();
        }
    }

    TempDir m_dir;
};

TEST_F(Relaunch, AProgramThatCannotRunIsReportedWithTheReason) {
    // The loader itself refuses a copy of `true` that needs a library no system has.
    std::string unloadable = read_file("/usr/bin/true");
    // Without this name in the binary the loop below would change nothing, and the copy would
    // simply run.
    ASSERT_NE(unloadable.find("libc.so.6"), std::string::npos);
    for (std::size_t at = unloadable.find("libc.so.6"); at != std::string::npos;
         at = unloadable.find("libc.so.6", at)) {
        // Both names are nine characters long, so no offset inside the binary shifts. The search
        // goes on from the same place, which no longer matches, and ends once no occurrence is
        // left.
        unloadable.replace(at, 9, "libQ.so.6");
    }
    struct Case {
        fs::path path;
        std::string failure;
    };
    const fs::path missing = m_dir.path() / "missing";
    const fs::path not_executable =
        program("not-executable", "#!/bin/sh\nexit 0\n", fs::perms::owner_read);
    // The script exists and is executable; it is the interpreter that is missing. The system
    // reports that with the same error 2 as for a missing file, and the message still names the
    // script.
    const fs::path no_interpreter = program("no-interpreter", "#!/nonexistent/sh\nexit 0\n");
    const fs::path loader = program("unloadable", unloadable);
    // In the script, $$ is the shell's own process id, so the shell ends by signal 9 and has no
    // exit status to report.
    const fs::path killed = program("killed", "#!/bin/sh\nkill -KILL $$\n");
    const fs::path failing = program("failing", "#!/bin/sh\nexit 3\n");
    const std::vector<Case> cases{
        {missing, "cannot start " + missing.string() + ": No such file or directory (os error 2)"},
        {not_executable,
         "cannot start " + not_executable.string() + ": Permission denied (os error 13)"},
        {no_interpreter,
         "cannot start " + no_interpreter.string() + ": No such file or directory (os error 2)"},
        {loader, loader.string() + " stopped at start with exit status 127"},
        {killed, killed.string() + " was killed at start by signal 9 (Killed)"},
        {failing, failing.string() + " stopped at start with exit status 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        EXPECT_EQ(outcome(c.path), c.failure);
    }
}

TEST_F(Relaunch, ReturnsOnceTheNewProgramTellsThatItRunsAndLeavesItRunning) {
    const fs::path marker = m_dir.path() / "after-telling";
    // Tells, then waits for the starter to have returned before it leaves a mark.
    const fs::path telling = program("telling",
                                     "#!/bin/sh\neval \"printf r >&$CORVALE_START_NOTICE_FD\"\n"
                                     "while [ ! -e \"$0.go\" ]; do sleep 0.05; done\n"
                                     "echo ran > \"" +
                                         marker.string() + "\"\nexec sleep 60\n");
    const pid_t pid = shell::start_and_await(telling, 60s);
    // Signal 0 delivers nothing and only checks that the process id exists.
    EXPECT_EQ(::kill(pid, 0), 0) << "the new program still runs";
    // The script loops until its own path plus ".go" exists, so the mark can only be written after
    // start_and_await has returned.
    write_file(telling.string() + ".go", "");
    // Waits for content, not for the file: the redirection creates it empty before echo writes.
    // 600 rounds of 50 ms give about 30 s.
    for (int i = 0; i < 600 && read_file(marker).empty(); ++i) {
        ::usleep(50'000);
    }
    EXPECT_EQ(read_file(marker), "ran\n");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Exit status 0 counts as a start even with no notice sent, unlike the status 3 of the failing
// script above.
TEST_F(Relaunch, AProgramThatEndsWellBeforeTellingCountsAsStarted) {
    EXPECT_EQ(outcome(program("quick", "#!/bin/sh\nexit 0\n")), "started");
}

TEST_F(Relaunch, AProgramThatNeverTellsIsStoppedAtTheLimit) {
    const fs::path pid_file = m_dir.path() / "pid";
    // The id is written before exec, which keeps the process id, so the file names the process
    // that later sleeps.
    const fs::path silent =
        program("silent", "#!/bin/sh\necho $$ > \"" + pid_file.string() + "\"\nexec sleep 120\n");
    EXPECT_EQ(outcome(silent, 1s), silent.string() + " did not tell that it runs within 1 s");
    const std::string pid = read_file(pid_file);
    ASSERT_FALSE(pid.empty());
    // A killed child that nobody has waited for still answers signal 0, so this holds only once it
    // has been reaped as well.
    EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the silent program was stopped";
}

}  // namespace
}  // namespace corvale::testing
