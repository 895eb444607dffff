// The real desktop program in an X server, driven through WebKit's own WebDriver, with a throwaway
// HOME, the fake provider server and a fake browser opener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "desktop_fixture.h"
#include "json/json.h"
#include "net/http_client.h"
#include "platform/keyring_store.h"
#include "support/corvale_env.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/update_packages.h"
#include "window_session.h"
#include "x_input.h"

namespace corvale::testing {
namespace {

using namespace std::chrono_literals;

class DesktopWindow : public DesktopTest {
  protected:
    DesktopWindow() : DesktopTest("dana") {}

    // GTK's double-click time for the program, in milliseconds.
    void set_double_click_time(int milliseconds) const {
        const std::filesystem::path folder = m_env.home() / ".config" / "gtk-3.0";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "settings.ini")
            << "[Settings]\ngtk-double-click-time=" << milliseconds << "\n";
    }

    // The build whose updater trusts this build tree's key, in an application folder of its own
    // with the command-line program beside it that "Install command-line tool" links.
    std::string update_test_program() const {
        const std::filesystem::path app = m_bin.path() / "app";
        if (!std::filesystem::exists(app)) {
            std::filesystem::create_directory(app);
            std::filesystem::copy_file(CORVALE_UPDATE_TEST_DESKTOP, app / "corvale-desktop");
            std::filesystem::copy_file(CORVALE_BINARY, app / "corvale");
            write_file(app / "corvale-app-folder", "Corvale's application folder\n");
        }
        return (app / "corvale-desktop").string();
    }

    // A pkexec that writes "started" into the returned file at each start and then refuses, as
    // a cancelled prompt does: at once, or when held, once the file's name with ".go" added
    // exists.
    std::filesystem::path fake_pkexec(bool held) const {
        const std::filesystem::path log = m_bin.path() / "pkexec.txt";
        const std::filesystem::path pkexec = m_bin.path() / "pkexec";
        std::ofstream(pkexec) << "#!/bin/sh\necho started >> \"" << log.string() << "\"\n"
                              << (held ? "i=0\nwhile [ ! -e \"" + log.string() +
                                             ".go\" ] && [ $i -lt 600 ]; do sleep 0.1; "
                                             "i=$((i+1)); done\n"
                                       : "")
                              << "exit 126\n";
        std::filesystem::permissions(pkexec, std::filesystem::perms::owner_all);
        return log;
    }

    // Stores the accounts with their refresh tokens; the first `needing_reconnect` of them need
    // reconnecting.
    std::vector<types::ConnectedAccount> store_accounts(const std::vector<std::string>& aliases,
                                                        std::size_t needing_reconnect = 0) {
        std::vector<types::ConnectedAccount> accounts;
        for (const std::string& alias : aliases) {
            types::ConnectedAccount account = m_env.account(
                types::Provider::Gmail, alias, alias + "." + m_env.tag() + "@example.com");
            if (accounts.size() < needing_reconnect) {
                account.status = types::AccountStatus::NeedsReconnect;
            }
            m_env.add_account(account, "rt-" + alias);
            accounts.push_back(account);
        }
        return accounts;
    }

    // The text of the account's row.
    static std::string row_of(const types::ConnectedAccount& account,
                              const std::string& status = "connected") {
        return account.alias + " · " + account.email + " · gmail · " + status;
    }
    // The text of the row of the account the fake sign-in adds.
    std::string added_row() const {
        return m_email.substr(0, m_email.find('@')) + " · " + m_email + " · gmail · connected";
    }

    // How many requests for the path the fake server has had.
    std::size_t requests_for(const std::string& path) {
        std::size_t count = 0;
        for (const RecordedRequest& request : m_env.server().requests()) {
            count += request.path == path ? 1 : 0;
        }
        return count;
    }

    // Plays the browser: waits for the opener to be given a consent page, then sends the
    // redirect the provider would send after the user agreed.
    void consent_in_browser() {
        std::string url;
        ASSERT_TRUE(eventually([&] {
            std::ifstream file(opened_file());
            return static_cast<bool>(std::getline(file, url));
        })) << "no browser was opened";
        consent_at(url);
    }

    // Sends the redirect the provider would send after the user agreed on the consent page at url.
    void consent_at(const std::string& url) {
        const std::string redirect = query_value(url, "redirect_uri");
        ASSERT_THAT(redirect, ::testing::StartsWith("http://127.0.0.1:"));
        const net::HttpResult reply =
            net::HttpClient().get(redirect + "/?code=test-code&state=" + query_value(url, "state"));
        ASSERT_TRUE(reply.has_value()) << reply.error().message;
        EXPECT_EQ(reply->status, 200);
    }
};

const std::string k_empty_list = "\"No accounts yet — add one below.\"";

// The moment a button that came under a still pointer takes no press (and a sign-in's button
// is held), lengthened so that the presses a test means to land inside it do, however busy the
// machine is.
constexpr int k_moment_ms = 5000;

// Sets the page's moment, in milliseconds.
void set_moment(WindowSession& window, int milliseconds) {
    window.script("document.documentElement.dataset.newButtonTime = \"" +
                  std::to_string(milliseconds) + "\"; return null;");
}

TEST_F(DesktopWindow, AddGmailThenRemoveIt) {
    types::ConnectedAccount expired =
        m_env.account(types::Provider::Microsoft, "work", "work.<b>lee</b>@example.com");
    expired.status = types::AccountStatus::NeedsReconnect;
    m_env.add_account(expired, std::nullopt);
    const std::string expired_row =
        "work · work.<b>lee</b>@example.com · microsoft · needs reconnect";

    WindowSession window(program_env());
    const json::Value rect = window.rect();
    EXPECT_EQ(rect["width"], 780);
    EXPECT_EQ(rect["height"], 620);
    EXPECT_EQ(window.url(), "corvale://app/index.html");
    ASSERT_TRUE(eventually([&] { return window.rows() == std::vector<std::string>{expired_row}; }))
        << window.text("#accounts");

    window.click("#add-gmail");
    EXPECT_EQ(window.text("#status"), "\"Opening your browser to sign in…\"");
    consent_in_browser();
    ASSERT_TRUE(eventually([&] {
        return window.rows() == std::vector<std::string>{expired_row, added_row()};
    })) << window.text("#accounts");
    EXPECT_EQ(window.text("#status"),
              json::write_compact(json::Value("Connected " + m_email + ".")));

    // The command-line program sees the same account.
    const ProcessResult accounts = m_env.run({"accounts"});
    EXPECT_EQ(accounts.status, 0) << accounts.err;
    EXPECT_THAT(accounts.out, ::testing::HasSubstr(m_email));

    window.click("#accounts li:nth-child(2) button.secondary");
    EXPECT_TRUE(eventually([&] { return window.rows() == std::vector<std::string>{expired_row}; }))
        << window.text("#accounts");
    EXPECT_THAT(m_env.run({"accounts"}).out, ::testing::Not(::testing::HasSubstr(m_email)));
}

// The window's page as it is now, as PNG bytes.
std::string screenshot_now(WindowSession& window) {
    // WebKit takes the screenshot when the window next paints, and a page where nothing
    // changes paints at its next list refresh only: until the screenshot is taken, the
    // header's title changes to a colour the eye cannot tell apart, and back, at every frame.
    window.script(R"(window.__shooting = true;
            const title = document.querySelector("header h1");
            const frame = () => {
              title.style.color = window.__shooting && !title.style.color ? "#1f1f1e" : "";
              if (window.__shooting) requestAnimationFrame(frame);
            };
            requestAnimationFrame(frame);
            return null;)");
    const std::string png = window.screenshot();
    window.script("window.__shooting = false; return null;");
    return png;
}

// Writes the window's page to {name}.png in the folder named by CORVALE_SCREENSHOTS, when set.
void keep_screenshot(WindowSession& window, const std::string& name) {
    if (const std::optional<std::filesystem::path> file = screenshot_file(name)) {
        std::ofstream(*file, std::ios::binary) << screenshot_now(window);
    }
}

// The calls the page makes, read where the injected bridge posts them.
const char* const k_log_calls = R"(
    window.__calls = [];
    const channel = window.webkit.messageHandlers.corvale;
    const post = channel.postMessage.bind(channel);
    channel.postMessage = (message) => {
      const call = JSON.parse(message);
      if (!["get_accounts", "sign_in_addresses", "cli_installed"].includes(call.cmd)) {
        window.__calls.push([call.cmd, call.args.account || call.args.provider || ""]);
      }
      return post(message);
    };
    return null;)";

using Calls = std::vector<std::vector<std::string>>;

