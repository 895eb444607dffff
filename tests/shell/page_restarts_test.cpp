/*
 * Feeds timed sequences of "page shown" and "page ended" into PageRestarts and checks the advice
 * given after each end. An end leads to a fresh start, unless the page that ended was itself a
 * fresh one that had not yet been calm long enough; then the error page is shown. Times are passed
 * in as arguments, so the cases span hours without waiting.
 */
#include "shell/page_restarts.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvale::testing {
namespace {

using shell::AfterPageEnded;
using shell::PageRestarts;
using namespace std::chrono_literals;

// One thing that happens to the window's page, so many seconds after the start.
struct Event {
    enum Kind { ended, shown } kind;
    std::chrono::seconds at;
    // Read only for ended events; shown events leave it at its default.
    AfterPageEnded expected = AfterPageEnded::nothing;  // what an end leads to
};

TEST(PageRestarts, StartsAfreshOnceAndShowsTheErrorWhenTheFreshPageSoonEndsToo) {
    const auto start = PageRestarts::Clock::now();
    constexpr auto afresh = AfterPageEnded::start_afresh;
    constexpr auto error = AfterPageEnded::show_error;
    constexpr auto nothing = AfterPageEnded::nothing;
    struct Case {
        std::string what;
        std::vector<Event> events;
    };
    // The calm lasts 60 seconds from when the fresh page showed. Shown at 10s, an end at 69s is 59
    // seconds later and gives the error, while one at 70s is exactly 60 and starts afresh. Time
    // before the page shows does not count: ends at 600s and 700s with nothing shown between them
    // give the error.
    const std::vector<Case> cases{
        {"the first page's end, however soon after it showed",
         {{Event::shown, 0s}, {Event::ended, 1s, afresh}}},
        {"an end before the fresh page showed",
         {{Event::shown, 0s}, {Event::ended, 600s, afresh}, {Event::ended, 700s, error}}},
        {"an end just inside the calm after the fresh page showed; the error page's own end",
         {{Event::shown, 0s},
          {Event::ended, 5s, afresh},
          {Event::shown, 10s},
          {Event::ended, 69s, error},
          {Event::shown, 70s},
          {Event::ended, 71s, nothing},
          {Event::ended, 7200s, nothing}}},
        {"an end once the fresh page has run its calm, then a quick one",
         {{Event::shown, 0s},
          {Event::ended, 5s, afresh},
          {Event::shown, 10s},
          {Event::ended, 70s, afresh},
          {Event::shown, 75s},
          {Event::ended, 80s, error}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own object, because earlier events decide the later answers.
        PageRestarts restarts;
        for (const Event& event : c.events) {
            SCOPED_TRACE(event.at.count());
            if (event.kind == Event::shown) {
                restarts.document_shown(start + event.at);
            } else {
                EXPECT_EQ(restarts.page_ended(start + event.at), event.expected);
            }
        }
    }
}

TEST(PageRestarts, TheErrorPageIsSelfContained) {
    const std::string page = shell::stopped_page("Corvale");
    EXPECT_THAT(page, ::testing::HasSubstr("<title>Corvale</title>"));
    EXPECT_THAT(page, ::testing::HasSubstr(
                          "<p>The window stopped unexpectedly twice in a short time. Close Corvale "
                          "and open it again.</p>"));
    // The page must not run scripts or load anything else.
    for (const std::string absent : {"<script", " src=", "href=", "url("}) {
        EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr(absent)));
    }
}

}  // namespace
}  // namespace corvale::testing
