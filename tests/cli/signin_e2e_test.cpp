// Runs add-account and reconnect as a user would: the built program opens "the browser", which
// here is a script first on PATH that follows the consent URL back to the program's redirect
// listener; the fake server plays Google's and Microsoft's token endpoints and Gmail's profile.
#include <signal.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/pkce.h"
#include "json/json.h"
#include "net/base64url.h"
#include "platform/keyring_store.h"
#include "storage/db.h"
#include "support/corvale_env.h"
#include "support/fake_browser.h"

namespace corvale::testing {
namespace {

namespace fs = std::filesystem;

// Reads raw bytes, so that the search for the refresh token also covers the database and other
// binary files. A file that cannot be opened reads as empty.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The 64 characters of base64url. The padding sign is left out, so find_first_not_of also reports
// a padded value.
constexpr const char* k_base64url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Builds a three-part token in which just the middle part depends on the argument: the claims as
// base64url without padding. Padding would matter, because the failure table expects a padded
// claims part to be refused.
std::string id_token(const std::string& claims) {
    return "eyJhbGciOiJub25lIn0." + net::encode_base64url(claims, false) + ".signature";
}

// Drives a sign-in from end to end. A test first sets the server's replies, then runs the program
// with the scripted browser first on PATH, and afterwards compares four traces: the program's
// output, the URLs the browser was given, the requests the server recorded, and what the database
// and keyring hold. The replies must be in place before the browser redirects, since the program
// asks for tokens right after that.
class SignInTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The address mixes letter case, a dot and a plus sign. The account id is expected in
        // lower case with an underscore for each other sign, so "Ann.Lee+" turns into "ann_lee_".
        // The tag stands unchanged in both, so it has to consist of characters that this
        // conversion leaves alone.
        m_email = "Ann.Lee+" + env.tag() + "@Example.com";
        m_id = "acct_gmail_ann_lee_" + env.tag() + "_example_com";
        // Registered before the test body, so the secret is also covered when an ASSERT ends the
        // test early.
        env.remove_secret_at_end(m_id);
    }

    ProcessOptions options(std::vector<std::string> args) const {
        ProcessOptions options = env.options(std::move(args));
        options.env["PATH"] = m_browser.path_variable();
        return options;
    }
    ProcessResult run(std::vector<std::string> args) const {
        return CorvaleEnv::run(options(std::move(args)));
    }

    void redirect_with(const std::string& query) { m_browser.redirect_with(query); }