// With a mouse, as a user clicks: a double click and a third click within the double-click time
// act once, on their own row's account (ASecondPressWhileItsCallRunsStartsNothing presses again
// after the double-click time); an
// account's message stands between the account and command-line sections; an update found by two
// checks at once offers one button; the sign-in's address is on the page while the sign-in waits,
// for a browser that opens nothing.
TEST_F(DesktopWindow, PressesActOnceAndOnlyOnTheirOwnRow) {
    // A long double-click time, so that a double click can span the list's rebuild however slow
    // the machine is; the second click then still counts as the second of a double click.
    const std::filesystem::path gtk_settings = m_env.home() / ".config" / "gtk-3.0";
    std::filesystem::create_directories(gtk_settings);
    std::ofstream(gtk_settings / "settings.ini") << "[Settings]\ngtk-double-click-time=4000\n";
    const std::filesystem::path pkexec_log = m_bin.path() / "pkexec.txt";
    const std::filesystem::path pkexec = m_bin.path() / "pkexec";
    std::ofstream(pkexec)
        << "#!/bin/sh\necho started >> \"" << pkexec_log.string() << "\"\n"
        << "i=0\nwhile [ ! -e \"" << pkexec_log.string()
        << ".go\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\nexit 126\n";
    std::filesystem::permissions(pkexec, std::filesystem::perms::owner_all);

    // The silent check at start-up waits until the user has asked too. The server's thread may
    // outlive this test's body when it fails early, so it shares the state, and the state is
    // released however the body ends.
    struct HeldCheck {
        std::mutex mutex;
        std::condition_variable released_cv;
        bool released = false;
        std::atomic<int> checks = 0;
        std::atomic<bool> first_answered = false;
        void release() {
            {
                const std::lock_guard lock(mutex);
                released = true;
            }
            released_cv.notify_all();
        }
    };
    const auto held = std::make_shared<HeldCheck>();
    struct ReleaseAtEnd {
        std::shared_ptr<HeldCheck> check;
        ~ReleaseAtEnd() { check->release(); }
    } const release_at_end{held};
    const std::string manifest = R"({"version": "0.0.2", "platforms": {"linux-x86_64": {)"
                                 R"("url": "https://downloads.example.test/p.tar.gz", )"
                                 R"("signature": "c2lnbmF0dXJl"}, "linux-aarch64": {)"
                                 R"("url": "https://downloads.example.test/p.tar.gz", )"
                                 R"("signature": "c2lnbmF0dXJl"}}})";
    m_env.server().on("GET", "/corvale/updates/latest.json",
                      [held, manifest](const RecordedRequest&) {
                          if (++held->checks == 1) {
                              std::unique_lock lock(held->mutex);
                              held->released_cv.wait_for(lock, 30s, [&] { return held->released; });
                              held->first_answered = true;
                          }
                          return Reply{200, manifest};
                      });

    std::vector<types::ConnectedAccount> accounts;
    for (const std::string alias : {"amy", "ben", "cat", "dan"}) {
        accounts.push_back(m_env.account(types::Provider::Gmail, alias,
                                         alias + "." + m_env.tag() + "@example.com"));
    }
    accounts[0].status = types::AccountStatus::NeedsReconnect;
    for (const types::ConnectedAccount& account : accounts) {
        m_env.add_account(account, "rt-" + account.alias);
    }
    const auto row = [&](std::size_t i, const std::string& status) {
        return accounts[i].alias + " · " + accounts[i].email + " · gmail · " + status;
    };

    // The build whose updater trusts this build tree's key checks for updates at all; the
    // command-line program beside it is what "Install command-line tool" links.
    const std::filesystem::path app = m_bin.path() / "app";
    std::filesystem::create_directory(app);
    std::filesystem::copy_file(CORVALE_UPDATE_TEST_DESKTOP, app / "corvale-desktop");
    std::filesystem::copy_file(CORVALE_BINARY, app / "corvale");
    WindowSession window(program_env(), (app / "corvale-desktop").string());
    ASSERT_TRUE(eventually([&] { return window.rows().size() == 4; })) << window.text("#accounts");
    window.script(k_log_calls);
    set_moment(window, k_moment_ms);
    Hands hands(window);

    // No blank line kept for the status line while it is empty.
    EXPECT_EQ(window.script(
                  R"(return document.getElementById("status").getBoundingClientRect().height;)"),
              0);

    // A double click on the second row's Remove whose second click comes after the list was
    // rebuilt, with the third row's Remove under the pointer.
    hands.move_to("#accounts li:nth-child(2) button.secondary");
    hands.click();
    ASSERT_TRUE(eventually([&] {
        return window.rows() == std::vector<std::string>{row(0, "needs reconnect"),
                                                         row(2, "connected"), row(3, "connected")};
    })) << window.text("#accounts");
    hands.click();
    hands.settle_clicks();
    EXPECT_EQ(window.script("return window.__calls;"),
              json::Value(Calls{{"remove_account", accounts[1].id}}));
    EXPECT_EQ(platform::KeyringStore(CORVALE_APP_ID).get(accounts[2].id), "rt-cat");
    EXPECT_THAT(m_env.run({"accounts"}).out, ::testing::HasSubstr(accounts[2].email));

    // Reconnect: a double click and a third click. One sign-in starts; its address is on the page,
    // and one click selects it.
    window.script("window.__calls = []; return null;");
    hands.move_to("#accounts li:nth-child(1) button:not(.secondary)");
    hands.click(2);
    hands.click();
    const std::string address = window.sign_in_address();
    ASSERT_FALSE(address.empty()) << "no sign-in address on the page";
    hands.settle_clicks();
    EXPECT_EQ(window.script("return window.__calls;"),
              json::Value(Calls{{"reconnect_account", accounts[0].id}}));
    EXPECT_EQ(opened(), std::vector<std::string>{address});
    hands.move_to("#sign-in .address");
    hands.click();
    EXPECT_EQ(window.script("return window.getSelection().toString();"), address);
    m_env.server().on("GET", "/gmail/v1/users/me/profile",
                      Reply{200, R"({"emailAddress":")" + accounts[0].email + R"("})"});
    consent_at(address);
    ASSERT_TRUE(eventually([&] {
        return window.rows() == std::vector<std::string>{row(0, "connected"), row(2, "connected"),
                                                         row(3, "connected")};
    })) << window.text("#accounts");
    EXPECT_EQ(window.text("#status"),
              json::write_compact(json::Value("Reconnected " + accounts[0].email + ".")));
    EXPECT_TRUE(eventually([&] {
        return window.script(R"(return document.querySelectorAll("#sign-in .address").length;)") ==
               0;
    }));

    // Add Gmail: a double click and a third click start one sign-in,
    // and the browser that opens nothing leaves the address on the page as the way on.
    window.script("window.__calls = []; return null;");
    hands.move_to("#add-gmail");
    hands.click(2);
    hands.click();
    ASSERT_TRUE(eventually([&] { return opened().size() == 2; }));
    hands.settle_clicks();
    EXPECT_EQ(window.script("return window.__calls;"),
              json::Value(Calls{{"add_account", "gmail"}}));
    const std::string added = window.sign_in_address();
    ASSERT_FALSE(added.empty()) << "no sign-in address on the page";
    EXPECT_EQ(added, opened().back());
    keep_screenshot(window, "sign-in-waiting");
    m_env.server().on("GET", "/gmail/v1/users/me/profile",
                      Reply{200, R"({"emailAddress":")" + m_email + R"("})"});
    consent_at(added);
    EXPECT_TRUE(eventually([&] { return window.rows().size() == 4; })) << window.text("#accounts");

    // Install command-line tool: one administrator prompt for a double click and a third click;
    // its refusal takes the place of the account's message, between the account and the
    // command-line sections.
    window.script("window.__calls = []; return null;");
    hands.move_to("#install-cli");
    hands.click(2);
    hands.click();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pkexec_log); }));
    hands.settle_clicks();
    std::ofstream(pkexec_log.string() + ".go") << "";
    ASSERT_TRUE(eventually([&] {
        return window.text("#status") == "\"command-line tool install was cancelled\"";
    })) << window.text("#status");
    EXPECT_EQ(read_file(pkexec_log), "started\n");
    EXPECT_EQ(window.script("return window.__calls;"), json::Value(Calls{{"install_cli", ""}}));
    const json::Value placed = window.script(R"(
        const top = (e) => e.getBoundingClientRect().top;
        const bottom = (e) => e.getBoundingClientRect().bottom;
        const sections = document.querySelectorAll("main > section");
        const status = document.getElementById("status");
        return [status.closest("section") === null, bottom(sections[0]) <= top(status),
                bottom(status) <= top(sections[1]), getComputedStyle(status).color];)");
    EXPECT_EQ(placed, (json::Value{true, true, true, "rgb(179, 38, 30)"}));

    // "Check for updates" while the silent check at start-up still waits: one update button,
    // whichever check answers first.
    hands.move_to("#check-update");
    hands.click();
    ASSERT_TRUE(eventually([&] { return held->checks == 2; }));
    ASSERT_TRUE(eventually([&] {
        return window.text("#update-text") == "\"Version 0.0.2 is available.\"";
    })) << window.text("#update-text");
    held->release();
    ASSERT_TRUE(eventually([&] { return held->first_answered.load(); }));
    // The late answer goes on to the page without a sign when it changes nothing; give it the
    // time it took the first answer many times over.
    std::this_thread::sleep_for(1s);
    hands.settle_clicks();
    EXPECT_EQ(window.script(R"(return [...document.querySelectorAll("#update button")]
                                   .filter((b) => !b.hidden).map((b) => b.textContent);)"),
              json::Value(std::vector<std::string>{"Update to 0.0.2 & restart"}));
}

