// The page lives as long as its window: no key, no menu item and no script starts it afresh while
// its calls run, and the menu keeps what a user needs of it, Copy.
#include <chrono>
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
        hands.settle_keys();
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
// and the sign-in's answer reaches the page that made the call.
TEST_F(DesktopPageLifetime, ASignInsAnswerReachesThePageThatAsked) {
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