    // Google's token endpoint hands out an access and a refresh token; the profile names address.
    // Both replies repeat a key that the sign-in does not read.
    void serve_google(const std::string& address, const std::string& refresh_token) {
        // Setting a reply for the same method and path again replaces the earlier one; tests use
        // this to hand out a different refresh token for a second sign-in.
        env.server().on("POST", "/token",
                        Reply{200, R"({"access_token":"google-access","expires_in":3599,)"
                                   R"("scope":"a","scope":"b","refresh_token":")" +
                                       refresh_token + R"("})"});
        env.server().on("GET", "/gmail/v1/users/me/profile",
                        Reply{200, R"({"messagesTotal":1,"emailAddress":")" + address +
                                       R"(","messagesTotal":2})"});
    }

    void serve_microsoft(const std::string& reply, int status = 200) {
        env.server().on("POST", "/common/oauth2/v2.0/token", Reply{status, reply});
    }

    std::vector<std::string> consent_urls() const { return m_browser.consent_urls(); }
    // Starts `corvale reconnect` and returns once it waits for a browser that holds its redirect
    // until m_browser.release().
    std::future<ProcessResult> reconnect_held_at_the_browser(const std::string& selector) {
        // The hold must be set before the program starts, or the browser could redirect before the
        // test has made its change.
        m_browser.hold();
        // std::launch::async starts the run at once; a deferred one would not begin before get(),
        // and the loop below would wait in vain. The selector is copied because the thread can
        // outlive this function's parameter.
        auto reconnect = std::async(std::launch::async, [this, selector] {
            return run({"reconnect", selector});
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // A recorded consent URL means that the program has looked up the account and opened the
        // browser. After 60 seconds the loop gives up and returns anyway; the tests notice this
        // when they check the number of URLs.
        while (consent_urls().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The destructor of a future from std::async waits for its thread. A caller must therefore
        // release the browser before anything that can leave the test early, such as an ASSERT.
        return reconnect;
    }

    // Picks the recorded requests whose path matches exactly. An empty result is meaningful: the
    // failure table uses it to show that a step was not reached.
    std::vector<RecordedRequest> requests_to(const std::string& path) const {
        std::vector<RecordedRequest> matching;
        for (RecordedRequest& request : env.server().requests()) {
            if (request.path == path) {
                matching.push_back(std::move(request));
            }
        }
        return matching;
    }

    // The text on standard error before the outcome of a sign-in. It ends with an empty line, so
    // an expected error report can be appended directly.
    std::string prompt(const std::string& provider, const std::string& url) const {
        return "Opening your browser to sign in to " + provider +
               "...\nIf it doesn't open, paste this URL:\n" + url + "\n\n";
    }

    // Opens the database anew, so it sees what the finished program has written. The newest event
    // comes first, and the limit of 100 is far above what a test here produces.
    std::vector<types::AuditEvent> audit() const {
        return storage::Db::open(env.db_path())->recent_audit(100);
    }

    // The browser's record of what the listener answered on its port.
    std::string answer_on(const std::string& kind, const std::string& port) const {
        return m_browser.answer_on(kind, port);
    }

    // Mutable so that const helpers such as requests_to can still use the environment and its
    // server.
    mutable CorvaleEnv env;
    FakeBrowser m_browser;
    std::string m_email;
    std::string m_id;
};

TEST_F(SignInTest, GmailSignInStoresTheAccountWhichMcpThenSearches) {
    serve_google(m_email, "google-refresh-secret");
    const ProcessResult result = run({"add-account"});
    // An ASSERT, because the next line reads the first URL and would be out of range if no browser
    // had been opened.
    ASSERT_EQ(consent_urls().size(), 1u) << result.err;
    const std::string url = consent_urls()[0];
    // Without --alias the program takes the part of the address before the @, with letter case and
    // plus sign kept.
    const std::string alias = "Ann.Lee+" + env.tag();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Connected " + m_email + " as \"" + alias + "\" (read-only).\n");
    EXPECT_EQ(result.err, prompt("Google", url));

    // The consent URL: nine keys in order, the listener's real port, the scopes encoded whole.
    const std::string prefix = env.server().base_url() + "/o/oauth2/v2/auth?";
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    const auto query = pairs_of(url.substr(prefix.size()));
    EXPECT_EQ(keys_of(query),
              (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope",
                                        "code_challenge", "code_challenge_method", "access_type",
                                        "prompt", "state"}));
    EXPECT_EQ(value_of(query, "client_id"), "test-google-client");
    // The two scopes are joined by an escaped space, and their colons and slashes are escaped as
    // well. pairs_of leaves values as they were sent, so the expected text is in escaped form.
    EXPECT_EQ(value_of(query, "scope"),
              "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.readonly%20"
              "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.drafts.create");
    EXPECT_EQ(value_of(query, "code_challenge_method"), "S256");
    EXPECT_EQ(value_of(query, "access_type"), "offline");
    EXPECT_EQ(value_of(query, "prompt"), "consent");
    // 22 characters is the length of 16 bytes in unpadded base64url: 128 bits at 6 bits per
    // character, rounded up.
    EXPECT_EQ(value_of(query, "state").size(), 22u);
    const std::string redirect = value_of(query, "redirect_uri");
    ASSERT_TRUE(redirect.starts_with("http%3A%2F%2F127.0.0.1%3A")) << redirect;
    // The last escaped colon stands before the port, so a value ending in "%3A40123" gives
    // "40123". rfind is needed because the scheme has an escaped colon too.
    const std::string port = redirect.substr(redirect.rfind("%3A") + 3);

    // The spare connection held nothing up; favicon and redirect got the fixed answers.
    EXPECT_EQ(answer_on("favicon", port), k_no_content_bytes);
    EXPECT_EQ(answer_on("response", port), k_page_bytes);

    // The code exchange carries the verifier of the challenge and the redirect URI unencoded.
    const auto token_requests = requests_to("/token");
    ASSERT_EQ(token_requests.size(), 1u);
    const auto form = pairs_of(token_requests[0].body);
    // The comparison covers the order and the full set of keys, so an added or missing form field
    // fails here.
    EXPECT_EQ(keys_of(form),
              (std::vector<std::string>{"code", "client_id", "client_secret", "redirect_uri",
                                        "grant_type", "code_verifier"}));
    EXPECT_EQ(value_of(form, "code"), "the-code");
    EXPECT_EQ(value_of(form, "client_secret"), "test-google-secret");
    // Both sides are in the escaped form in which they were sent. The exchange has to name the
    // same redirect URI as the consent request, port included.
    EXPECT_EQ(value_of(form, "redirect_uri"), redirect);
    EXPECT_EQ(value_of(form, "grant_type"), "authorization_code");
    // With S256 the challenge is the hash of the verifier. Hashing the verifier from the form
    // again shows that it belongs to the challenge sent earlier, although the program never prints
    // it.
    EXPECT_EQ(auth::pkce_challenge(value_of(form, "code_verifier")),
              value_of(query, "code_challenge"));
    const auto profile = requests_to("/gmail/v1/users/me/profile");
    ASSERT_EQ(profile.size(), 1u);
    EXPECT_EQ(profile[0].header("Authorization"), "Bearer google-access");

    // Stored: row, keyring item, audit row; the refresh token went nowhere else.
    const auto accounts = storage::Db::open(env.db_path())->list_accounts();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].id, m_id);
    EXPECT_EQ(accounts[0].alias, alias);
    EXPECT_EQ(accounts[0].email, m_email);
    // Only the first permission is set, which is the state the output calls read-only.
    EXPECT_EQ(accounts[0].permissions, (types::Permissions{true, false, false, false}));
    EXPECT_EQ(accounts[0].status, types::AccountStatus::Connected);
    EXPECT_EQ(platform::KeyringStore(CORVALE_APP_ID).get(m_id), "google-refresh-secret");
    const auto events = audit();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].action, "account_added");
    EXPECT_EQ(events[0].account_alias, alias);
    EXPECT_EQ(events[0].provider, "gmail");
    // Walks everything under HOME, the database included, so a token copied into a row, a log or a
    // settings file is found. Entries that are not regular files are skipped.
    for (const auto& entry : fs::recursive_directory_iterator(env.home())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(read_file(entry.path()).find("google-refresh-secret"), std::string::npos)
                << entry.path();
        }
    }
    EXPECT_EQ((result.out + result.err).find("google-refresh-secret"), std::string::npos);

    // The new account answers a search through the MCP server.
    env.serve_gmail();
    // The session is a single request line, after which the input ends and the server must leave
    // with status 0.
    const ProcessResult session = CorvaleEnv::run([&] {
        ProcessOptions o = options({"mcp"});
        o.input = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mail_search",)"
                  R"("arguments":{"account":")" +
                  alias + R"("}}})" + "\n";
        return o;
    }());
    EXPECT_EQ(session.status, 0);
    EXPECT_NE(session.out.find("Quarterly report"), std::string::npos) << session.out;
    // The tool result is JSON carried as a string inside the JSON reply, which is why its quotes
    // appear with backslashes in the output.
    EXPECT_NE(session.out.find(R"(\"accountAlias\": \")" + alias), std::string::npos)
        << session.out;

    // Removal takes the keyring item with it.
    EXPECT_EQ(run({"remove-account", alias}).out, "Removed " + alias + " (" + m_email + ").\n");
    EXPECT_EQ(platform::KeyringStore(CORVALE_APP_ID).get(m_id), std::nullopt);
}