// An answer of the fake server held until the test opens the gate (or 30 s pass). The server's
// thread may outlive a failed test's body, so the gate is shared, and opened however the body
// ends.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened_cv;
    bool opened = false;
    std::atomic<int> waiting = 0;
    void wait() {
        ++waiting;
        std::unique_lock lock(mutex);
        opened_cv.wait_for(lock, 30s, [&] { return opened; });
    }
    void open() {
        {
            const std::lock_guard lock(mutex);
            opened = true;
        }
        opened_cv.notify_all();
    }
};
struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->open(); }
};

// An update manifest offering the version, for the package at /p.tar.gz with a signature under
// the key the update test program trusts (the package itself is never served whole).
std::string manifest_of(const std::string& version) {
    const std::string signature = base64(
        MinisignKey(CORVALE_UPDATE_TEST_KEY_DIR).sign("package", false, release_comment(version)));
    return R"({"version": ")" + version +
           R"(", "platforms": {"linux-x86_64": {"url": "https://downloads.example.test/p.tar.gz", )"
           R"("signature": ")" +
           signature +
           R"("}, "linux-aarch64": {)"
           R"("url": "https://downloads.example.test/p.tar.gz", "signature": ")" +
           signature + R"("}}})";
}

// Serves the update manifests: the silent check at start-up finds nothing, and a check the user
// asks for finds 0.0.2 once the gate opens. Returns how many checks have asked.
std::shared_ptr<std::atomic<int>> offer_update_after(FakeServer& server,
                                                     const std::shared_ptr<Gate>& gate) {
    const auto manifests = std::make_shared<std::atomic<int>>(0);
    server.on("GET", "/corvale/updates/latest.json",
              [gate, manifests, latest = manifest_of("0.0.1"),
               offer = manifest_of("0.0.2")](const RecordedRequest&) {
                  if (++*manifests == 1) {
                      return Reply{200, latest};
                  }
                  gate->wait();
                  return Reply{200, offer};
              });
    return manifests;
}

// Waits in the page, watching every change of it rather than asking now and then, until the
// expression holds.
void wait_in_page(WindowSession& window, const std::string& expression) {
    window.async_script("const holds = () => " + expression + R"(;
        if (holds()) return done(true);
        new MutationObserver((changes, observer) => {
          if (holds()) { observer.disconnect(); done(true); }
        }).observe(document.body, {subtree: true, childList: true, attributes: true,
                                   characterData: true});)");
}

// Whether the element is wholly in sight: below the header, above the window's lower edge and
// within its sides.
bool in_sight(WindowSession& window, const std::string& selector) {
    return window.script("const e = document.querySelector(" +
                         json::write_compact(json::Value(selector)) + R"();
        if (!e) return false;
        const r = e.getBoundingClientRect();
        const doc = document.documentElement;
        return r.height > 0 && r.top >= document.querySelector("header").getBoundingClientRect().bottom - 0.5 &&
          r.bottom <= doc.clientHeight + 0.5 && r.left >= 0 && r.right <= doc.clientWidth + 0.5;)") ==
           true;
}

// Whether the pressed button is wholly in sight, and whether the element is too, or as much of it
// as the page can show with the button: the button then stands right below the header.
json::Value in_sight_with(WindowSession& window, const std::string& pressed,
                          const std::string& selector) {
    return window.script("const button = document.querySelector(" +
                         json::write_compact(json::Value(pressed)) +
                         ");\nconst e = document.querySelector(" +
                         json::write_compact(json::Value(selector)) + R"();
        const header = document.querySelector("header").getBoundingClientRect().bottom;
        const bottom = document.documentElement.clientHeight;
        const b = button.getBoundingClientRect();
        const r = e.getBoundingClientRect();
        return [b.top >= header - 0.5 && b.bottom <= bottom + 0.5,
                r.height > 0 && r.top >= header - 0.5 &&
                  (r.bottom <= bottom + 0.5 || Math.abs(b.top - header) <= 0.5)];)");
}

// For each element the selector finds, whether its pieces (text and elements) follow one another
// in their order, as in a left-to-right text: each starts right of where the one before ends, or
// on a lower line.
json::Value pieces_in_order(WindowSession& window, const std::string& selector) {
    return window.script("return [...document.querySelectorAll(" +
                         json::write_compact(json::Value(selector)) + R"()].map((text) => {
        const boxes = (node) => {
          const range = document.createRange();
          range.selectNode(node);
          return [...range.getClientRects()].filter((r) => r.width > 0);
        };
        const pieces = [...text.childNodes].map(boxes).filter((b) => b.length > 0);
        return pieces.every((piece, i) => {
          if (i === 0) return true;
          const [end, start] = [pieces[i - 1].at(-1), piece[0]];
          return start.left >= end.right - 0.5 || start.top >= end.bottom - 0.5;
        });
      });)");
}

