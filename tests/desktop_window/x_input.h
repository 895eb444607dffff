#pragma once

// The X server's own pointer and keyboard on the desktop program's window, driven by xdotool: the
// page gets what a user's mouse and keys give it.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "support/subprocess.h"
#include "window_session.h"

namespace corvale::testing {

inline std::string xdotool(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.args = args;
    const ProcessResult result = run_process("/usr/bin/xdotool", options);
    if (result.status != 0) {
        throw Error("xdotool " + args.front() + ": " + result.err);
    }
    return result.out;
}

// The X windows of the screen that are shown, as xdotool lists them.
inline std::vector<std::string> shown_windows() {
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
inline void keep_screen(const std::string& name) {
    if (const std::optional<std::filesystem::path> file = screenshot_file(name)) {
        ProcessOptions options;
        options.args = {"-window", "root", file->string()};
        run_process("/usr/bin/import", options);
    }
}

// The pointer and the keyboard over the window, as a user has them. The page records what it is
// given: the pointer's moves, clicks, keys and requests for a menu.
class Hands {
  public:
    explicit Hands(WindowSession& window) : m_window(window) {
        m_window.script(R"(
            window.__moves = [];
            window.__clicks = 0;
            window.__keys = [];
            window.__menus = 0;
            document.addEventListener("mousemove", (e) => window.__moves.push([e.clientX, e.clientY]), true);
            document.addEventListener("click", () => { window.__clicks += 1; }, true);
            document.addEventListener("keydown", (e) => window.__keys.push(e.key), true);
            document.addEventListener("contextmenu", () => { window.__menus += 1; }, true);
            return null;)");
        // Where the page's viewport lies on the screen: put the pointer over the window and read
        // back where the page saw it.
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

    // Moves the pointer to the middle of the element, scrolled into view first: to the window's
    // middle, or with `block` "end" to its lower edge.
    void move_to(const std::string& selector, const std::string& block = "center") {
        const json::Value at = m_window.script(
            "const e = document.querySelector(" + json::write_compact(json::Value(selector)) +
            "); e.scrollIntoView({block: " + json::write_compact(json::Value(block)) +
            R"(}); const r = e.getBoundingClientRect();
               return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];)");
        move_to_point(at[0].get<int>(), at[1].get<int>());
    }
    // Moves the pointer to the point of the page's viewport, scrolling nothing, and waits until
    // the page has seen it there, as it would a hand: WebKit hands a busy page only the last of
    // the moves it had no time for, so a move away and back again would reach it as no move.
    void move_to_point(int x, int y) {
        xdotool({"mousemove", "--sync", std::to_string(x + m_dx), std::to_string(y + m_dy)});
        const json::Value point = json::Value::array({x, y});
        eventually(
            [&] { return m_window.script("return window.__moves.at(-1) || null;") == point; },
            std::chrono::seconds(10));
    }
    // Returns the data-key (or id) of the button under the pointer, or null when none is.
    json::Value button_under_pointer() {
        return m_window.script(R"(const at = window.__moves.at(-1);
            const button = at ? document.elementFromPoint(at[0], at[1])?.closest("button") : null;
            return button ? button.dataset.key || button.id : null;)");
    }
    // Clicks the left button where the pointer is, `times` times in quick succession (2: a
    // double click, two clicks, the second with a click count of 2).
    void click(int times = 1) {
        xdotool({"click", "--repeat", std::to_string(times), "--delay", "60", "1"});
    }
    // Clicks where the pointer is and waits until the page has seen the click, whether or not
    // it acted on it; the pointer stays where it is.
    void click_seen() {
        const int before = m_window.script("return window.__clicks;").get<int>();
        click();
        if (!eventually([&] { return m_window.script("return window.__clicks;") > before; })) {
            throw Error("the page saw no click");
        }
    }
    // Clicks the page's header and waits until the page has seen that click: the clicks sent
    // before it have then reached the page too, including those that went to disabled buttons
    // and so produced no event.
    void settle_clicks() {
        const int before = m_window.script("return window.__clicks;").get<int>();
        move_to("header h1");
        click();
        if (!eventually([&] { return m_window.script("return window.__clicks;") > before; })) {
            throw Error("the page saw no click on its header");
        }
    }
    // Clicks the right button where the pointer is and waits until the page has been asked for
    // its menu, and then a while for the menu to show, if one opens: it is a window of its own,
    // which the page knows nothing of.
    void right_click() {
        const int before = m_window.script("return window.__menus;").get<int>();
        xdotool({"click", "3"});
        if (!eventually([&] { return m_window.script("return window.__menus;") > before; })) {
            throw Error("the page saw no right click");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Presses the keys one after another, each as "ctrl+r" or "F5".
    void press(const std::vector<std::string>& keys) {
        std::vector<std::string> args{"key", "--delay", "50"};
        args.insert(args.end(), keys.begin(), keys.end());
        xdotool(args);
    }
    // Types a key the page must see and waits until it has, or the page is gone: the keys pressed
    // before it have then been handled.
    void settle_keys() {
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

// After a right click: keeps the screen as menu-on-{place}, then chooses a menu's first item, as a
// user might, or gives the page the keys that would have gone to a menu (where Return would press
// a button); returns whether a menu opened beyond the windows shown before.
inline bool answer_menu(Hands& hands, const std::vector<std::string>& before,
                        const std::string& place) {
    keep_screen("menu-on-" + place);
    const bool opened = shown_windows() != before;
    hands.press(opened ? std::vector<std::string>{"Down", "Return"}
                       : std::vector<std::string>{"Escape"});
    hands.settle_keys();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return opened;
}

}  // namespace corvale::testing
