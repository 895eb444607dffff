/*
 * Sets up an environment for running the real binary against a fake server: a home folder with a
 * store, refresh tokens in the keyring, and variables that point the program at both. A test
 * typically adds accounts, registers the Gmail replies, runs the binary and reads back the draft
 * it posted. Account ids carry a tag unique to the environment, which keeps keyring items of
 * different tests apart until the destructor removes them.
 */
#include "support/corvale_env.h"

#include <unistd.h>
#include <algorithm>
#include <atomic>

#include <openssl/evp.h>

#include "json/json.h"
#include "platform/keyring_store.h"
#include "storage/db.h"

namespace corvale::testing {
namespace {

// Numbers the environments within one process. Joined to the process id it gives tags such as
// "4242_0" and "4242_1", so test processes running in parallel don't collide either.
std::atomic<int> g_next_env{0};

}  // namespace

CorvaleEnv::CorvaleEnv()
    : m_tag(std::to_string(::getpid()) + "_" + std::to_string(g_next_env.fetch_add(1))) {}

CorvaleEnv::~CorvaleEnv() {
    platform::KeyringStore keyring(CORVALE_APP_ID);
    for (const auto& key : m_secret_keys) {
        // The try sits inside the loop so that a failed removal neither skips the remaining keys
        // nor throws out of the destructor, which would terminate the process.
        try {
            keyring.remove(key);
        } catch (const std::exception&) {
            // A keyring that went away takes its items with it.
        }
    }
}

std::string CorvaleEnv::account_id(const std::string& provider, const std::string& alias) const {
    return "acct_" + provider + "_" + alias + "_" + m_tag;
}

types::ConnectedAccount CorvaleEnv::account(types::Provider provider, const std::string& alias,
                                            const std::string& email) const {
    types::ConnectedAccount account;
    account.id = account_id(std::string(types::to_text(provider)), alias);
    account.provider = provider;
    account.alias = alias;
    account.email = email;
    return account;
}

void CorvaleEnv::add_account(const types::ConnectedAccount& account,
                             const std::optional<std::string>& refresh_token) {
    // SQLite creates a missing database file but not its missing parent folders.
    std::filesystem::create_directories(db_path().parent_path());
    storage::Db::open(db_path())->upsert_account(account);
    if (refresh_token) {
        platform::KeyringStore(CORVALE_APP_ID).set(account.id, *refresh_token);
        // Recorded only once set() has returned, so the destructor removes just the items that
        // were stored. Without a token the account exists in the store alone.
        m_secret_keys.push_back(account.id);
    }
}

ProcessOptions CorvaleEnv::options(std::vector<std::string> args, std::string input) const {
    ProcessOptions options;
    options.args = std::move(args);
    options.input = std::move(input);
    options.env["HOME"] = home().string();
    options.env["QUILLMARK_ENDPOINT_BASE"] = m_server.base_url();
    options.env["QUILLMARK_GOOGLE_CLIENT_ID"] = "test-google-client";
    options.env["QUILLMARK_GOOGLE_CLIENT_SECRET"] = "test-google-secret";
    options.env["QUILLMARK_MICROSOFT_CLIENT_ID"] = "test-microsoft-client";
    return options;
}

ProcessResult CorvaleEnv::run(std::vector<std::string> args, std::string input) const {
    return run(options(std::move(args), std::move(input)));
}

// Uses no state of the environment, so the options must already carry HOME and the endpoint
// variables. To adjust a run, start from options() and change the result.
ProcessResult CorvaleEnv::run(const ProcessOptions& options) {
    return run_process(CORVALE_BINARY, options);
}

void CorvaleEnv::serve_gmail() {
    m_server.on("POST", "/token",
                Reply{200, R"({"access_token":"gmail-access","expires_in":3600})"});
    m_server.on("GET", "/gmail/v1/users/me/messages",
                Reply{200, R"({"messages":[{"id":"m1"},{"id":"m2"}]})"});
    // The trailing slash keeps the list request above out of this handler.
    m_server.on_prefix("GET", "/gmail/v1/users/me/messages/", [](const RecordedRequest& request) {
        // Keeps what follows the last slash: "/gmail/v1/users/me/messages/m1" gives "m1".
        const std::string id = request.path.substr(request.path.rfind('/') + 1);
        if (id != "m1" && id != "m2") {
            return Reply{404, R"({"error":"not found"})"};
        }
        return Reply{200, fake_gmail_message(id)};
    });
    m_server.on("POST", "/gmail/v1/users/me/drafts", Reply{200, R"({"id":"d1"})"});
}

// The two messages differ in shape on purpose of coverage: m1 is unread, with a text part and two
// attachments, while m2 has its body directly in the payload and an empty subject. Any id but "m1"
// yields m2, so the caller filters unknown ids first.
std::string fake_gmail_message(const std::string& id) {
    if (id == "m1") {
        return R"({"id":"m1","threadId":"t1","labelIds":["UNREAD","INBOX"],"snippet":"Hi team",)"
               R"("payload":{"mimeType":"multipart/mixed","headers":[)"
               R"({"name":"From","value":"Ann Lee <ann@example.com>"},)"
               R"({"name":"To","value":"work@example.com, Carol <carol@example.com>"},)"
               R"({"name":"Subject","value":"Quarterly report"},)"
               R"({"name":"Date","value":"Mon, 5 Jan 2026 10:00:00 +0000"},)"
               R"({"name":"Message-ID","value":"<m1@example.com>"}],)"
               R"("parts":[{"mimeType":"text/plain","body":{"size":33,)"
               R"("data":"SGkgdGVhbSwKdGhlIHJlcG9ydCBpcyBhdHRhY2hlZC4K"}},)"
               R"({"mimeType":"application/pdf","filename":"report.pdf","body":{"size":1024}},)"
               R"({"mimeType":"text/csv","filename":"data.csv","body":{"size":20}}]}})";
    }
    return R"({"id":"m2","threadId":"t2","labelIds":["INBOX"],"snippet":"Lunch on Friday?",)"
           R"("payload":{"mimeType":"text/plain","headers":[)"
           R"({"name":"From","value":"bob@example.com"},)"
           R"({"name":"Subject","value":""},)"
           R"({"name":"Date","value":"Tue, 6 Jan 2026 12:00:00 +0000"}],)"
           R"("body":{"size":16,"data":"THVuY2ggb24gRnJpZGF5Pw=="}}})";
}

std::string CorvaleEnv::last_draft_message() const {
    std::string raw;
    for (const auto& request : m_server.requests()) {
        if (request.method == "POST" && request.path == "/gmail/v1/users/me/drafts") {
            const auto body = json::parse(request.body);
            // Later drafts overwrite earlier ones, so the last one wins; with no draft the result
            // is empty.
            raw = body ? (*body)["message"]["raw"].get<std::string>() : "";
        }
    }
    // Gmail's raw field uses the URL-safe base64 alphabet, while EVP_DecodeBlock knows only the
    // standard one.
    std::replace(raw.begin(), raw.end(), '-', '+');
    std::replace(raw.begin(), raw.end(), '_', '/');
    std::string decoded(raw.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                  reinterpret_cast<const unsigned char*>(raw.data()),
                                  static_cast<int>(raw.size()));
    // A negative count means the input wasn't valid base64, for instance a length that isn't a
    // multiple of four, and gives an empty result.
    decoded.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    // The block decoder keeps the zero bytes that stand for the padding.
    const auto padding = static_cast<std::size_t>(
        std::count(raw.end() - std::min<std::size_t>(raw.size(), 2), raw.end(), '='));
    // For "THVuY2g=" the decoder reports 6 bytes, and the one "=" cuts that to the 5 of "Lunch".
    // The min keeps the subtraction from wrapping when decoding failed.
    decoded.resize(decoded.size() - std::min(padding, decoded.size()));
    return decoded;
}

}  // namespace corvale::testing
