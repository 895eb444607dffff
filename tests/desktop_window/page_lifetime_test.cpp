// The page lives as long as its window: no key, no menu item and no script starts it afresh while
// its calls run, and the menu keeps what a user needs of it, Copy.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/url_codec.h"
#include "base/error.h"
#include "json/json.h"
#include "net/http_client.h"
#include "support/corvale_env.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "window_session.h"

namespace corvale::testing {
namespace {

using namespace std::chrono_literals;

std::string xdotool(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.args = args;
    const ProcessResult result = run_process("/usr/bin/xdotool", options);
    if (result.status != 0) {
        throw Error("xdotool " + args.front() + ": " + result.err);
    }
    return result.out;
}

// The X windows of the screen that are shown, as xdotool lists them.
std::vector<std::string> shown_windows() {
    ProcessOptions options;
    options.args = {"search", "--onlyvisible", "--name", ""};
    std::istringstream lines(run_process("/usr/bin/xdotool", options).out);
    std::vector<std::string> ids;
    for (std::string id; std::getline(lines, id);) {
        ids.push_back(id);
    }
    return ids;
}

// Writes the whole X screen to {name}.png in the folder named by CORVALE_SCREENSHOTS, when set:
// a menu is a window of its own, which the page's screenshot does not show.
void keep_screen(const std::string& name) {
    if (const char* folder = std::getenv("CORVALE_SCREENSHOTS")) {
        ProcessOptions options;
        options.args = {"-window", "root",
                        (std::filesystem::path(folder) / (name + ".png")).string()};
        run_process("/usr/bin/import", options);
    }
}

// The X server's own pointer and keyboard on the window, as a user has them.
class Hands {
  public:
    explicit Hands(WindowSession& window) : m_window(window) {
        m_window.script(R"(
            window.__moves = [];
            window.__keys = [];
            window.__menus = 0;
            document.addEventListener("mousemove", (e) => window.__moves.push([e.clientX, e.clientY]), true);
            document.addEventListener("keydown", (e) => window.__keys.push(e.key), true);
            document.addEventListener("contextmenu", () => { window.__menus += 1; }, true);
            return null;)");
        const std::string found = xdotool({"search", "--onlyvisible", "--name", "^Corvale$"});
        const std::string id = found.substr(0, found.find('\n'));
        const std::string geometry = xdotool({"getwindowgeometry", "--shell", id});
        const int x = shell_value(geometry, "X") + 100;
        const int y = shell_value(geometry, "Y") + 100;
        xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
        json::Value seen;
        if (!eventually([&] {
                seen = m_window.script("return window.__moves.at(-1) || null;");
                return !seen.is_null();
            })) {
            throw Error("the page saw no pointer over the window");
        }
        m_dx = x - seen[0].get<int>();
        m_dy = y - seen[1].get<int>();
    }

    // Moves the pointer to the middle of the element.
    void move_to(const std::string& selector) {
        const json::Value at = m_window.script(
            "const e = document.querySelector(" + json::write_compact(json::Value(selector)) +
            R"(); e.scrollIntoView({block: "center"}); const r = e.getBoundingClientRect();
               return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];)");
        xdotool({"mousemove", "--sync", std::to_string(at[0].get<int>() + m_dx),
                 std::to_string(at[1].get<int>() + m_dy)});
    }
    // Clicks the left mouse button where the pointer is.
    void click() { xdotool({"click", "1"}); }
    // Clicks the right mouse button where the pointer is and waits until the page has been asked
    // for its menu, and then a while for the menu to show, if one opens: it is a window of its
    // own, which the page knows nothing of.
    void right_click() {
        const int before = m_window.script("return window.__menus;").get<int>();
        xdotool({"click", "3"});
        if (!eventually([&] { return m_window.script("return window.__menus;") > before; })) {
            throw Error("the page saw no right click");
        }
        std::this_thread::sleep_for(500ms);
    }
    // Presses the keys one after another, each as "ctrl+r" or "F5".
    void press(const std::vector<std::string>& keys) {
        std::vector<std::string> args{"key", "--delay", "50"};
        args.insert(args.end(), keys.begin(), keys.end());
        xdotool(args);
    }
    // Types a key the page must see and waits until it has, or the page is gone: the keys pressed
    // before it have then been handled.
    void settle() {
        const int before =
            m_window.script("return window.__keys ? window.__keys.length : -1;").get<int>();
        press({"Escape", "z"});
        if (!eventually([&] {
                const json::Value keys = m_window.script("return window.__keys || null;");
                return keys.is_null() ||
                       (static_cast<int>(keys.size()) > before && keys.back() == "z");
            })) {
            throw Error("the page saw no key z");
        }
    }