TEST_F(SignInTest, MicrosoftSignInReadsTheAddressFromTheIdToken) {
    const std::string address = "Me+" + env.tag() + "@Outlook.example";
    // The command line says outlook, but the id is built from the name microsoft. It differs from
    // m_id, so its secret is registered for removal separately.
    const std::string id = "acct_microsoft_me_" + env.tag() + "_outlook_example";
    env.remove_secret_at_end(id);
    // The null email claim must be passed over in favour of preferred_username. token_type and aud
    // appear twice to show that a repeated key is tolerated as long as the sign-in does not read
    // it.
    serve_microsoft(R"({"access_token":"ms-access","token_type":"Bearer","token_type":"bearer",)"
                    R"("refresh_token":"ms-refresh","id_token":")" +
                    id_token(R"({"aud":"a","email":null,"preferred_username":")" + address +
                             R"(","aud":"b"})") +
                    R"("})");
    // An empty alias given on the command line is kept as it is and not replaced by the default
    // from the address.
    const ProcessResult result = run({"add-account", "--provider", "outlook", "--alias", ""});
    ASSERT_EQ(consent_urls().size(), 1u) << result.err;
    const std::string url = consent_urls()[0];
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Connected " + address + " as \"\" (read-only).\n");
    EXPECT_EQ(result.err, prompt("Microsoft", url));

    const std::string prefix = env.server().base_url() + "/common/oauth2/v2.0/authorize?";
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    const auto query = pairs_of(url.substr(prefix.size()));
    EXPECT_EQ(keys_of(query),
              (std::vector<std::string>{"client_id", "response_type", "redirect_uri",
                                        "response_mode", "scope", "code_challenge",
                                        "code_challenge_method", "state", "prompt"}));
    EXPECT_EQ(value_of(query, "client_id"), "test-microsoft-client");
    EXPECT_EQ(value_of(query, "response_type"), "code");
    EXPECT_EQ(value_of(query, "response_mode"), "query");
    EXPECT_EQ(value_of(query, "scope"), "openid%20profile%20offline_access%20Mail.ReadWrite");
    EXPECT_EQ(value_of(query, "code_challenge_method"), "S256");
    EXPECT_EQ(value_of(query, "prompt"), "select_account");
    const std::string state = value_of(query, "state");
    EXPECT_EQ(state.size(), 22u);
    EXPECT_EQ(state.find_first_not_of(k_base64url), std::string::npos) << state;
    const std::string challenge = value_of(query, "code_challenge");
    // 43 characters is the length of a SHA-256 hash in unpadded base64url: 256 bits at 6 bits per
    // character, rounded up.
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(challenge.find_first_not_of(k_base64url), std::string::npos) << challenge;
    // The redirect URI names localhost and the port the browser really reached the listener on.
    const std::string redirect = value_of(query, "redirect_uri");
    const std::string port = port_of_redirect(redirect);
    EXPECT_EQ(redirect, "http%3A%2F%2Flocalhost%3A" + port);
    EXPECT_EQ(answer_on("response", port), k_page_bytes);

    const auto token_requests = requests_to("/common/oauth2/v2.0/token");
    ASSERT_EQ(token_requests.size(), 1u);
    const auto form = pairs_of(token_requests[0].body);
    // Unlike the Google form, this one carries no client_secret.
    EXPECT_EQ(keys_of(form), (std::vector<std::string>{"client_id", "grant_type", "code",
                                                       "redirect_uri", "code_verifier"}));
    EXPECT_EQ(value_of(form, "client_id"), "test-microsoft-client");
    EXPECT_EQ(value_of(form, "grant_type"), "authorization_code");
    EXPECT_EQ(value_of(form, "code"), "the-code");
    EXPECT_EQ(value_of(form, "redirect_uri"), redirect);
    EXPECT_EQ(auth::pkce_challenge(value_of(form, "code_verifier")), challenge);
    // The code exchange is the one request made, because the address comes out of the id token.
    EXPECT_EQ(env.server().request_count(), 1u);  // no Graph request

    const auto accounts = storage::Db::open(env.db_path())->list_accounts();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].id, id);
    EXPECT_EQ(accounts[0].alias, "");
    EXPECT_EQ(platform::KeyringStore(CORVALE_APP_ID).get(id), "ms-refresh");
}

