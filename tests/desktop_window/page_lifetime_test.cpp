// The page lives as long as its window: no key, no menu item and no script starts it afresh while
// its calls run, and the menu keeps what a user needs of it, Copy. Only the end of the process
// that runs it does, once, and the calls of the page that ended answer no page that follows.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "desktop_fixture.h"
#include "json/json.h"
#include "net/http_client.h"
#include "window_session.h"
#include "x_input.h"

namespace corvale::testing {
namespace {

using namespace std::chrono_literals;

// A mark the test leaves on the page's window object: a page started afresh has none.
constexpr const char* k_mark = "window.__first_page = true; return null;";
constexpr const char* k_marked = "return window.__first_page === true;";

class DesktopPageLifetime : public DesktopTest {
  protected:
    DesktopPageLifetime() : DesktopTest("page") {}
};

const std::string k_empty_list = "\"No accounts yet — add one below.\"";
const std::string k_restarted =
    json::write_compact(json::Value("The window stopped unexpectedly and was started again."));

// Ends every WebKit web process under the process `root` as a crash would, at once and without a
// word to anyone; returns how many there were.
int kill_web_processes(pid_t root) {
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string stat;
        std::getline(std::ifstream(entry.path() / "stat"), stat);
        // "pid (name) state ppid ...": the name may hold blanks and parentheses of its own.
        const std::size_t open = stat.find('(');
        const std::size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) {
            continue;
        }
        const pid_t pid = std::stoi(name);
        names[pid] = stat.substr(open + 1, close - open - 1);
        parents[pid] = std::stoi(stat.substr(close + 4));
    }
    int killed = 0;
    for (const auto& [pid, name] : names) {
        bool under_root = false;
        for (pid_t up = parents[pid]; up > 1 && !under_root; up = parents[up]) {
            under_root = up == root;
        }
        // The kernel keeps 15 characters of a program's name: "WebKitWebProces".
        if (under_root && name.starts_with("WebKitWebProc") && ::kill(pid, SIGKILL) == 0) {
            ++killed;
        }
    }
    return killed;
}

// Ends the page's process under the window's program and waits until a session is on the window
// again: the driver ends its session with the page. Throws Error when there is no such process.
void end_page_process(WindowSession& window) {
    if (kill_web_processes(window.program_pid()) == 0) {
        throw Error("no web process to end");
    }
    window.reattach();
}

// Whether the page started afresh says so; false while no page answers.
bool started_afresh(WindowSession& window) {
    try {
        return window.text("#status") == k_restarted;
    } catch (const Error&) {
        return false;
    }
}

// Reload, Back, Forward and Stop in WebKit's own menu would start the page afresh while its calls
// run: a right click on any part of the page but selected text opens no menu, and where one does
// open its first item is chosen, as a user might.
TEST_F(DesktopPageLifetime, NoMenuItemStartsThePageAfresh) {
    WindowSession window(program_env());
    ASSERT_TRUE(eventually([&] { return window.text("#accounts") == k_empty_list; }));
    window.script(k_mark);
    Hands hands(window);
    const std::vector<std::string> before = shown_windows();

    struct Place {
        std::string selector;
        std::string name;
    };
    for (const Place& place : {Place{"header h1", "header"}, Place{"#accounts", "list"},
                               Place{"#add-gmail", "button"}, Place{"footer", "footer"}}) {
        SCOPED_TRACE(place.name);
        hands.move_to(place.selector);
        hands.right_click();
        EXPECT_FALSE(answer_menu(hands, before, place.name)) << "a menu opened";
        ASSERT_EQ(window.script(k_marked), true) << "the page was started afresh";
    }
    EXPECT_EQ(window.url(), "corvale://app/index.html");
}

// The keys a browser reloads or goes back and forward with reach the page and leave it as it is.
// (WebKit itself binds none of them; a key the shell or WebKit may bind later must not either.)
TEST_F(DesktopPageLifetime, NoKeyStartsThePageAfresh) {
    WindowSession window(program_env());
    ASSERT_TRUE(eventually([&] { return window.text("#accounts") == k_empty_list; }));
    window.script(k_mark);
    Hands hands(window);
    hands.move_to("header h1");
    hands.click();
    struct Key {
        std::string pressed;  // as xdotool names it
        std::string seen;     // as the page's keydown names it
    };
    for (const Key& key :
         {Key{"F5", "F5"}, Key{"ctrl+r", "r"}, Key{"ctrl+shift+r", "R"}, Key{"shift+F5", "F5"},
          Key{"ctrl+F5", "F5"}, Key{"alt+Left", "ArrowLeft"}, Key{"alt+Right", "ArrowRight"},
          Key{"BackSpace", "Backspace"}, Key{"XF86Back", "BrowserBack"},
          Key{"XF86Forward", "BrowserForward"}, Key{"alt+Home", "Home"}}) {
        SCOPED_TRACE(key.pressed);
        window.script("window.__keys = []; return null;");
        hands.press({key.pressed});
        hands.settle_keys();
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(window.script(k_marked), true) << "the page was started afresh";
        EXPECT_THAT(window.script("return window.__keys;").get<std::vector<std::string>>(),
                    ::testing::Contains(key.seen));
    }
    EXPECT_EQ(window.url(), "corvale://app/index.html");
}

