#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>

#include "platform/unique_fd.h"

namespace corvale::shell {

// Starts the program without arguments in this process's environment, with a channel on which it
// tells that it runs (StartNotice), and returns its process id once it told so, or once it ended
// with status 0 before telling. Throws Error with the reason when it cannot be started, when it
// ends otherwise or is killed, or when it tells nothing within `limit` (it is then killed).
// Blocks; any thread.
pid_t start_and_await(const std::filesystem::path& program, std::chrono::seconds limit);

// The channel on which a program started by start_and_await tells its starter that it runs.
class StartNotice {
  public:
    // Takes the channel named in the environment, when this program was started that way, and
    // removes it from the environment and from what children inherit. Never throws. Main thread,
    // before other threads start programs or read the environment.
    static StartNotice take();

    // Tells the starter that this program runs; later calls do nothing. Never throws; any thread.
    void send();

  private:
    platform::UniqueFd m_channel;
};

}  // namespace corvale::shell
