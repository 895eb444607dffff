#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvale::platform {

// Starts outside programs (the browser opener, the privilege prompt), each found through PATH,
// with the arguments as given (no shell), an empty signal mask and every signal's default
// disposition.
class ProcessRunner {
  public:
    virtual ~ProcessRunner() = default;

    // Starts the program with /dev/null for its standard streams and returns at once; the child
    // is reaped when it ends, never waited for. Throws "cannot start {program}: {system text}"
    // when it cannot be started; any thread.
    virtual void start(const std::string& program, const std::vector<std::string>& args) const = 0;
    // Runs the program to its end with the standard streams inherited; returns its exit
    // status, or none when a signal ended it. Throws "cannot start {program}: {system text}"
    // when it cannot be started; any thread.
    virtual std::optional<int> run(const std::string& program,
                                   const std::vector<std::string>& args) const = 0;
};

// The runner that starts real processes.
class SystemProcessRunner final : public ProcessRunner {
  public:
    void start(const std::string& program, const std::vector<std::string>& args) const override;
    std::optional<int> run(const std::string& program,
                           const std::vector<std::string>& args) const override;
};

// Returns the process's one real runner; never throws; any thread.
const ProcessRunner& system_process_runner();

// Returns the path of the running executable as the system reports it (not resolved further);
// throws Error with the system's text when it cannot be read; any thread.
std::string this_program_path();

}  // namespace corvale::platform