  private:
    static int shell_value(const std::string& lines, const std::string& name) {
        const std::size_t at = lines.find(name + "=");
        return at == std::string::npos ? 0 : std::stoi(lines.substr(at + name.size() + 1));
    }

    WindowSession& m_window;
    int m_dx = 0;
    int m_dy = 0;
};

// The query value of one parameter of a URL, decoded; empty when absent.
std::string query_value(const std::string& url, const std::string& name) {
    const std::size_t query = url.find('?');
    std::istringstream parameters(query == std::string::npos ? "" : url.substr(query + 1));
    std::string parameter;
    while (std::getline(parameters, parameter, '&')) {
        if (parameter.starts_with(name + "=")) {
            return auth::urldecode(parameter.substr(name.size() + 1));
        }
    }
    return "";
}

// A mark the test leaves on the page's window object: a page started afresh has none.
constexpr const char* k_mark = "window.__first_page = true; return null;";
constexpr const char* k_marked = "return window.__first_page === true;";

class DesktopPageLifetime : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(m_bin.path());
        // A browser that opens nothing: the sign-in waits until the test consents.
        const std::filesystem::path opener = m_bin.path() / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$CORVALE_TEST_OPENED\"\n";
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        m_email = "page." + std::to_string(::getpid()) + "@example.com";
        m_env.server().on(
            "POST", "/token",
            Reply{200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600})"});
        m_env.server().on("GET", "/gmail/v1/users/me/profile",
                          Reply{200, R"({"emailAddress":")" + m_email + R"("})"});
        std::string key;
        for (char c : m_email) {
            key += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        m_env.remove_secret_at_end("acct_gmail_" + key);
    }

    ProcessOptions program_env() const {
        ProcessOptions options = m_env.options({});
        options.env["CORVALE_DESKTOP_AUTOMATION"] = "1";
        options.env["CORVALE_TEST_OPENED"] = (m_bin.path() / "opened.txt").string();
        options.env["PATH"] = m_bin.path().string() + ":" + std::getenv("PATH");
        return options;
    }

    CorvaleEnv m_env;
    TempDir m_bin;
    std::string m_email;
};

const std::string k_empty_list = "\"No accounts yet — add one below.\"";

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
        keep_screen("menu-on-" + place.name);
        const bool opened = shown_windows() != before;
        EXPECT_FALSE(opened) << "a menu opened";
        // The keys go to the page when no menu took them, where Return would press the button.
        hands.press(opened ? std::vector<std::string>{"Down", "Return"}
                           : std::vector<std::string>{"Escape"});
        hands.settle();
        std::this_thread::sleep_for(300ms);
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
        hands.settle();
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(window.script(k_marked), true) << "the page was started afresh";
        EXPECT_THAT(window.script("return window.__keys;").get<std::vector<std::string>>(),
                    ::testing::Contains(key.seen));
    }
    EXPECT_EQ(window.url(), "corvale://app/index.html");
}

// With a sign-in waiting for the browser, the page asked to start afresh (by script, since no key
// or menu item does) stays the page that asked; Copy from the menu copies the sign-in's address;
// and the sign-in's answer reaches the page that made the call.
TEST_F(DesktopPageLifetime, ASignInsAnswerReachesThePageThatAsked) {
    WindowSession window(program_env());
    ASSERT_TRUE(eventually([&] { return window.text("#accounts") == k_empty_list; }));
    window.script(k_mark);
    Hands hands(window);

    hands.move_to("#add-gmail");
    hands.click();
    std::string address;
    ASSERT_TRUE(eventually([&] {
        const json::Value shown = window.script(
            R"(const e = document.querySelector("#sign-in .address"); return e ? e.textContent : null;)");
        address = shown.is_string() ? shown.get<std::string>() : "";
        return !address.empty();
    })) << "no sign-in address on the page";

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
    EXPECT_EQ(window.script(R"(return document.getElementById("add-gmail").disabled;)"), true)
        << "Add Gmail takes a second press while its sign-in waits";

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

}  // namespace
}  // namespace corvale::testing
