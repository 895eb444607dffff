#pragma once

#include <chrono>
#include <string>

namespace corvale::shell {

// What the window does when the process that runs its page has ended.
enum class AfterPageEnded {
    start_afresh,  // load the page anew
    show_error,    // the page started afresh ended soon again: show why, rather than loop
    nothing,       // the error is shown already
};

// Tells, from the ends of the page's process and the fresh starts that ran, whether another fresh
// start may help. Used on the window's thread only.
class PageRestarts {
  public:
    using Clock = std::chrono::steady_clock;

    // How long a page started afresh must have run for its end to count as a new mishap rather
    // than the same one again.
    static constexpr std::chrono::seconds k_calm{60};

    // Returns what to do about an end of the page's process at `now`; never throws.
    AfterPageEnded page_ended(Clock::time_point now);

    // A document is in the view at `now`: a page started afresh runs from here; never throws.
    void document_shown(Clock::time_point now);

  private:
    enum class State { first_page, starting_afresh, running_afresh, failed };

    State m_state = State::first_page;
    Clock::time_point m_running_since;
};

// Returns the self-contained page shown in place of one that keeps stopping, with no script and
// nothing loaded from elsewhere; never throws.
std::string stopped_page(const std::string& product_name);

}  // namespace corvale::shell