// With a sign-in waiting for the browser, the page asked to start afresh (by script, since no key
// or menu item does) stays the page that asked; Copy from the menu copies the sign-in's address;
// and the sign-in's answer reaches the page, which is still the one that made the call.
TEST_F(DesktopPageLifetime, NoScriptStartsThePageAfreshWhileASignInWaits) {
    WindowSession window(program_env());
    ASSERT_TRUE(eventually([&] { return window.text("#accounts") == k_empty_list; }));
    window.script(k_mark);
    Hands hands(window);

    hands.move_to("#add-gmail");
    hands.click();
    const std::string address = window.sign_in_address();
    ASSERT_FALSE(address.empty()) << "no sign-in address on the page";

    // Copy, as a user copies the address: select it, open the menu on it and choose its first item.
    window.script(R"(getSelection().selectAllChildren(document.querySelector("#sign-in .address"));
                     return null;)");
    hands.move_to("#sign-in .address");
    hands.right_click();
    keep_screen("menu-on-selected-address");
    hands.press({"Down", "Return"});
    window.script(R"(const box = document.createElement("textarea");
                     box.id = "pasted";
                     box.style = "position: fixed; top: 0; left: 0; width: 300px; height: 40px; z-index: 9";
                     document.body.append(box);
                     return null;)");
    hands.move_to("#pasted");
    hands.click();
    hands.press({"ctrl+v"});
    EXPECT_TRUE(eventually([&] {
        return window.script(R"(return document.getElementById("pasted").value;)") == address;
    })) << window.script(R"(return document.getElementById("pasted").value;)").dump();
    window.script(R"(document.getElementById("pasted").remove(); return null;)");

    // The ways a script has to start the page afresh or to leave it.
    for (const std::string way :
         {"location.reload()", "history.go(0)", "location.href = location.href",
          R"(location.assign("corvale://app/index.html?again"))",
          R"(location.replace("corvale://app/index.html"))"}) {
        SCOPED_TRACE(way);
        window.script(way + "; return null;");
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(window.script(k_marked), true) << "the page was started afresh";
        if (window.script(k_marked) != true) {
            return;
        }
    }
    EXPECT_EQ(window.url(), "corvale://app/index.html");

    const net::HttpResult reply =
        net::HttpClient().get(query_value(address, "redirect_uri") +
                              "/?code=test-code&state=" + query_value(address, "state"));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(eventually([&] {
        return window.text("#status") ==
               json::write_compact(json::Value("Connected " + m_email + "."));
    })) << window.text("#status");
    EXPECT_TRUE(eventually([&] { return window.rows().size() == 1; })) << window.text("#accounts");
    EXPECT_EQ(window.script(k_marked), true);
}

// A page whose process ended (it crashed, or the system ended it for its memory) is started
// afresh, with its rows and working buttons, and says so.
TEST_F(DesktopPageLifetime, APageWhoseWebProcessDiedIsStartedAfresh) {
    for (const std::string alias : {"amy", "ben"}) {
        m_env.add_account(m_env.account(types::Provider::Gmail, alias,
                                        alias + "." + m_env.tag() + "@example.com"),
                          "rt-" + alias);
    }
    WindowSession window(WindowSession::Attached{}, program_env());
    ASSERT_TRUE(eventually([&] { return window.rows().size() == 2; })) << window.text("#accounts");
    EXPECT_EQ(window.text("#status"), "\"\"") << "the first page says it was started afresh";
    window.script(k_mark);

    end_page_process(window);
    ASSERT_TRUE(eventually([&] { return started_afresh(window); }))
        << "the page was not started afresh";
    EXPECT_EQ(window.script(k_marked), false) << "the page shown is not a new one";
    EXPECT_EQ(window.url(), "corvale://app/index.html");
    ASSERT_TRUE(eventually([&] { return window.rows().size() == 2; })) << window.text("#accounts");
    keep_screen("page-started-afresh");

    // Its buttons work: a press on amy's "Remove" removes amy.
    Hands hands(window);
    hands.move_to("button[data-key=\"remove:" + m_env.account_id("gmail", "amy") + "\"]");
    hands.click();
    EXPECT_TRUE(eventually([&] { return window.rows().size() == 1; })) << window.text("#accounts");
    EXPECT_THAT(window.rows(), ::testing::ElementsAre(::testing::StartsWith("ben · ")));
    EXPECT_EQ(window.text("#status"), k_restarted);
}

// When the page started afresh soon ends too, the window shows an error page rather than start it
// again and again.
TEST_F(DesktopPageLifetime, APageWhoseWebProcessSoonDiesAgainGivesWayToAnErrorPage) {
    WindowSession window(WindowSession::Attached{}, program_env());
    ASSERT_TRUE(eventually([&] { return window.text("#accounts") == k_empty_list; }));
    end_page_process(window);
    ASSERT_TRUE(eventually([&] { return started_afresh(window); }))
        << "the page was not started afresh";

    end_page_process(window);
    const std::string error = json::write_compact(json::Value(
        "The window stopped unexpectedly twice in a short time. Close Corvale and open it again."));
    EXPECT_TRUE(eventually([&] { return window.text("body p") == error; }))
        << "no error page: " << window.url();
    keep_screen("page-stopped-twice");
    EXPECT_EQ(window.url(), "about:blank");
    EXPECT_EQ(window.script("return typeof window.__CORVALE__;"), json::Value("undefined"))
        << "the error page has the bridge";
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(window.url(), "about:blank") << "the window went on loading";
}

// A sign-in's answer reaches the page that made the call and no other: with a sign-in waiting for
// the browser, the page's process ends and the page is started afresh, where the user starts
// another sign-in; when the first sign-in then completes, its answer finds no call of the new page
// to settle, and the new page lists the account at its next refresh.
TEST_F(DesktopPageLifetime, ASignInsAnswerReachesThePageThatAsked) {
    WindowSession window(WindowSession::Attached{}, program_env());
    ASSERT_TRUE(eventually([&] { return window.text("#accounts") == k_empty_list; }));
    {
        Hands hands(window);
        hands.move_to("#add-gmail");
        hands.click();
    }
    const std::string address = window.sign_in_address();
    ASSERT_FALSE(address.empty()) << "no sign-in address on the page";

    end_page_process(window);
    ASSERT_TRUE(eventually([&] { return started_afresh(window); }))
        << "the page was not started afresh";
    ASSERT_TRUE(eventually([&] { return window.text("#accounts") == k_empty_list; }));
    // Every answer the page gets settles its call through the bridge's map of calls waiting, the
    // page's one map keyed by numbers: note each answer that finds no call of this page waiting.
    window.script(R"(window.__answered_nothing = [];
                     const get = Map.prototype.get;
                     Map.prototype.get = function (key) {
                       const found = get.call(this, key);
                       if (typeof key === "number" && found === undefined) {
                         window.__answered_nothing.push(key);
                       }
                       return found;
                     };
                     return null;)");
    // The new page's own sign-in waits, its calls with numbers of their own, while the first
    // sign-in's answer comes. (Its polling also keeps the page talking to the program: a program
    // built with UBSan stops when WebKit drops its JavaScript context after some quiet seconds,
    // on a check that WebKit's code, built without type information, cannot pass.)
    Hands hands(window);
    hands.move_to("#add-outlook");
    hands.click();
    const std::string opening =
        json::write_compact(json::Value("Opening your browser to sign in…"));
    ASSERT_TRUE(eventually([&] { return window.text("#status") == opening; }))
        << window.text("#status");

    const net::HttpResult reply =
        net::HttpClient().get(query_value(address, "redirect_uri") +
                              "/?code=test-code&state=" + query_value(address, "state"));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    // The page lists the accounts every 30 s.
    EXPECT_TRUE(eventually([&] { return window.rows().size() == 1; }, 60s))
        << window.text("#accounts");
    EXPECT_THAT(window.rows(), ::testing::ElementsAre(::testing::HasSubstr(m_email)));
    // What was sent to the page before this script has reached it by its end.
    window.async_script("setTimeout(() => done(null), 500);");
    EXPECT_EQ(window.script("return window.__answered_nothing;"), json::Value::array())
        << "an answer to the page before reached the new one";
    EXPECT_EQ(window.text("#status"), opening) << "the new page's sign-in did not wait";
}

}  // namespace
}  // namespace corvale::testing