TEST_F(SignInTest, CapturedOutputEndsWithTheSignInNotWithTheBrowser) {
    // The browser stays open after the redirect, as browsers do; the shell's capture must end
    // when corvale does. timeout only keeps a failing run from hanging the suite: it ends the
    // whole shell, the browser's child with it.
    env.server().on("POST", "/token",
                    Reply{200, R"({"access_token":"google-access","refresh_token":"r"})"});
    env.server().on("GET", "/gmail/v1/users/me/profile",
                    Reply{200, R"({"emailAddress":")" + m_email + R"("})"});
    // Set before the run so that the browser process outlives the redirect. A command substitution
    // ends when the last holder of its pipe closes it, so a browser that had inherited the
    // program's standard output would keep the shell waiting.
    m_browser.linger();
    // The arguments are those of timeout: 60 seconds, then bash with a script. The word after the
    // script becomes $0, which passes the binary's path without quoting it into the script. $? is
    // still the status of add-account, because the assignment takes over the status of its
    // substitution.
    ProcessOptions capture =
        options({"60", "/bin/bash", "-c",
                 "out=$(\"$0\" add-account --alias cap 2>/dev/null); printf '%s|%s' \"$?\" "
                 "\"$out\"",
                 CORVALE_BINARY});
    const ProcessResult result = run_process("/usr/bin/timeout", capture);
    const std::vector<int> browsers = m_browser.lingering();
    std::vector<bool> alive;
    // Signal 0 sends nothing and just tells whether the process exists. The browser is then killed
    // so that it does not outlive the test.
    for (int pid : browsers) {
        alive.push_back(::kill(pid, 0) == 0);
        ::kill(pid, SIGKILL);
    }
    // The shell strips the final newline from captured output, hence none after the full stop.
    EXPECT_EQ(result.out, "0|Connected " + m_email + " as \"cap\" (read-only).");
    // The list must hold exactly one entry, and it must be true: one browser was started and it
    // was still running when the capture ended.
    EXPECT_EQ(alive, std::vector<bool>{true}) << "the capture waited for the browser to end";
}

// One row of the failure table. Rows are filled by position, so a new field belongs at the end
// with a default value, as profile_body has, or all rows must change.
struct FailureCase {
    std::string name;
    std::vector<std::string> args;
    // The browser puts the state from the consent URL in place of STATE, so a row chooses between
    // the right state, a wrong one and none.
    std::string redirect_query;
    // A leading 400 is the status and is cut off before the rest is served; other text is served
    // with status 200.
    std::string microsoft_reply;  // the Microsoft token reply, when the case signs in there
    int google_token_status;
    std::string google_token_reply;
    int profile_status;
    std::string error;  // the report after the prompt; BASE stands for the server's base URL
    // An empty list skips this check; it does not claim that every path was reached.
    std::vector<std::string> unrequested;  // paths the run must not reach
    std::string profile_body = "";         // empty: the profile names the test's address
};

