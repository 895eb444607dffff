#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_runner.h"

namespace corvale::testing {

// A process runner that starts nothing: it records each call and answers with a set outcome.
class RecordingProcessRunner final : public platform::ProcessRunner {
  public:
    // One call: the program and its arguments.
    struct Call {
        std::string program;
        std::vector<std::string> args;
    };

    void start(const std::string& program, const std::vector<std::string>& args) const override;
    std::optional<int> run(const std::string& program,
                           const std::vector<std::string>& args) const override;

    // What run returns from now on: an exit status, or none for a signal.
    void answer(std::optional<int> exit_status);
    // From now on every call fails as if the program could not be started, with this text.
    void fail_to_start(std::string text);
    std::vector<Call> calls() const;

  private:
    mutable std::mutex m_mutex;
    mutable std::vector<Call> m_calls;
    std::optional<int> m_exit_status = 0;
    std::optional<std::string> m_start_failure;
};

}  // namespace corvale::testing
