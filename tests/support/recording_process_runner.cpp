/*
 * Both ways of launching end in run, so they share one call list and one configured outcome,
 * guarded by the mutex.
 */
#include "support/recording_process_runner.h"

#include "base/error.h"

namespace corvale::testing {

void RecordingProcessRunner::start(const std::string& program,
                                   const std::vector<std::string>& args) const {
    // The exit status is dropped, but a configured start failure still reaches the caller as an
    // exception.
    run(program, args);
}

std::optional<int> RecordingProcessRunner::run(const std::string& program,
                                               const std::vector<std::string>& args) const {
    std::lock_guard lock(m_mutex);
    // Recorded before the failure check, so calls that throw appear in calls() too.
    m_calls.push_back(Call{program, args});
    if (m_start_failure) {
        // A start failure takes precedence over the exit status set with answer().
        throw Error(*m_start_failure);
    }
    return m_exit_status;
}

void RecordingProcessRunner::answer(std::optional<int> exit_status) {
    std::lock_guard lock(m_mutex);
    m_exit_status = exit_status;
}

void RecordingProcessRunner::fail_to_start(std::string text) {
    std::lock_guard lock(m_mutex);
    m_start_failure = std::move(text);
}

std::vector<RecordingProcessRunner::Call> RecordingProcessRunner::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

}  // namespace corvale::testing