TEST_F(SignInTest, FailedSignInsReportTheCauseAndStoreNothing) {
    const std::string tokens = R"({"access_token":"a","refresh_token":"r"})";
    // The rows follow the order of the sign-in: the redirect, the code exchange, then finding the
    // address. An error in the redirect wins over a code beside it, and a missing state counts as
    // a wrong one. A repeated key fails when the sign-in reads it, as with access_token and
    // emailAddress. The Microsoft rows still fill in the Google fields, because the fields are
    // given by position.
    const std::vector<FailureCase> cases = {
        {"denied at the consent page",
         {"add-account"},
         "error=access_denied&state=STATE",
         "",
         200,
         tokens,
         200,
         "Error: authorization denied: access_denied\n",
         {"/token"}},
        {"code and error together",
         {"add-account"},
         "code=c&error=boom&state=STATE",
         "",
         200,
         tokens,
         200,
         "Error: authorization denied: boom\n",
         {"/token"}},
        {"wrong state",
         {"add-account"},
         "code=c&state=forged",
         "",
         200,
         tokens,
         200,
         "Error: OAuth state mismatch \xE2\x80\x94 aborting\n",
         {"/token"}},
        {"no state",
         {"add-account"},
         "code=c",
         "",
         200,
         tokens,
         200,
         "Error: OAuth state mismatch \xE2\x80\x94 aborting\n",
         {"/token"}},
        {"no refresh token",
         {"add-account"},
         "code=c&state=STATE",
         "",
         200,
         R"({"access_token":"a","refresh_token":null})",
         200,
         "Error: no refresh_token returned (force re-consent)\n",
         {"/gmail/v1/users/me/profile"}},
        {"no access token",
         {"add-account"},
         "code=c&state=STATE",
         "",
         200,
         R"({"refresh_token":"r"})",
         200,
         "Error: error decoding response body\n",
         {"/gmail/v1/users/me/profile"}},
        {"access token given twice",
         {"add-account"},
         "code=c&state=STATE",
         "",
         200,
         R"({"access_token":"a","refresh_token":"r","access_token":"b"})",
         200,
         "Error: error decoding response body\n",
         {"/gmail/v1/users/me/profile"}},
        {"address given twice in the profile",
         {"add-account"},
         "code=c&state=STATE",
         "",
         200,
         tokens,
         200,
         "Error: error decoding response body\n",
         {},
         R"({"emailAddress":"a@example.com","emailAddress":"b@example.com"})"},
        {"code refused",
         {"add-account"},
         "code=c&state=STATE",
         "",
         400,
         R"({"error":"invalid_grant"})",
         200,
         "Error: token exchange failed\n\nCaused by:\n    HTTP status client error (400 Bad "
         "Request) for url (BASE/token)\n",
         {"/gmail/v1/users/me/profile"}},
        {"profile refused",
         {"add-account"},
         "code=c&state=STATE",
         "",
         200,
         tokens,
         401,
         "Error: HTTP status client error (401 Unauthorized) for url "
         "(BASE/gmail/v1/users/me/profile)\n",
         {}},
        {"microsoft code refused",
         {"add-account", "--provider", "microsoft"},
         "code=c&state=STATE",
         R"(400{"error":"invalid_grant"})",
         200,
         tokens,
         200,
         "Error: microsoft token request failed (400 Bad Request): {\"error\":\"invalid_grant\"}\n",
         {}},
        {"microsoft without refresh token",
         {"add-account", "--provider", "microsoft"},
         "code=c&state=STATE",
         R"({"access_token":"a","id_token":"x.e30"})",
         200,
         tokens,
         200,
         "Error: no refresh_token returned\n",
         {}},
        {"microsoft without id token",
         {"add-account", "--provider", "microsoft"},
         "code=c&state=STATE",
         R"({"access_token":"a","refresh_token":"r"})",
         200,
         tokens,
         200,
         "Error: could not read email from id_token\n",
         {}},
        {"id token without a dot",
         {"add-account", "--provider", "microsoft"},
         "code=c&state=STATE",
         R"({"access_token":"a","refresh_token":"r","id_token":"eyJlbWFpbCI6ImFAYiJ9"})",
         200,
         tokens,
         200,
         "Error: could not read email from id_token\n",
         {}},
        {"id token with padding",
         {"add-account", "--provider", "microsoft"},
         "code=c&state=STATE",
         R"({"access_token":"a","refresh_token":"r","id_token":"h.eyJ1cG4iOiJhQGIifQ==.s"})",
         200,
         tokens,
         200,
         "Error: could not read email from id_token\n",
         {}},
        {"id token with a number for email",
         {"add-account", "--provider", "microsoft"},
         "code=c&state=STATE",
         R"({"access_token":"a","refresh_token":"r","id_token":"h.eyJlbWFpbCI6NSwidXBuIjoiYUBiIn0.s"})",
         200,
         tokens,
         200,
         "Error: could not read email from id_token\n",
         {}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture. Old URLs and requests have to go first, or the check for one
        // consent URL and the checks for unreached paths would count those of earlier rows.
        m_browser.forget_urls();
        env.server().clear_requests();
        redirect_with(c.redirect_query);
        env.server().on("POST", "/token", Reply{c.google_token_status, c.google_token_reply});
        env.server().on("GET", "/gmail/v1/users/me/profile",
                        Reply{c.profile_status, c.profile_body.empty()
                                                    ? R"({"emailAddress":")" + m_email + R"("})"
                                                    : c.profile_body});
        // For example, 400{"error":"invalid_grant"} is served as status 400 with the body
        // {"error":"invalid_grant"}. In the Google rows the reply is empty and is not requested.
        if (c.microsoft_reply.starts_with("400")) {
            serve_microsoft(c.microsoft_reply.substr(3), 400);
        } else {
            serve_microsoft(c.microsoft_reply);
        }
        const ProcessResult result = run(c.args);
        ASSERT_EQ(consent_urls().size(), 1u) << result.err;
        std::string error = c.error;
        // The server's address is known at run time only, so the table writes BASE, and these four
        // characters are replaced here. One replacement is enough, as no row has it twice.
        if (const auto base = error.find("BASE"); base != std::string::npos) {
            error.replace(base, 4, env.server().base_url());
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // The Google rows pass just the command and the Microsoft rows add --provider, so the
        // number of arguments tells them apart. A Google row with an option would break this.
        const bool microsoft = c.args.size() > 1;
        EXPECT_EQ(result.err,
                  prompt(microsoft ? "Microsoft" : "Google", consent_urls()[0]) + error);
        for (const std::string& path : c.unrequested) {
            EXPECT_EQ(requests_to(path).size(), 0u) << path;
        }
        // The database is not emptied between rows, so the counts must still be zero after each
        // one.
        EXPECT_EQ(storage::Db::open(env.db_path())->list_accounts().size(), 0u);
        EXPECT_EQ(audit().size(), 0u);
    }
}

TEST_F(SignInTest, RefusedBeforeAnyBrowserOpens) {
    ProcessOptions no_microsoft = options({"add-account", "--provider", "microsoft"});
    // Takes away a setting that the test environment otherwise supplies, so the program has to
    // report it as missing.
    no_microsoft.env["QUILLMARK_MICROSOFT_CLIENT_ID"] = std::nullopt;
    ProcessOptions no_google = options({"add-account", "--provider", "google"});
    no_google.env["QUILLMARK_GOOGLE_CLIENT_ID"] = std::nullopt;
    // Provider names are matched with their letter case: "Gmail" is refused although "gmail" is
    // offered in the message.
    const std::vector<std::pair<ProcessOptions, std::string>> cases = {
        {options({"add-account", "--provider", "Gmail"}),
         "Error: unsupported provider 'Gmail' (try: gmail, microsoft)\n"},
        {no_microsoft,
         "Error: missing Microsoft client id \xE2\x80\x94 set QUILLMARK_MICROSOFT_CLIENT_ID or "
         "~/.corvale/config.toml\n"},
        {no_google,
         "Error: missing Google client id \xE2\x80\x94 set QUILLMARK_GOOGLE_CLIENT_ID or add it "
         "to ~/.corvale/config.toml (see config.example.toml)\n"},
        {options({"reconnect", "nobody"}), "Error: no account matching 'nobody'\n"},
    };
    for (const auto& [process, error] : cases) {
        SCOPED_TRACE(error);
        const ProcessResult result = CorvaleEnv::run(process);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, error);
        // The errors must come before the sign-in starts, so neither a browser nor the server may
        // have been reached.
        EXPECT_TRUE(consent_urls().empty());
        EXPECT_EQ(env.server().request_count(), 0u);
    }
}

TEST_F(SignInTest, ReconnectReplacesTheTokenAndKeepsTheAccountAsItWas) {
    types::ConnectedAccount account = env.account(types::Provider::Gmail, "work", m_email);
    // The starting status makes a change to Connected visible. The mixed permissions would show
    // both a reset to read-only and a grant of everything.
    account.status = types::AccountStatus::NeedsReconnect;
    account.permissions = types::Permissions{true, true, false, true};
    env.add_account(account, "old-refresh");

    // Another address: nothing changes.
    serve_google("someone.else@example.com", "other-refresh");
    ProcessResult result = run({"reconnect", "work"});
    EXPECT_EQ(result.status, 1);
    // Checks just the end, because the prompt with its changing URL comes first.
    EXPECT_TRUE(result.err.ends_with(
        "Error: signed in as someone.else@example.com but this "
        "account is " +
        m_email + " \xE2\x80\x94 use add-account to add a different account\n"))
        << result.err;
    EXPECT_EQ(platform::KeyringStore(CORVALE_APP_ID).get(account.id), "old-refresh");
    EXPECT_EQ(storage::Db::open(env.db_path())->list_accounts()[0].status,
              types::AccountStatus::NeedsReconnect);
    // A failed reconnect leaves no audit row, so the single event checked at the end belongs to
    // the second attempt.
    EXPECT_EQ(audit().size(), 0u);

    // The same address in other letter case: reconnected, the stored address kept as it was.
    std::string lower = m_email;
    for (char& c : lower) {
        // The cast to unsigned char is required: std::tolower is undefined for a negative value
        // other than EOF, and a plain char can be negative.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    serve_google(lower, "new-refresh");
    // Selects the account by its id this time; the first attempt used the alias.
    result = run({"reconnect", account.id});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Reconnected work (" + m_email + ").\n");
    EXPECT_EQ(platform::KeyringStore(CORVALE_APP_ID).get(account.id), "new-refresh");
    const auto stored = storage::Db::open(env.db_path())->list_accounts();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].email, m_email);
    EXPECT_EQ(stored[0].status, types::AccountStatus::Connected);
    // A reconnect keeps the permissions, in contrast to adding the same address again, which
    // resets them.
    EXPECT_EQ(stored[0].permissions, account.permissions);
    const auto events = audit();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].action, "account_reconnected");
    EXPECT_EQ(events[0].account_alias, "work");
}

