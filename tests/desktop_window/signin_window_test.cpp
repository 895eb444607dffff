// Sign-ins in the real window that wait for the browser while the user goes on: a second press
// of "Add Gmail", and a reconnect whose account another program removes (and adds again).
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_fixture.h"
#include "json/json.h"
#include "net/http_client.h"
#include "platform/keyring_store.h"
#include "storage/db.h"
#include "window_session.h"
#include "x_input.h"

namespace corvale::testing {
namespace {

// The moment a sign-in's button is held after its press, lengthened so that the second press
// is known to come after it however busy the machine is.
constexpr int k_moment_ms = 3000;

class DesktopSignIn : public DesktopTest {
  protected:
    DesktopSignIn() : DesktopTest("dana") {}

    // Lets Gmail's profile name this address from now on.
    void sign_in_as(const std::string& email) {
        m_env.server().on("GET", "/gmail/v1/users/me/profile",
                          Reply{200, R"({"emailAddress":")" + email + R"("})"});
    }

    // Sends the redirect of the consent page at url, as the browser does once the user agreed;
    // returns the status it got, or 0 for none.
    static int redirect(const std::string& url) {
        const net::HttpResult reply =
            net::HttpClient().get(query_value(url, "redirect_uri") +
                                  "/?code=test-code&state=" + query_value(url, "state"));
        return reply ? reply->status : 0;
    }

    // The id the sign-in gives the Gmail address.
    static std::string gmail_id(const std::string& email) {
        std::string key;
        for (const char c : email) {
            key += std::isalnum(static_cast<unsigned char>(c)) != 0
                       ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                       : '_';
        }
        return "acct_gmail_" + key;
    }

