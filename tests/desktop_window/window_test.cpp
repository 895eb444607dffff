// The real desktop program in an X server, driven through WebKit's own WebDriver, with a throwaway
// HOME, the fake provider server and a fake browser opener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/url_codec.h"
#include "base/error.h"
#include "json/json.h"
#include "net/http_client.h"
#include "platform/keyring_store.h"
#include "support/corvale_env.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "window_session.h"

namespace corvale::testing {
namespace {

using namespace std::chrono_literals;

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

class DesktopWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(m_bin.path());
        const std::filesystem::path opener = m_bin.path() / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$CORVALE_TEST_OPENED\"\n";
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        m_email = "dana." + std::to_string(::getpid()) + "@example.com";
        m_env.server().on(
            "POST", "/token",
            Reply{200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600})"});
        m_env.server().on("GET", "/gmail/v1/users/me/profile",
                          Reply{200, R"({"emailAddress":")" + m_email + R"("})"});
    }

    void TearDown() override {
        try {
            platform::KeyringStore(CORVALE_APP_ID).remove(account_id());
        } catch (const std::exception&) {
        }
    }

    std::string account_id() const {
        std::string key;
        for (char c : m_email) {
            key += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return "acct_gmail_" + key;
    }

    ProcessOptions program_env() const {
        ProcessOptions options = m_env.options({});
        options.env["CORVALE_DESKTOP_AUTOMATION"] = "1";
        options.env["CORVALE_TEST_OPENED"] = opened_file().string();
        options.env["PATH"] = m_bin.path().string() + ":" + std::getenv("PATH");
        return options;
    }

    std::filesystem::path opened_file() const { return m_bin.path() / "opened.txt"; }

    // Plays the browser: waits for the opener to be given a consent page, then sends the
    // redirect the provider would send after the user agreed.
    void consent_in_browser() {
        std::string url;
        ASSERT_TRUE(eventually([&] {
            std::ifstream file(opened_file());
            return static_cast<bool>(std::getline(file, url));
        })) << "no browser was opened";
        const std::string redirect = query_value(url, "redirect_uri");
        ASSERT_THAT(redirect, ::testing::StartsWith("http://127.0.0.1:"));
        const net::HttpResult reply =
            net::HttpClient().get(redirect + "/?code=test-code&state=" + query_value(url, "state"));
        ASSERT_TRUE(reply.has_value()) << reply.error().message;
        EXPECT_EQ(reply->status, 200);
    }

    CorvaleEnv m_env;
    TempDir m_bin;
    std::string m_email;
};

const std::string k_empty_list = "\"No accounts yet — add one below.\"";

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
    const std::string added_row =
        m_email.substr(0, m_email.find('@')) + " · " + m_email + " · gmail · connected";
    ASSERT_TRUE(eventually([&] {
        return window.rows() == std::vector<std::string>{expired_row, added_row};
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

}  // namespace
}  // namespace corvale::testing