TEST_F(SignInTest, ReconnectOfAnImapAccountNeedsTheSettingsFirst) {
    env.add_account(env.account(types::Provider::Imap, "old", "old@imap.example"), std::nullopt);
    // With all settings present the provider itself is refused. The second run lacks the client
    // secret and reports that instead, which fixes the order: settings are checked before the
    // provider.
    EXPECT_EQ(run({"reconnect", "old"}).err, "Error: reconnect not supported for this provider\n");
    ProcessOptions no_secret = options({"reconnect", "old"});
    no_secret.env["QUILLMARK_GOOGLE_CLIENT_SECRET"] = std::nullopt;
    EXPECT_EQ(CorvaleEnv::run(no_secret).err,
              "Error: missing Google client secret \xE2\x80\x94 set "
              "QUILLMARK_GOOGLE_CLIENT_SECRET or add it to ~/.corvale/config.toml (see "
              "config.example.toml)\n");
}

TEST_F(SignInTest, ReAddingResetsTheAccountToReadOnly) {
    serve_google(m_email, "first");
    ASSERT_EQ(run({"add-account", "--alias", "work"}).status, 0);
    // at() throws if the list is empty, so a missing account ends the test instead of being read
    // out of range.
    types::ConnectedAccount widened = storage::Db::open(env.db_path())->list_accounts().at(0);
    // Written directly to the database, as if the user had granted everything since the first
    // sign-in. This adds no audit event.
    widened.permissions = types::Permissions{true, true, true, true};
    storage::Db::open(env.db_path())->upsert_account(widened);

    serve_google(m_email, "second");
    // No alias is given, so "work" gives way to the default from the address. The id follows from
    // the address too, which is why the second sign-in updates the row instead of adding one.
    const ProcessResult result = run({"add-account", "--provider", "google"});
    EXPECT_EQ(result.out,
              "Connected " + m_email + " as \"Ann.Lee+" + env.tag() + "\" (read-only).\n");
    const auto stored = storage::Db::open(env.db_path())->list_accounts();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].permissions, (types::Permissions{true, false, false, false}));
    EXPECT_EQ(platform::KeyringStore(CORVALE_APP_ID).get(m_id), "second");
    // One event for each of the two sign-ins.
    EXPECT_EQ(audit().size(), 2u);
}

