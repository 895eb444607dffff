/*
 * Decides, as a small state machine, whether an ended page process gets another load, and builds
 * the error page for when it does not. A fresh start waits in starting_afresh until document_shown
 * moves it to running_afresh, from where page_ended measures how long it lasted. Nothing leaves
 * failed.
 */
#include "shell/page_restarts.h"

namespace corvale::shell {

AfterPageEnded PageRestarts::page_ended(Clock::time_point now) {
    switch (m_state) {
        case State::first_page:
            m_state = State::starting_afresh;
            return AfterPageEnded::start_afresh;
        case State::starting_afresh:
            // It did not even get to show: the next one would most likely end the same way.
            m_state = State::failed;
            return AfterPageEnded::show_error;
        case State::running_afresh:
            // With k_calm at 60 s, an end 59 s after the document showed fails, while one at
            // exactly 60 s gets another start.
            if (now - m_running_since < k_calm) {
                m_state = State::failed;
                return AfterPageEnded::show_error;
            }
            m_state = State::starting_afresh;
            return AfterPageEnded::start_afresh;
        case State::failed:
            break;
    }
    return AfterPageEnded::nothing;
}

void PageRestarts::document_shown(Clock::time_point now) {
    // The first page and the error page are reported here too, and must not change the state.
    if (m_state == State::starting_afresh) {
        m_state = State::running_afresh;
        m_running_since = now;
    }
}

std::string stopped_page(const std::string& product_name) {
    return R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>)" + product_name +
           R"(</title>
<style>
  body { margin: 0; font: 14px/1.5 system-ui, sans-serif; color: #1f1f1f; background: #fff; }
  h1 { margin: 0; padding: 14px 28px; font-size: 24px; border-bottom: 1px solid #e0e0e0;
       background: #fafafa; }
  p { max-width: 764px; margin: 16px 28px; color: #b3261e; }
</style>
</head>
<body>
<h1>)" + product_name +
           R"(</h1>
<p>The window stopped unexpectedly twice in a short time. Close )" +
           product_name + R"( and open it again.</p>
</body>
</html>
)";
}

}  // namespace corvale::shell