    static std::string row_of(const std::string& email, const std::string& status) {
        return email.substr(0, email.find('@')) + " · " + email + " · gmail · " + status;
    }
};

// The texts and addresses of the sign-in box, in order.
json::Value sign_in_box(WindowSession& window) {
    return window.script(R"(const box = document.getElementById("sign-in");
        return box.hidden ? null : [...box.children].map((e) => e.textContent);)");
}

// Pressed twice a moment apart, "Add Gmail" runs two sign-ins side by side; the window shows the
// newer one's address. The user completes the older one's browser tab first: it adds its account
// and says so while the newer one still waits, and then the newer one adds its own.
TEST_F(DesktopSignIn, ASecondPressOnAddGmailLeavesTheFirstSignInToComplete) {
    const std::string second_email = "dana2." + m_env.tag() + "@example.com";
    m_env.remove_secret_at_end(gmail_id(second_email));
    WindowSession window(program_env());
    ASSERT_TRUE(eventually(
        [&] { return window.text("#accounts") == "\"No accounts yet — add one below.\""; }));
    window.script("document.documentElement.dataset.newButtonTime = \"" +
                  std::to_string(k_moment_ms) + "\"; return null;");
    Hands hands(window);
    const std::string sentence =
        "If your browser did not open, copy this address into it to sign in to Google:";

    hands.move_to("#add-gmail");
    hands.click();
    ASSERT_TRUE(eventually([&] { return opened().size() == 1; }));
    ASSERT_TRUE(eventually([&] {
        return window.script(R"(return document.getElementById("add-gmail").disabled;)") == false;
    }));
    hands.click();
    ASSERT_TRUE(eventually([&] { return opened().size() == 2; })) << "no second sign-in started";
    ASSERT_TRUE(eventually([&] {
        return sign_in_box(window) == json::Value(std::vector<std::string>{sentence, opened()[1]});
    })) << sign_in_box(window).dump();

    sign_in_as(m_email);
    EXPECT_EQ(redirect(opened()[0]), 200) << "the first sign-in no longer waited";
    EXPECT_TRUE(eventually([&] {
        return window.rows() == std::vector<std::string>{row_of(m_email, "connected")};
    })) << window.text("#accounts");
    EXPECT_EQ(window.text("#status"),
              json::write_compact(json::Value("Connected " + m_email + ".")));
    EXPECT_EQ(sign_in_box(window), json::Value(std::vector<std::string>{sentence, opened()[1]}));

    sign_in_as(second_email);
    EXPECT_EQ(redirect(opened()[1]), 200);
    EXPECT_TRUE(eventually([&] {
        return window.rows() == std::vector<std::string>{row_of(m_email, "connected"),
                                                         row_of(second_email, "connected")};
    })) << window.text("#accounts");
    EXPECT_EQ(window.text("#status"),
              json::write_compact(json::Value("Connected " + second_email + ".")));
    EXPECT_TRUE(eventually([&] { return sign_in_box(window).is_null(); }))
        << sign_in_box(window).dump();
}

// Keys press "Add Gmail", and again once its moment is over: the button that the moment disabled
// has the keys' focus back, and the second press starts a second sign-in.
TEST_F(DesktopSignIn, KeysPressAddGmailAgainOnceItsMomentIsOver) {
    WindowSession window(program_env());
    ASSERT_TRUE(eventually(
        [&] { return window.text("#accounts") == "\"No accounts yet — add one below.\""; }));
    Hands hands(window);
    const auto focused = [&] { return window.script("return document.activeElement.id;"); };
    for (int tabs = 0; tabs < 10 && focused() != "add-gmail"; ++tabs) {
        hands.press({"Tab"});
        hands.settle_keys();
    }
    ASSERT_EQ(focused(), "add-gmail");

    hands.press({"Return"});
    ASSERT_TRUE(eventually([&] { return opened().size() == 1; }));
    ASSERT_TRUE(eventually([&] {
        return window.script(R"(return document.getElementById("add-gmail").disabled;)") == false;
    }));
    EXPECT_TRUE(eventually([&] { return focused() == "add-gmail"; })) << focused().dump();
    hands.press({"Return"});
    EXPECT_TRUE(eventually([&] { return opened().size() == 2; })) << "no second sign-in started";
    hands.settle_keys();
}

// While an account's reconnect waits for the browser, `corvale remove-account` removes it. At
// the window's next listing the reconnect is gone from the page: no message, no address. When the
// browser then comes back, the reconnect stores nothing for the removed account.
TEST_F(DesktopSignIn, AReconnectWhoseAccountAnotherProgramRemovedLeavesNothing) {
    types::ConnectedAccount amy =
        m_env.account(types::Provider::Gmail, "amy", "amy." + m_env.tag() + "@example.com");
    amy.status = types::AccountStatus::NeedsReconnect;
    m_env.add_account(amy, "rt-amy");
    const types::ConnectedAccount ben =
        m_env.account(types::Provider::Gmail, "ben", "ben." + m_env.tag() + "@example.com");
    m_env.add_account(ben, "rt-ben");
    WindowSession window(program_env());
    ASSERT_TRUE(eventually([&] { return window.rows().size() == 2; })) << window.text("#accounts");
    Hands hands(window);

    hands.move_to("#accounts li:nth-child(1) button:not(.secondary)");
    hands.click();
    ASSERT_TRUE(eventually([&] { return opened().size() == 1; }));
    ASSERT_TRUE(eventually([&] {
        return sign_in_box(window) ==
               json::Value(std::vector<std::string>{
                   "If your browser did not open, copy this address into it to reconnect " +
                       amy.email + ":",
                   opened()[0]});
    })) << sign_in_box(window).dump();
    EXPECT_EQ(window.text("#status"),
              json::write_compact(json::Value("Reconnecting " + amy.email + "…")));

    const ProcessResult removed = m_env.run({"remove-account", "amy"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    window.script(R"(window.dispatchEvent(new Event("focus")); return null;)");
    ASSERT_TRUE(eventually([&] {
        return window.rows() ==
               std::vector<std::string>{"ben · " + ben.email + " · gmail · connected"};
    })) << window.text("#accounts");
    EXPECT_TRUE(eventually([&] { return window.text("#status") == "\"\""; }))
        << "the status line still says " << window.text("#status");
    EXPECT_TRUE(eventually([&] { return sign_in_box(window).is_null(); }))
        << sign_in_box(window).dump();

    sign_in_as(amy.email);
    EXPECT_EQ(redirect(opened()[0]), 200);
    // Once no sign-in is under way, whatever the reconnect would have stored is stored.
    ASSERT_TRUE(eventually([&] {
        return window.async_script(
                   R"(window.__CORVALE__.invoke("sign_in_addresses").then(done);)") ==
               json::Value::array();
    }));
    EXPECT_EQ(platform::KeyringStore(CORVALE_APP_ID).get(amy.id), std::nullopt);
    EXPECT_EQ(storage::Db::open(m_env.db_path())->get_account(amy.id), std::nullopt);
    std::vector<std::string> actions;
    for (const types::AuditEvent& event : storage::Db::open(m_env.db_path())->recent_audit(10)) {
        actions.push_back(event.action);
    }
    EXPECT_EQ(actions, std::vector<std::string>{"account_removed"});
    EXPECT_EQ(window.text("#status"), "\"\"") << "the ended reconnect showed something";
    EXPECT_EQ(window.rows().size(), 1u);
}

// While the window reconnects an account, another program removes it and adds its address again
// under another alias with a new token: the same account id, so the window keeps its reconnect.
// Finishing the old browser tab shows why the reconnect failed, and the account added again keeps
// its row and its token.
TEST_F(DesktopSignIn, AReconnectWhoseAccountWasRemovedAndAddedAgainLeavesTheNewAccountAlone) {
    const std::string email = "amy." + m_env.tag() + "@example.com";
    types::ConnectedAccount amy = m_env.account(types::Provider::Gmail, "amy", email);
    amy.id = gmail_id(email);
    amy.status = types::AccountStatus::NeedsReconnect;
    m_env.add_account(amy, "rt-amy");
    WindowSession window(program_env());
    ASSERT_TRUE(eventually([&] { return window.rows().size() == 1; })) << window.text("#accounts");
    Hands hands(window);

    hands.move_to("#accounts li:nth-child(1) button:not(.secondary)");
    hands.click();
    ASSERT_TRUE(eventually([&] { return opened().size() == 1; }));
    ASSERT_TRUE(eventually([&] { return !sign_in_box(window).is_null(); }));

    const ProcessResult removed = m_env.run({"remove-account", "amy"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    types::ConnectedAccount amelia = amy;
    amelia.alias = "amelia";
    amelia.status = types::AccountStatus::Connected;
    m_env.add_account(amelia, "rt-amelia");

    sign_in_as(email);
    EXPECT_EQ(redirect(opened()[0]), 200);
    EXPECT_TRUE(eventually([&] {
        return window.text("#status") ==
               json::write_compact(
                   json::Value(email + " was removed while it was being reconnected"));
    })) << window.text("#status");
    EXPECT_TRUE(eventually([&] {
        return window.rows() ==
               std::vector<std::string>{"amelia · " + email + " · gmail · connected"};
    })) << window.text("#accounts");
    EXPECT_EQ(platform::KeyringStore(CORVALE_APP_ID).get(amy.id), "rt-amelia");
    std::vector<std::string> actions;
    for (const types::AuditEvent& event : storage::Db::open(m_env.db_path())->recent_audit(10)) {
        actions.push_back(event.action);
    }
    EXPECT_EQ(actions, std::vector<std::string>{"account_removed"});
}

}  // namespace
}  // namespace corvale::testing