TEST_F(SignInTest, TwoProgramsSigningInAtOnceEachGetTheirOwnRedirect) {
    // Each browser sends a code naming its listener's port; the address follows from it.
    redirect_with("code=PORT&state=STATE");
    // The port travels through the whole sign-in: the code becomes the access token, and the
    // profile turns the token into an address. With a listener on port 40123 the address starts
    // with "p40123", so a redirect that reached the wrong program would show in its output.
    env.server().on("POST", "/token", [](const RecordedRequest& request) {
        const std::string code = value_of(pairs_of(request.body), "code");
        return Reply{200, R"({"access_token":")" + code + R"(","refresh_token":"r"})"};
    });
    const std::string tag = env.tag();
    env.server().on("GET", "/gmail/v1/users/me/profile", [tag](const RecordedRequest& request) {
        // Drops the seven characters of "Bearer " to get back the port.
        const std::string port = request.header("Authorization").value_or("").substr(7);
        return Reply{200, R"({"emailAddress":"p)" + port + "_" + tag + R"(@example.com"})"};
    });
    // Both runs need std::launch::async; deferred ones would run one after the other at get() and
    // would not overlap.
    auto first = std::async(std::launch::async, [&] { return run({"add-account"}); });
    auto second = std::async(std::launch::async, [&] { return run({"add-account"}); });
    const ProcessResult a = first.get();
    const ProcessResult b = second.get();
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    const auto stored = storage::Db::open(env.db_path())->list_accounts();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_NE(stored[0].email, stored[1].email);
    for (const auto& account : stored) {
        // The ids depend on the ports, so they can be registered for removal only after the
        // accounts have been stored.
        env.remove_secret_at_end(account.id);
        // Holds when exactly one of the two outputs names the address; both or neither would fail.
        EXPECT_NE(a.out.find(account.email) == std::string::npos,
                  b.out.find(account.email) == std::string::npos);
    }
}