// The places beside the element's box, on the height of its first and last lines, where the
// window shows anything but the page's white: the window's two edges and just outside the box.
json::Value highlight_beside(WindowSession& window, const std::string& selector) {
    std::string png = net::encode_base64url(screenshot_now(window), true);
    for (char& c : png) {
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    return window.async_script("const selector = " + json::write_compact(json::Value(selector)) +
                               ";\nconst png = \"" + png + R"(";
        const image = new Image();
        image.onload = () => {
          const canvas = document.createElement("canvas");
          canvas.width = image.width;
          canvas.height = image.height;
          const context = canvas.getContext("2d");
          context.drawImage(image, 0, 0);
          const scale = image.width / window.innerWidth;
          const box = document.querySelector(selector).getBoundingClientRect();
          const edge = document.documentElement.clientWidth;
          const coloured = [];
          for (const [line, y] of [["first", box.top + 12], ["last", box.bottom - 12]]) {
            for (const [place, x] of [["window's left edge", 2], ["left of the box", box.left - 4],
                                      ["right of the box", box.right + 4], ["window's right edge", edge - 2]]) {
              const [r, g, b] = context.getImageData(Math.round(x * scale), Math.round(y * scale), 1, 1).data;
              if (r < 250 || g < 250 || b < 250) coloured.push(`${place}, ${line} line: rgb(${r}, ${g}, ${b})`);
            }
          }
          done(coloured);
        };
        image.onerror = () => done("the screenshot did not load");
        image.src = "data:image/png;base64," + png;)");
}

// Records in the page when the first element matching the selector appeared, and when the mouse
// was last pressed; `pressed_after_appearing` then tells how long after in milliseconds.
void watch_appearing(WindowSession& window, const std::string& selector) {
    window.script("const selector = " + json::write_compact(json::Value(selector)) + R"(;
        window.__appearedAt = null;
        new MutationObserver((changes, observer) => {
          if (document.querySelector(selector)) { window.__appearedAt = performance.now(); observer.disconnect(); }
        }).observe(document.body, {subtree: true, childList: true, attributes: true});
        if (!window.__pressWatched) {
          window.__pressWatched = true;
          document.addEventListener("mousedown", () => { window.__pressedAt = performance.now(); }, true);
        }
        return null;)");
}
double pressed_after_appearing(WindowSession& window) {
    return window.script("return window.__pressedAt - window.__appearedAt;").get<double>();
}

// A press acts only on what was under the pointer when the user pressed. The update button that
// takes the check's place, and the next account's Remove that moves up into the place of the
// removed one, take no press that comes at once, though it is no double click; a moment later,
// with the pointer still, the update button takes it.
TEST_F(DesktopWindow, AButtonThatJustCameUnderThePointerTakesNoPress) {
    // Every click a press of its own, so that only what came under the pointer can tell.
    set_double_click_time(10);
    const auto gate = std::make_shared<Gate>();
    const OpenAtEnd open_at_end{gate};
    const std::shared_ptr<std::atomic<int>> manifests = offer_update_after(m_env.server(), gate);
    m_env.server().on("GET", "/p.tar.gz", Reply{404, "no package"});
    const std::vector<types::ConnectedAccount> accounts = store_accounts({"amy", "ben", "cat"});

    WindowSession window(program_env(), update_test_program());
    ASSERT_TRUE(eventually([&] { return window.rows().size() == 3; })) << window.text("#accounts");
    ASSERT_TRUE(eventually([&] { return manifests->load() == 1; }));
    set_moment(window, k_moment_ms);
    Hands hands(window);

    // "Check for updates", and a second press just after its answer put "Update to 0.0.2 &
    // restart" in its place.
    hands.move_to("#check-update");
    hands.click();
    ASSERT_TRUE(eventually([&] { return gate->waiting == 1; }));
    const std::string update_button = "#update-buttons button:not(#check-update)";
    watch_appearing(window, update_button);
    gate->open();
    wait_in_page(window, "document.querySelector(" +
                             json::write_compact(json::Value(update_button)) + ") !== null");
    hands.click_seen();
    ASSERT_LT(pressed_after_appearing(window), k_moment_ms)
        << "the press came too late to show anything";
    keep_screenshot(window, "780x620-update-offered-under-the-pointer");
    EXPECT_EQ(window.text("#update-text"), "\"Version 0.0.2 is available.\"")
        << "the update started";
    EXPECT_EQ(requests_for("/p.tar.gz"), 0u) << "the update was downloaded";

    // Once the moment is over (shortened to end now), the same press, the pointer not moved, is
    // the user's.
    set_moment(window, 1);
    hands.click_seen();
    EXPECT_TRUE(eventually([&] { return requests_for("/p.tar.gz") == 1; }));
    EXPECT_TRUE(eventually([&] {
        return window.text("#update-text").starts_with("\"Update failed: ");
    })) << window.text("#update-text");

    // "Remove" on the second row, and a press just after the list was rebuilt with the third
    // row's Remove under the pointer.
    set_moment(window, k_moment_ms);
    hands.move_to("#accounts li:nth-child(2) button.secondary");
    watch_appearing(window, "#accounts:not(:has(li:nth-child(3)))");
    hands.click();
    wait_in_page(window, R"(document.querySelectorAll("#accounts li").length === 2)");
    hands.click_seen();
    ASSERT_LT(pressed_after_appearing(window), k_moment_ms)
        << "the press came too late to show anything";
    // Time for a removal the press might have started to show in the list.
    std::this_thread::sleep_for(500ms);
    hands.settle_clicks();
    EXPECT_EQ(window.rows(),
              (std::vector<std::string>{
                  accounts[0].alias + " · " + accounts[0].email + " · gmail · connected",
                  accounts[2].alias + " · " + accounts[2].email + " · gmail · connected"}));
    EXPECT_THAT(m_env.run({"accounts"}).out, ::testing::HasSubstr(accounts[2].email));
}

// A second press of a button while its call runs starts nothing, though it comes well after the
// double-click time: each call is held at a fake until the test has pressed again.
TEST_F(DesktopWindow, ASecondPressWhileItsCallRunsStartsNothing) {
    set_double_click_time(100);
    const auto gate = std::make_shared<Gate>();
    const OpenAtEnd open_at_end{gate};
    const auto download = std::make_shared<Gate>();
    const OpenAtEnd open_download_at_end{download};
    const std::shared_ptr<std::atomic<int>> manifests = offer_update_after(m_env.server(), gate);
    m_env.server().on("GET", "/p.tar.gz", [download](const RecordedRequest&) {
        download->wait();
        return Reply{404, "no package"};
    });
    const std::filesystem::path pkexec_log = fake_pkexec(true);
    const std::vector<types::ConnectedAccount> accounts = store_accounts({"amy", "ben"}, 1);

    WindowSession window(program_env(), update_test_program());
    ASSERT_TRUE(eventually([&] { return window.rows().size() == 2; })) << window.text("#accounts");
    ASSERT_TRUE(eventually([&] { return manifests->load() == 1; }));
    window.script(k_log_calls);
    set_moment(window, k_moment_ms);
    Hands hands(window);

    // Presses the button, waits until its call runs, and presses it again well after the
    // double-click time, but inside the moment a sign-in holds its button
    // (AWaitingSignInHoldsOnlyItsOwnButtonForAMoment presses after it).
    const auto press_twice = [&](const std::string& selector, const std::function<bool()>& runs) {
        SCOPED_TRACE(selector);
        hands.move_to(selector);
        hands.click();
        ASSERT_TRUE(eventually(runs));
        std::this_thread::sleep_for(400ms);
        // The busy button is disabled, and a click on it reaches the page as no event.
        hands.click();
    };
    press_twice("#add-gmail", [&] { return opened().size() == 1; });
    press_twice("#accounts li:nth-child(1) button:not(.secondary)",
                [&] { return opened().size() == 2; });
    press_twice("#install-cli", [&] { return std::filesystem::exists(pkexec_log); });
    press_twice("#check-update", [&] { return gate->waiting == 1; });
    // The check's answer puts the update button in its place; the pointer is brought onto it.
    gate->open();
    wait_in_page(
        window,
        R"JS(document.querySelector("#update-buttons button:not(#check-update)") !== null)JS");
    hands.move_to("header h1");
    press_twice("#update-buttons button:not(#check-update)",
                [&] { return download->waiting == 1; });
    hands.settle_clicks();
    keep_screenshot(window, "780x620-every-call-running");

    EXPECT_EQ(window.script("return window.__calls;"),
              json::Value(Calls{{"add_account", "gmail"},
                                {"reconnect_account", accounts[0].id},
                                {"install_cli", ""},
                                {"plugin:updater|check", ""},
                                {"plugin:updater|download_and_install", ""}}));
    EXPECT_EQ(opened().size(), 2u);
    EXPECT_EQ(read_file(pkexec_log), "started\n");
    EXPECT_EQ(manifests->load(), 2);
    EXPECT_EQ(requests_for("/p.tar.gz"), 1u);
}

// What a press brings up shows in the window. At 640×480 with six accounts: a row's reconnect
// message, its sign-in's address and a failed sign-in's message, pressed with the button at the
// window's lower edge; at 780×620 the whole address. The install message does not push the
// install button from under the pointer. One click on the address selects it, and the
// highlight stays inside its box.
TEST_F(DesktopWindow, WhatAPressBringsUpIsInSight) {
    fake_pkexec(false);
    const std::vector<types::ConnectedAccount> accounts =
        store_accounts({"fay", "amy", "ben", "cat", "dan", "eve"}, 1);
    WindowSession window(program_env());
    ASSERT_TRUE(eventually([&] { return window.rows().size() == 6; })) << window.text("#accounts");
    Hands hands(window);
    const auto top_of = [&](const std::string& selector) {
        return window.script("return document.querySelector(" +
                             json::write_compact(json::Value(selector)) +
                             ").getBoundingClientRect().top;");
    };

    hands.move_to("#install-cli");
    const json::Value install_top = top_of("#install-cli");
    hands.click();
    ASSERT_TRUE(eventually([&] {
        return window.text("#status") == "\"command-line tool install was cancelled\"";
    })) << window.text("#status");
    EXPECT_EQ(top_of("#install-cli"), install_top) << "the install button moved";
    EXPECT_TRUE(in_sight(window, "#status"));
    keep_screenshot(window, "780x620-install-message");

    window.set_rect(640, 480);
    ASSERT_TRUE(eventually([&] { return window.script("return window.innerWidth;") == 640; }));
    hands.move_to("#accounts li:nth-child(1) button:not(.secondary)", "end");
    hands.click();
    ASSERT_TRUE(eventually([&] {
        return window.text("#status") ==
               json::write_compact(json::Value("Reconnecting " + accounts[0].email + "…"));
    })) << window.text("#status");
    EXPECT_TRUE(in_sight(window, "#status")) << "the reconnect's message";
    ASSERT_FALSE(window.sign_in_address().empty()) << "no sign-in address on the page";
    // The address as far as it shows with the pressed button.
    EXPECT_EQ(in_sight_with(window, "#accounts li:nth-child(1) button:not(.secondary)",
                            "#sign-in .address"),
              json::Value::array({true, true}));
    keep_screenshot(window, "640x480-reconnect-address");

    // The user scrolls back up while the sign-in waits; the browser reports a refusal.
    window.script("window.scrollTo(0, 0); return null;");
    std::string url;
    ASSERT_TRUE(eventually([&] {
        const std::vector<std::string> urls = opened();
        url = urls.empty() ? "" : urls.back();
        return !url.empty();
    }));
    const net::HttpResult refused =
        net::HttpClient().get(query_value(url, "redirect_uri") +
                              "/?error=access_denied&state=" + query_value(url, "state"));
    ASSERT_TRUE(refused.has_value()) << refused.error().message;
    ASSERT_TRUE(eventually([&] {
        return window.text("#status") == "\"authorization denied: access_denied\"";
    })) << window.text("#status");
    EXPECT_TRUE(in_sight(window, "#status")) << "the failed sign-in's message";
    keep_screenshot(window, "640x480-failed-reconnect");

    window.set_rect(780, 620);
    ASSERT_TRUE(eventually([&] { return window.script("return window.innerWidth;") == 780; }));
    hands.move_to("#add-gmail", "end");
    hands.click();
    const std::string address = window.sign_in_address();
    ASSERT_FALSE(address.empty()) << "no sign-in address on the page";
    EXPECT_TRUE(eventually([&] { return in_sight(window, "#sign-in .address"); }))
        << "the whole address";
    keep_screenshot(window, "780x620-sign-in-address");

    hands.move_to("#sign-in .address");
    hands.click();
    EXPECT_EQ(window.script("return window.getSelection().toString();"), address);
    EXPECT_EQ(highlight_beside(window, "#sign-in .address"), json::Value::array())
        << "the highlight runs outside the address's box";
    keep_screenshot(window, "780x620-address-selected");
    window.set_rect(1920, 1080);
    ASSERT_TRUE(eventually([&] { return window.script("return window.innerWidth;") == 1920; }));
    EXPECT_EQ(highlight_beside(window, "#sign-in .address"), json::Value::array())
        << "the highlight runs outside the address's box";
    keep_screenshot(window, "1920x1080-address-selected");
}

// Texts from outside keep their place: an offered version of 200 letters stays inside the
// window at every size, and an alias holding a right-to-left override turns nothing but itself
// around.
TEST_F(DesktopWindow, TextsFromOutsideStayInTheirPlace) {
    std::string letters;
    for (int i = 0; i < 200; ++i) {
        letters += static_cast<char>('a' + i % 26);
    }
    const std::string version = "0.0.2-rc." + letters;
    m_env.server().on("GET", "/corvale/updates/latest.json", Reply{200, manifest_of(version)});
    types::ConnectedAccount rtl =
        m_env.account(types::Provider::Gmail, "rtl", "rtl.user@example.com");
    rtl.alias =
        "\xE2\x80\xAE"
        "rtl.user";
    rtl.status = types::AccountStatus::NeedsReconnect;
    m_env.add_account(rtl, std::nullopt);
    store_accounts({"amy"});

    WindowSession window(program_env(), update_test_program());
    ASSERT_TRUE(eventually([&] { return window.rows().size() == 2; })) << window.text("#accounts");
    ASSERT_TRUE(eventually([&] {
        return window.text("#update-text") ==
               json::write_compact(json::Value("Version " + version + " is available."));
    })) << window.text("#update-text");
    for (const auto& [width, height] : {std::pair{640, 480}, {780, 620}, {1920, 1080}}) {
        const std::string name = std::to_string(width) + "x" + std::to_string(height);
        SCOPED_TRACE(name);
        window.set_rect(width, height);
        ASSERT_TRUE(eventually(
            [&, width = width] { return window.script("return window.innerWidth;") == width; }));
        window.script(R"(document.getElementById("update").scrollIntoView(); return null;)");
        EXPECT_EQ(window.script(R"(const doc = document.documentElement;
            return [doc.scrollWidth > doc.clientWidth, [...document.querySelectorAll("body *")]
              .filter((e) => e.getBoundingClientRect().right > doc.clientWidth + 0.5)
              .map((e) => e.id || e.tagName)];)"),
                  (json::Value{false, json::Value::array()}));
        EXPECT_EQ(pieces_in_order(window, "#accounts .account"), (json::Value{true, true}));
        keep_screenshot(window, name + "-long-version");
    }
    window.set_rect(780, 620);
    window.script("window.scrollTo(0, 0); return null;");
    keep_screenshot(window, "780x620-rtl-alias");
}

// What the page must keep at any size: nothing wider than the window, word groups whole, a
// scrollbar that shows when there is more below, the header on top, every part reachable, and a
// row's buttons near its account. Returns what it found; scrolls back to the top.
const char* const k_layout = R"JS(
    const doc = document.documentElement;
    const header = document.querySelector("header");
    const rect = (e) => e.getBoundingClientRect();
    const lines = (e) => {
      const range = document.createRange();
      range.selectNodeContents(e);
      return new Set([...range.getClientRects()].filter((r) => r.width > 0)
        .map((r) => Math.round(r.bottom))).size;
    };
    const groups = [...document.querySelectorAll("button, code, .attention")]
      .filter((e) => e.offsetParent !== null);
    const rows = [...document.querySelectorAll("#accounts li:not(.note)")];
    const found = {
      wider: doc.scrollWidth > doc.clientWidth,
      moreBelow: doc.scrollHeight > doc.clientHeight,
      scrollbar: window.innerWidth - doc.clientWidth,
      broken: groups.filter((e) => lines(e) > 1).map((e) => e.textContent),
      outside: groups.filter((e) => rect(e).right > doc.clientWidth || rect(e).left < 0)
        .map((e) => e.textContent),
      rowSpan: Math.max(0, ...rows.map((r) => rect(r.querySelector("button.secondary")).right -
        rect(r.querySelector(".account")).left)),
      firstHeadingBelowHeader: rect(document.querySelector("h2")).top >= rect(header).bottom,
    };
    window.scrollTo(0, doc.scrollHeight);
    found.headerTop = rect(header).top;
    found.footerShown = rect(document.querySelector("footer")).bottom <= doc.clientHeight + 0.5;
    window.scrollTo(0, 0);
    return found;)JS";

// The window at its default, its smallest and a full-screen size, with none to twenty accounts:
// one needs reconnecting, one has a 140-character alias, one an alias of markup.
TEST_F(DesktopWindow, ThePageAtRealSizes) {
    struct Seed {
        types::Provider provider;
        std::string alias;
        std::string email;
        bool needs_reconnect = false;
    };
    const std::string long_alias(140, 'x');
    const std::string markup_alias = "<b>boss</b> & <script>alert(1)</script>";
    std::vector<Seed> seeds{
        {types::Provider::Gmail, "personal", "dana.lee@gmail.com"},
        {types::Provider::Microsoft, "work", "dana.lee@contoso.com", true},
        {types::Provider::Gmail, "family", "lee.family@gmail.com"},
        {types::Provider::Microsoft, "school", "d.lee@university.example.edu"},
        {types::Provider::Gmail, "newsletters", "dana.reads@gmail.com"},
        {types::Provider::Microsoft, "club", "dana@rowing-club.example.org"},
        {types::Provider::Gmail, long_alias, "long.alias@gmail.com"},
        {types::Provider::Gmail, markup_alias, "markup@gmail.com"},
    };
    for (int i = static_cast<int>(seeds.size()); i < 20; ++i) {
        seeds.push_back({i % 2 == 0 ? types::Provider::Gmail : types::Provider::Microsoft,
                         "extra" + std::to_string(i),
                         "extra" + std::to_string(i) + "@example.com"});
    }

    WindowSession window(program_env());
    ASSERT_TRUE(eventually([&] { return window.text("#accounts") == k_empty_list; }));
    std::size_t stored = 0;
    for (const std::size_t count : {0, 1, 6, 20}) {
        for (; stored < count; ++stored) {
            const Seed& seed = seeds[stored];
            types::ConnectedAccount account =
                m_env.account(seed.provider, "a" + std::to_string(stored), seed.email);
            account.alias = seed.alias;
            if (seed.needs_reconnect) {
                account.status = types::AccountStatus::NeedsReconnect;
            }
            m_env.add_account(account, std::nullopt);
        }
        window.script(R"(window.dispatchEvent(new Event("focus")); return null;)");
        ASSERT_TRUE(eventually([&] { return window.rows().size() == count; }))
            << window.text("#accounts");
        for (const auto& [width, height] : {std::pair{780, 620}, {640, 480}, {1920, 1080}}) {
            const std::string name = std::to_string(width) + "x" + std::to_string(height) + "-" +
                                     std::to_string(count) + "-accounts";
            SCOPED_TRACE(name);
            window.set_rect(width, height);
            ASSERT_TRUE(eventually([&, width = width] {
                return window.script("return window.innerWidth;") == width;
            }));
            const json::Value found = window.script(k_layout);
            EXPECT_EQ(found["wider"], false);
            EXPECT_EQ(found["broken"], json::Value::array());
            EXPECT_EQ(found["outside"], json::Value::array());
            if (found["moreBelow"] == true) {
                EXPECT_GT(found["scrollbar"].get<int>(), 0) << "nothing shows there is more below";
            }
            EXPECT_EQ(found["headerTop"], 0) << "the header scrolled away";
            EXPECT_EQ(found["footerShown"], true);
            EXPECT_EQ(found["firstHeadingBelowHeader"], true);
            EXPECT_LE(found["rowSpan"].get<double>(), 820) << "Remove stands far from its account";
            if (count >= 6 && width < 1000) {
                EXPECT_EQ(found["moreBelow"], true) << "the accounts fill more than the window";
            }
            keep_screenshot(window, name);
        }
    }
    // Scrolled half-way at the default size: the header stays on top.
    window.set_rect(780, 620);
    ASSERT_TRUE(eventually([&] { return window.script("return window.innerWidth;") == 780; }));
    window.script("window.scrollTo(0, 700); return null;");
    EXPECT_EQ(window.script(R"(return [window.scrollY,
        document.querySelector("header").getBoundingClientRect().top];)"),
              (json::Value{700, 0}));
    keep_screenshot(window, "780x620-20-accounts-scrolled");
    EXPECT_THAT(window.rows(),
                ::testing::Contains(markup_alias + " · markup@gmail.com · gmail · connected"));
    EXPECT_EQ(window.script(
                  R"(return document.querySelectorAll("#accounts b, #accounts script").length;)"),
              0);
}

TEST_F(DesktopWindow, BadCallsAreRefusedAndTheProgramKeepsRunning) {
    WindowSession window(program_env());
    ASSERT_TRUE(eventually([&] { return window.text("#accounts") == k_empty_list; }));

    struct Case {
        std::string call;
        std::string rejection;
    };
    const std::vector<Case> cases{
        {R"(invoke("Get_Accounts"))", "command Get_Accounts not found"},
        {R"(invoke("no_such_command", {}))", "command no_such_command not found"},
        {R"(invoke("add_account", {provider: "google"}))", "unsupported provider: google"},
        {R"(invoke("add_account", {}))",
         "invalid args `provider` for command `add_account`: missing field `provider`"},
        {R"(invoke("remove_account", {account: 5}))",
         "invalid args `account` for command `remove_account`: invalid type: integer `5`, "
         "expected a string"},
        {R"(invoke("set_permissions", {accountId: "acct_x", permissions: [true, true, true]}))",
         "invalid args `permissions` for command `set_permissions`: invalid length 3, expected "
         "struct Permissions with 4 elements"},
        {R"(invoke("remove_account", {account: "nobody"}))", "no account matching 'nobody'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        const json::Value outcome =
            window.async_script("window.__CORVALE__." + c.call +
                                ".then((v) => done({ok: v}), (e) => done({rejected: e}));");
        EXPECT_EQ(outcome, (json::Value{{"rejected", c.rejection}}));
    }

    // No way out of the embedded page, and no frame gets the bridge.
    window.script(R"(location.href = "https://example.com/"; return null;)");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(window.url(), "corvale://app/index.html");
    const json::Value frame = window.async_script(R"(
        const frame = document.createElement("iframe");
        frame.srcdoc = "<p>frame</p>";
        frame.onload = () => done(String(frame.contentWindow && frame.contentWindow.__CORVALE__));
        document.body.append(frame);
        setTimeout(() => done("not loaded"), 2000);)");
    EXPECT_THAT(frame.get<std::string>(), ::testing::AnyOf("undefined", "not loaded"));

    EXPECT_EQ(window.text("#accounts"), k_empty_list) << "the program still answers";
    const json::Value listed = window.async_script(
        R"(window.__CORVALE__.invoke("get_accounts").then(done, (e) => done({rejected: e}));)");
    EXPECT_EQ(listed, json::Value::array());
}

TEST_F(DesktopWindow, CannotBeMadeSmallerThanItsMinimum) {
    WindowSession window(program_env());
    const json::Value shrunk = window.set_rect(500, 300);
    EXPECT_EQ(shrunk["width"], 640);
    EXPECT_EQ(shrunk["height"], 480);
    const json::Value grown = window.set_rect(1000, 900);
    EXPECT_EQ(grown["width"], 1000);
    EXPECT_EQ(grown["height"], 900);
}

// Waits until the window lists the number of rows, then logs the page's calls and lengthens its
// moment.
void ready_with_rows(WindowSession& window, std::size_t rows) {
    ASSERT_TRUE(eventually([&] { return window.rows().size() == rows; }))
        << window.text("#accounts");
    window.script(k_log_calls);
    set_moment(window, k_moment_ms);
}

// Asks the page to list the accounts again, as the window's gaining focus does.
void refresh_list(WindowSession& window) {
    window.script(R"(window.dispatchEvent(new Event("focus")); return null;)");
}

// At the scrolled end of the list, Remove pressed and pressed again on the same spot a little
// later, the pointer still and no double click: the page got shorter, WebKit pulled the scroll
// position back into it, and the row above slid under the pointer. That row's Remove takes no
// press for the moment. At the window's first size with six accounts, and at 640×480 with twenty.
TEST_F(DesktopWindow, ASecondPressOnRemoveAtTheScrolledEndRemovesNoOtherAccount) {
    set_double_click_time(10);
    std::vector<std::string> aliases;
    for (int i = 1; i <= 21; ++i) {
        aliases.push_back("user" + std::to_string(i));
    }
    std::vector<types::ConnectedAccount> accounts =
        store_accounts(std::vector<std::string>(aliases.begin(), aliases.begin() + 6));
    WindowSession window(program_env());
    ASSERT_NO_FATAL_FAILURE(ready_with_rows(window, 6));
    Hands hands(window);

    struct Case {
        int width;
        int height;
        std::size_t rows;
    };
    for (const Case& c : {Case{780, 620, 6}, Case{640, 480, 20}}) {
        const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + "-" +
                                 std::to_string(c.rows) + "-accounts";
        SCOPED_TRACE(name);
        if (window.rows().size() < c.rows) {
            const std::size_t more = c.rows - window.rows().size();
            const std::vector<types::ConnectedAccount> added =
                store_accounts(std::vector<std::string>(
                    aliases.end() - static_cast<std::ptrdiff_t>(more), aliases.end()));
            accounts.insert(accounts.end(), added.begin(), added.end());
            refresh_list(window);
            ASSERT_TRUE(eventually([&] { return window.rows().size() == c.rows; }));
        }
        window.set_rect(c.width, c.height);
        ASSERT_TRUE(
            eventually([&] { return window.script("return window.innerWidth;") == c.width; }));
        // At the scrolled end, the middle of what shows below the header of the lowest Remove
        // that shows (at 640×480 the last one, half under the header).
        const json::Value lowest = window.script(R"JS(window.__calls = [];
            window.scrollTo(0, document.documentElement.scrollHeight);
            const doc = document.documentElement;
            const below = document.querySelector("header").getBoundingClientRect().bottom;
            const shown = [...document.querySelectorAll("#accounts li:not(:first-child)")]
              .map((li) => li.querySelector("button.secondary").getBoundingClientRect())
              .filter((r) => r.bottom > below + 10 && r.bottom <= doc.clientHeight);
            if (shown.length === 0 || window.scrollY === 0) return null;
            const r = shown.at(-1);
            return [Math.round(r.left + r.width / 2),
                    Math.round((Math.max(r.top, below) + r.bottom) / 2)];)JS");
        ASSERT_TRUE(lowest.is_array()) << "no row shows at the page's scrolled end";
        hands.move_to_point(lowest[0].get<int>(), lowest[1].get<int>());
        ASSERT_EQ(window.script(R"(const doc = document.documentElement;
            return window.scrollY + doc.clientHeight >= doc.scrollHeight - 1;)"),
                  true)
            << "the page left its scrolled end";
        ASSERT_TRUE(eventually([&] { return hands.button_under_pointer().is_string(); }));
        const std::string pressed_key = hands.button_under_pointer().get<std::string>();
        const auto is_remove_of = [&](const std::string& key) {
            return [key](const types::ConnectedAccount& a) { return key == "remove:" + a.id; };
        };
        const auto pressed =
            std::find_if(accounts.begin(), accounts.end(), is_remove_of(pressed_key));
        ASSERT_NE(pressed, accounts.end()) << pressed_key;
        const types::ConnectedAccount above = *(pressed - 1);

        watch_appearing(window,
                        "#accounts:not(:has(li:nth-child(" + std::to_string(c.rows) + ")))");
        hands.click_seen();
        ASSERT_TRUE(eventually([&] {
            return hands.button_under_pointer() == "remove:" + above.id;
        })) << "under the pointer: "
            << hands.button_under_pointer();
        std::this_thread::sleep_for(600ms);
        hands.click_seen();
        ASSERT_LT(pressed_after_appearing(window), k_moment_ms)
            << "the press came too late to show anything";
        keep_screenshot(window, name + "-second-press-on-the-row-that-slid-down");
        // Time for a removal the second press might have started to show in the list.
        std::this_thread::sleep_for(500ms);
        hands.settle_clicks();
        EXPECT_EQ(window.script("return window.__calls;"),
                  json::Value(Calls{{"remove_account", pressed->id}}));
        EXPECT_EQ(window.rows().size(), c.rows - 1);
        EXPECT_EQ(platform::KeyringStore(CORVALE_APP_ID).get(above.id), "rt-" + above.alias);
        accounts.erase(pressed);
    }
}

// Takes the keyboard focus from the window and gives it back, as a user going to another window
// and back does: the window's gaining focus lists the accounts again.
void focus_window_again() {
    const std::string root = xdotool({"search", "--maxdepth", "0", "--name", ""});
    xdotool({"windowfocus", "--sync", root.substr(0, root.find('\n'))});
    const std::string found = xdotool({"search", "--onlyvisible", "--name", "^Corvale$"});
    xdotool({"windowfocus", "--sync", found.substr(0, found.find('\n'))});
}

// A refresh (at the window's gaining focus, every 30 s) changes only what differs from the
// listing, and of a listing in another order moves only the rows out of order: user2, removed
// and added again behind the window's back, comes last. The keyboard focus on user3's button
// stays, and Tab goes on from there; a selection in a row stays; a press whose button went down
// before the refresh and comes up after it acts.
TEST_F(DesktopWindow, ARefreshKeepsAPressUnderWayTheFocusAndASelection) {
    set_double_click_time(10);
    const std::vector<types::ConnectedAccount> accounts =
        store_accounts({"user1", "user2", "user3", "user4", "user5", "user6"});
    WindowSession window(program_env());
    ASSERT_NO_FATAL_FAILURE(ready_with_rows(window, 6));
    Hands hands(window);
    const auto focused = [&] {
        return window.script("return document.activeElement.dataset.key || null;");
    };
    const auto rows_of = [&](const std::vector<std::size_t>& order) {
        std::vector<std::string> rows;
        for (std::size_t i : order) {
            rows.push_back(row_of(accounts[i]));
        }
        return rows;
    };

    window.script(R"(document.querySelector("#accounts li:nth-child(3) button").focus();
        window.getSelection().selectAllChildren(
          document.querySelector("#accounts li:nth-child(5) .account"));
        return null;)");
    const ProcessResult removed = m_env.run({"remove-account", accounts[1].alias});
    ASSERT_EQ(removed.status, 0) << removed.err;
    m_env.add_account(accounts[1], "rt-" + accounts[1].alias);
    focus_window_again();
    ASSERT_TRUE(eventually([&] { return window.rows() == rows_of({0, 2, 3, 4, 5, 1}); }))
        << window.text("#accounts");
    keep_screenshot(window, "780x620-focus-kept-in-a-listing-in-another-order");
    EXPECT_EQ(focused(), "remove:" + accounts[2].id) << "the focus was lost";
    EXPECT_EQ(window.script("return window.getSelection().toString();"), row_of(accounts[4]));
    hands.press({"Tab"});
    EXPECT_TRUE(eventually([&] { return focused() == "remove:" + accounts[3].id; }))
        << "Tab went to " << focused();

    // The button goes down, user7 is added behind the window's back and listed at the refresh
    // every 30 s, and the button comes up. (While the mouse button is held, the window's gaining
    // the X focus does not reach the page.)
    store_accounts({"user7"});
    hands.move_to("#accounts li:nth-child(1) button");
    xdotool({"mousedown", "1"});
    const bool refreshed = eventually([&] { return window.rows().size() == 7; }, 40s);
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(refreshed) << window.text("#accounts");
    hands.settle_clicks();
    EXPECT_EQ(window.script("return window.__calls;"),
              json::Value(Calls{{"remove_account", accounts[0].id}}));
    EXPECT_TRUE(eventually([&] { return window.rows().size() == 6; })) << window.text("#accounts");
}

// A sign-in that waits for the browser holds only its own button, and only for the moment of a
// double click or a new button. Its row's Remove acts at once and ends the reconnect, whose
// redirect then stores nothing for the removed account. A press on "Add Gmail" after the moment
// starts another sign-in beside the one waiting, and both complete.
TEST_F(DesktopWindow, AWaitingSignInHoldsOnlyItsOwnButtonForAMoment) {
    set_double_click_time(10);
    const std::vector<types::ConnectedAccount> accounts = store_accounts({"amy", "ben"}, 1);
    WindowSession window(program_env());
    ASSERT_NO_FATAL_FAILURE(ready_with_rows(window, 2));
    Hands hands(window);
    // Sends the redirect of the consent page at url; returns the status it got, or 0 for none.
    const auto redirect = [](const std::string& url) {
        const net::HttpResult reply =
            net::HttpClient().get(query_value(url, "redirect_uri") +
                                  "/?code=test-code&state=" + query_value(url, "state"));
        return reply ? reply->status : 0;
    };

    hands.move_to("#accounts li:nth-child(1) button:not(.secondary)");
    hands.click();
    ASSERT_TRUE(eventually([&] { return opened().size() == 1; }));
    hands.move_to("#accounts li:nth-child(1) button.secondary");
    hands.click();
    ASSERT_TRUE(eventually([&] {
        return window.rows() == std::vector<std::string>{row_of(accounts[1])};
    })) << window.text("#accounts");
    m_env.server().on("GET", "/gmail/v1/users/me/profile",
                      Reply{200, R"({"emailAddress":")" + accounts[0].email + R"("})"});
    EXPECT_NE(redirect(opened()[0]), 200);
    // Once no sign-in is under way, whatever the reconnect would have stored is stored.
    ASSERT_TRUE(eventually([&] {
        return window.async_script(
                   R"(window.__CORVALE__.invoke("sign_in_addresses").then(done);)") ==
               json::Value::array();
    }));
    EXPECT_EQ(platform::KeyringStore(CORVALE_APP_ID).get(accounts[0].id), std::nullopt);
    EXPECT_TRUE(eventually([&] { return window.text("#status") == "\"\""; }))
        << "the status line still says " << window.text("#status");
    EXPECT_THAT(m_env.run({"accounts"}).out,
                ::testing::Not(::testing::HasSubstr(accounts[0].email)));

    window.script("window.__calls = []; return null;");
    hands.move_to("#add-gmail");
    hands.click(2);
    hands.click();
    ASSERT_TRUE(eventually([&] { return opened().size() == 2; }));
    ASSERT_TRUE(eventually([&] {
        return window.script(R"(return document.getElementById("add-gmail").disabled;)") == false;
    }));
    hands.click();
    ASSERT_TRUE(eventually([&] { return opened().size() == 3; })) << "no second sign-in started";
    keep_screenshot(window, "780x620-two-sign-ins-waiting");
    m_env.server().on("GET", "/gmail/v1/users/me/profile",
                      Reply{200, R"({"emailAddress":")" + m_email + R"("})"});
    EXPECT_EQ(redirect(opened()[1]), 200);
    EXPECT_EQ(redirect(opened()[2]), 200);
    EXPECT_TRUE(eventually([&] {
        return window.rows() == std::vector<std::string>{row_of(accounts[1]), added_row()};
    })) << window.text("#accounts");
    EXPECT_EQ(window.text("#status"),
              json::write_compact(json::Value("Connected " + m_email + ".")));
    hands.settle_clicks();
    EXPECT_EQ(window.script("return window.__calls;"),
              json::Value(Calls{{"add_account", "gmail"}, {"add_account", "gmail"}}));
}

// A key acts on the focused button, and on no other, though the pointer rests where a button just
// came: the first account's removal by another hand moved the next row's Remove under it, and the
// focus is on the row below. After a removal by key the focus is on no button: a second Return or
// Space removes nothing.
TEST_F(DesktopWindow, AKeyActsOnTheFocusedButtonWhereverThePointerRests) {
    const std::vector<types::ConnectedAccount> accounts = store_accounts({"amy", "ben", "cat"});
    WindowSession window(program_env());
    ASSERT_NO_FATAL_FAILURE(ready_with_rows(window, 3));
    Hands hands(window);
    hands.move_to("#accounts li:nth-child(1) button");

    const ProcessResult removed = m_env.run({"remove-account", accounts[0].alias});
    ASSERT_EQ(removed.status, 0) << removed.err;
    const auto start = std::chrono::steady_clock::now();
    refresh_list(window);
    ASSERT_TRUE(eventually([&] {
        return hands.button_under_pointer() == "remove:" + accounts[1].id;
    })) << "under the pointer: "
        << hands.button_under_pointer();
    window.script(
        R"(document.querySelector("#accounts li:nth-child(2) button").focus(); return null;)");
    hands.press({"Return"});
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(k_moment_ms))
        << "the key came too late to show anything";
    const std::string ben_row = row_of(accounts[1]);
    ASSERT_TRUE(eventually([&] { return window.rows() == std::vector<std::string>{ben_row}; }))
        << window.text("#accounts");
    EXPECT_EQ(window.script("return document.activeElement.tagName;"), "BODY");
    hands.press({"Return", "space"});
    hands.settle_keys();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(window.rows(), std::vector<std::string>{ben_row});
    EXPECT_EQ(window.script("return window.__calls;"),
              json::Value(Calls{{"remove_account", accounts[2].id}}));
}

// The aliases user1 … user{count}.
std::vector<std::string> users(int count) {
    std::vector<std::string> aliases;
    for (int i = 1; i <= count; ++i) {
        aliases.push_back("user" + std::to_string(i));
    }
    return aliases;
}

// Brings the window to 640×480.
void at_640x480(WindowSession& window) {
    window.set_rect(640, 480);
    ASSERT_TRUE(eventually([&] { return window.script("return window.innerWidth;") == 640; }));
}

// A move of the pointer of the user's own over a button that came under the still pointer, however
// small, is the user's arrival at it: at 640×480 with twenty accounts, user3 removed, user4's
// Remove slid under the pointer, a move of 6 px over it and a press 0.7 s after the first press
// remove user4.
TEST_F(DesktopWindow, ASmallMoveOverAButtonThatCameUnderThePointerIsTheUsersOwn) {
    set_double_click_time(10);
    const std::vector<types::ConnectedAccount> accounts = store_accounts(users(20));
    WindowSession window(program_env());
    ASSERT_NO_FATAL_FAILURE(at_640x480(window));
    ASSERT_NO_FATAL_FAILURE(ready_with_rows(window, 20));
    Hands hands(window);
    const json::Value at = window.script(R"(window.scrollTo(0, 0);
        const r = document.querySelector("#accounts li:nth-child(3) button.secondary")
          .getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];)");
    const int x = at[0].get<int>();
    const int y = at[1].get<int>();
    hands.move_to_point(x, y);
    ASSERT_EQ(hands.button_under_pointer(), "remove:" + accounts[2].id);

    watch_appearing(window, "#accounts:not(:has(li:nth-child(20)))");
    const auto first = std::chrono::steady_clock::now();
    hands.click_seen();
    ASSERT_TRUE(eventually([&] {
        return hands.button_under_pointer() == "remove:" + accounts[3].id;
    })) << "under the pointer: "
        << hands.button_under_pointer();
    hands.move_to_point(x + 6, y);
    ASSERT_EQ(hands.button_under_pointer(), "remove:" + accounts[3].id);
    std::this_thread::sleep_until(first + 700ms);
    hands.click_seen();
    ASSERT_LT(pressed_after_appearing(window), k_moment_ms)
        << "the press came too late to show anything";
    EXPECT_TRUE(eventually([&] { return window.rows().size() == 18; })) << window.text("#accounts");
    keep_screenshot(window, "640x480-20-accounts-pressed-after-a-small-move");
    hands.settle_clicks();
    EXPECT_EQ(window.script("return window.__calls;"),
              json::Value(Calls{{"remove_account", accounts[2].id},
                                {"remove_account", accounts[3].id}}));
    EXPECT_THAT(m_env.run({"accounts"}).out,
                ::testing::Not(::testing::HasSubstr(accounts[3].email)));
}

// A sign-in's press brings its address into sight as far as it can without taking the pressed
// button out of sight, so that it can be pressed again. At 640×480 with twenty accounts not even a
// part of what user5's Reconnect brings up (its message, its address) can come into sight with
// it, and the page stays where it was rather than put another row's Reconnect under the pointer;
// the button, pressed twice fast, is pressed again once its moment is over.
TEST_F(DesktopWindow, ASignInPressKeepsItsButtonInSight) {
    set_double_click_time(200);
    // user5 needs reconnecting; the rows are listed in the order stored.
    const std::vector<std::string> aliases = users(20);
    std::vector<types::ConnectedAccount> accounts;
    const auto store = [&](int from, int to, std::size_t needing_reconnect) {
        const std::vector<types::ConnectedAccount> stored = store_accounts(
            std::vector<std::string>(aliases.begin() + from, aliases.begin() + to),
            needing_reconnect);
        accounts.insert(accounts.end(), stored.begin(), stored.end());
    };
    store(0, 4, 0);
    store(4, 5, 1);
    store(5, 20, 0);
    WindowSession window(program_env());
    ASSERT_NO_FATAL_FAILURE(at_640x480(window));
    ASSERT_NO_FATAL_FAILURE(ready_with_rows(window, 20));
    Hands hands(window);
    const std::string reconnect = "#accounts li:nth-child(5) button:not(.secondary)";
    window.script("window.scrollTo(0, 0); return null;");
    hands.move_to(reconnect, "end");
    hands.click(2);
    ASSERT_FALSE(window.sign_in_address().empty()) << "no sign-in address on the page";
    // Time for the page to scroll to the address.
    std::this_thread::sleep_for(500ms);
    keep_screenshot(window, "640x480-20-accounts-reconnect-address");
    EXPECT_EQ(in_sight_with(window, reconnect, "#sign-in .address"),
              json::Value::array({true, false}));
    EXPECT_EQ(window.script("return window.scrollY;"), 0) << "the page moved";
    EXPECT_EQ(opened().size(), 1u);

    hands.move_to(reconnect, "nearest");
    ASSERT_TRUE(eventually([&] {
        return window.script("return document.querySelector(" +
                             json::write_compact(json::Value(reconnect)) + ").disabled;") == false;
    }));
    hands.click();
    EXPECT_TRUE(eventually([&] { return opened().size() == 2u; })) << "no second sign-in started";
    hands.settle_clicks();
    EXPECT_EQ(window.script("return window.__calls;"),
              json::Value(Calls{{"reconnect_account", accounts[4].id},
                                {"reconnect_account", accounts[4].id}}));
}

// With a long list, a right click on a row's text, its buttons and the scrollbar opens no menu
// that starts the page afresh: where one opens, its first item is chosen, as a user might.
TEST_F(DesktopWindow, NoMenuItemOnTheRowsOrTheScrollbarStartsThePageAfresh) {
    std::vector<std::string> aliases;
    for (int i = 1; i <= 20; ++i) {
        aliases.push_back("user" + std::to_string(i));
    }
    store_accounts(aliases, 1);
    WindowSession window(program_env());
    ASSERT_TRUE(eventually([&] { return window.rows().size() == 20; })) << window.text("#accounts");
    window.script("window.__first_page = true; return null;");
    Hands hands(window);
    const std::vector<std::string> before = shown_windows();
    const json::Value middle = window.script(
        "return [document.documentElement.clientWidth + 6, Math.round(window.innerHeight / 2)];");

    struct Place {
        std::string selector;  // empty for the scrollbar
        std::string name;
    };
    for (const Place& place :
         {Place{"#accounts li:nth-child(1) .account", "row"},
          Place{"#accounts li:nth-child(1) button:not(.secondary)", "reconnect"},
          Place{"#accounts li:nth-child(2) button.secondary", "remove"}, Place{"", "scrollbar"}}) {
        SCOPED_TRACE(place.name);
        if (place.selector.empty()) {
            hands.move_to_point(middle[0].get<int>(), middle[1].get<int>());
            // A click on the scrollbar may reach the page as no event at all.
            xdotool({"click", "3"});
            std::this_thread::sleep_for(500ms);
        } else {
            hands.move_to(place.selector);
            hands.right_click();
        }
        EXPECT_FALSE(answer_menu(hands, before, place.name + "-in-a-long-list")) << "a menu opened";
        ASSERT_EQ(window.script("return window.__first_page === true;"), true)
            << "the page was started afresh";
        EXPECT_EQ(window.rows().size(), 20u);
    }
    EXPECT_EQ(window.url(), "corvale://app/index.html");
}

}  // namespace
}  // namespace corvale::testing
