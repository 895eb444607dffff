#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace corvale::testing {

struct ProcessOptions {
    std::vector<std::string> args;  // without the program itself
    std::string input;              // written to standard input, which is then closed
    // Variables to set (a value) or to remove (none) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> env;
    // Standard output is a pseudo-terminal in raw mode (no line-feed translation) instead of a
    // pipe; run_process only.
    bool terminal_output = false;
};

struct ProcessResult {
    std::string out;
    std::string err;
    int status = -1;  // the exit status, or -1 when a signal ended the process
    int signal = 0;   // the signal that ended it, or 0
};

// Runs program to its end, feeding input and collecting both output streams; throws Error
// when the process cannot be started. Any thread.
ProcessResult run_process(const std::string& program, const ProcessOptions& options);

// A started process whose standard input and output stay open for a conversation.
class ChildProcess {
  public:
    // Starts program with pipes on its standard input and output (standard error is discarded);
    // throws Error when it cannot be started.
    ChildProcess(const std::string& program, const ProcessOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes all bytes to the child's standard input; throws Error on failure.
    void write(const std::string& bytes);
    // Returns the next line of the child's standard output without its line feed, or none at its
    // end.
    std::optional<std::string> read_line();
    // Closes standard input and waits for the exit status (-1 for a signal).
    int finish();
    pid_t pid() const { return m_pid; }

  private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_pending;
};

// A started process left to run in the background (a daemon): standard input is empty, and both
// output streams are read all the time by a thread of its own, so a chatty process never blocks.
class BackgroundProcess {
  public:
    // Starts program; throws Error when it cannot be started.
    BackgroundProcess(const std::string& program, const ProcessOptions& options);
    // Kills the process (when still running) and waits for it.
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // Waits for the next line of standard error and returns it without its line feed, or none
    // when the stream ends first.
    std::optional<std::string> read_err_line();
    // Sends the signal, waits for the end and returns everything both streams carried (the lines
    // read_err_line returned included) with the exit status.
    ProcessResult stop(int signal_number);
    pid_t pid() const { return m_pid; }

  private:
    void drain(int out_fd, int err_fd);

    pid_t m_pid = -1;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_out;
    std::string m_err;
    std::size_t m_err_read = 0;  // how much of m_err read_err_line has returned
    bool m_ended = false;
    std::thread m_reader;
};

}  // namespace corvale::testing