// The account is removed by another program while its reconnect waits for the browser; when the
// browser comes back, the reconnect stores nothing (no secret, no row), fails and says why.
TEST_F(SignInTest, AReconnectWhoseAccountWasRemovedMeanwhileStoresNothing) {
    types::ConnectedAccount account = env.account(types::Provider::Gmail, "ann", m_email);
    account.status = types::AccountStatus::NeedsReconnect;
    env.add_account(account, "old-refresh");
    serve_google(m_email, "new-refresh");
    auto reconnect = reconnect_held_at_the_browser("ann");
    const ProcessResult removed = run({"remove-account", "ann"});
    // Released before the first ASSERT. Leaving the test while the browser still holds the
    // redirect would block in the destructor of the future.
    m_browser.release();
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "Removed ann (" + m_email + ").\n");

    const ProcessResult result = reconnect.get();
    ASSERT_EQ(consent_urls().size(), 1u) << result.err;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, prompt("Google", consent_urls()[0]) + "Error: " + m_email +
                              " was removed while it was being reconnected\n");
    // Neither token may remain: the removal took the old one, and the reconnect must not have
    // stored the new one.
    EXPECT_EQ(platform::KeyringStore(CORVALE_APP_ID).get(account.id), std::nullopt);
    EXPECT_TRUE(storage::Db::open(env.db_path())->list_accounts().empty());
    const auto events = audit();
    // The removal is the sole event, so the failed reconnect recorded nothing.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].action, "account_removed");
}

// While its reconnect waits for the browser, other programs remove the account and add its
// address again under another alias; the new account has the same id. When the browser comes
// back, the reconnect fails as for a removal and the new account keeps its row and its token.
TEST_F(SignInTest, AReconnectWhoseAccountWasRemovedAndAddedAgainLeavesTheNewAccountAlone) {
    types::ConnectedAccount account = env.account(types::Provider::Gmail, "ann", m_email);
    // Gives the account the id that add-account derives from this address. The account added later
    // then has the same id, so a reconnect that compared ids alone would take it for the old one.
    account.id = m_id;
    account.status = types::AccountStatus::NeedsReconnect;
    env.add_account(account, "old-refresh");
    auto reconnect = reconnect_held_at_the_browser("ann");
    const ProcessResult removed = run({"remove-account", "ann"});
    // The addition signs in through a browser of its own, which does not wait.
    FakeBrowser adding_browser;
    ProcessOptions add = options({"add-account", "--alias", "annie"});
    // Points the addition at the second browser. Through the first one it would be held as well,
    // and its URL would mix with that of the reconnect.
    add.env["PATH"] = adding_browser.path_variable();
    serve_google(m_email, "annie-refresh");
    const ProcessResult added = CorvaleEnv::run(add);
    // The reply can be exchanged here because the held reconnect has not asked for tokens yet. The
    // two sign-ins thus get different refresh tokens, and the keyring shows whose was stored.
    serve_google(m_email, "reconnect-refresh");
    m_browser.release();
    EXPECT_EQ(removed.out, "Removed ann (" + m_email + ").\n") << removed.err;
    EXPECT_EQ(added.out, "Connected " + m_email + " as \"annie\" (read-only).\n") << added.err;

    const ProcessResult result = reconnect.get();
    // The first browser has seen just the reconnect's URL, since the addition used a record of its
    // own.
    ASSERT_EQ(consent_urls().size(), 1u) << result.err;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, prompt("Google", consent_urls()[0]) + "Error: " + m_email +
                              " was removed while it was being reconnected\n");
    // Finding "reconnect-refresh" here would mean that the late reconnect had overwritten the new
    // account's token.
    EXPECT_EQ(platform::KeyringStore(CORVALE_APP_ID).get(m_id), "annie-refresh");
    const auto stored = storage::Db::open(env.db_path())->list_accounts();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, m_id);
    EXPECT_EQ(stored[0].alias, "annie");
    EXPECT_EQ(stored[0].status, types::AccountStatus::Connected);
    std::vector<std::string> actions;
    for (const types::AuditEvent& event : audit()) {
        actions.push_back(event.action + " " + event.account_alias.value_or("(none)"));
    }
    // Newest first: the removal of ann, then the addition of annie, and no event for the
    // reconnect.
    EXPECT_EQ(actions, (std::vector<std::string>{"account_added annie", "account_removed ann"}));
}

}  // namespace
}  // namespace corvale::testing
