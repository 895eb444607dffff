/*
 * Runs the sign-in flow against a fake browser and a fake token endpoint, and checks what it
 * leaves in the accounts table, the keyring and the audit log. The values are chained so that a
 * mix-up shows: a redirect code gives the access token, the access token gives the mail address,
 * and the same code gives the refresh token stored for it. The last two tests let two programs
 * work on one database and one keyring, and use hooks around keyring writes and deletions to place
 * one program's steps exactly between the other's.
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "support/fake_browser.h"

namespace corvale::testing {
namespace {

class PersistAccountTest : public CoreFixture {};

// An alias of nullopt asks for the part of the address before the @; an empty alias is a value of
// its own and is stored as it is.
struct AddressCase {
    std::string email;
    std::optional<std::string> alias;
    types::Provider provider;
    std::string id;
    std::string stored_alias;
};

TEST_F(PersistAccountTest, DerivesIdAndAliasFromTheAddress) {
    // An id is the provider's prefix plus the address, with ASCII letters in lower case and each
    // other character except digits turned into one underscore. This goes by character, not by
    // byte: the two-byte é and the @ in the second case give the two underscores of jos__ex_1_org,
    // and the four-byte character in the third gives just one.
    const std::vector<AddressCase> cases = {
        {"Ann.Lee+news@Example.COM", std::nullopt, types::Provider::Gmail,
         "acct_gmail_ann_lee_news_example_com", "Ann.Lee+news"},
        {"Jos\xC3\xA9@ex-1.org", std::nullopt, types::Provider::Microsoft,
         "acct_microsoft_jos__ex_1_org", "Jos\xC3\xA9"},
        {"\xF0\x9F\x93\xA7z@x", std::string("mail"), types::Provider::Gmail, "acct_gmail__z_x",
         "mail"},
        {"a@b@c", std::string(""), types::Provider::Gmail, "acct_gmail_a_b_c", ""},
        {"no-at-sign", std::nullopt, types::Provider::Gmail, "acct_gmail_no_at_sign", "no-at-sign"},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.email);
        const types::ConnectedAccount account =
            m_quill->persist_oauth_account(c.provider, {c.email, "rt-" + c.email}, c.alias);
        EXPECT_EQ(account.id, c.id);
        EXPECT_EQ(account.alias, c.stored_alias);
        EXPECT_EQ(account.email, c.email);
        EXPECT_EQ(m_db->get_account(c.id), account);
        EXPECT_EQ(m_secrets->peek(c.id), "rt-" + c.email);
    }
    EXPECT_EQ(audit_actions(), std::vector<std::string>(cases.size(), "account_added"));
}

TEST_F(PersistAccountTest, AKeyringFailureStoresNothing) {
    m_secrets->fail_with("the keyring is locked");
    EXPECT_EQ(
        chain_of([&] {
            m_quill->persist_oauth_account(types::Provider::Gmail, {"a@b.c", "rt"}, std::nullopt);
        }),
        (std::vector<std::string>{"writing secret to keyring", "the keyring is locked"}));
    // The secret is written before the row and the audit entry, so a keyring that refuses leaves
    // no account without a token behind.
    EXPECT_TRUE(m_quill->list_accounts().empty());
    EXPECT_TRUE(audit_actions().empty());
}

// The value of a pair in a form body (left encoded), or the empty text.
std::string form_field(const std::string& body, const std::string& name) {
    const std::string value = value_of(pairs_of(body), name);
    return value == "(absent)" ? "" : value;
}

// Sign-ins run in this process as the desktop program runs them. The browser is a script first
// on PATH; Google's token endpoint exchanges the code C for the access token "ac-C" and the
// refresh token "rt-C", and refreshes RT to "at-RT"; the profile behind "ac-C" is "C@example.com".
class InProcessSignInTest : public CoreFixture {
  protected:
    void SetUp() override {
        CoreFixture::SetUp();
        m_env.set("PATH", m_browser.path_variable());
        // One path serves both kinds of request, told apart by grant_type. The code WORK is
        // answered with ac-WORK and rt-WORK; a refresh with rt-work gives at-rt-work.
        m_server.on("POST", "/token", [this](const RecordedRequest& request) {
            if (form_field(request.body, "grant_type") == "authorization_code") {
                const std::string code = form_field(request.body, "code");
                Reply reply{200, R"({"access_token":"ac-)" + code + R"(","refresh_token":"rt-)" +
                                     code + R"(","expires_in":3600})"};
                // Read anew for each exchange, so a test can set it after SetUp; it is atomic
                // because the test and the server may run on different threads. Refreshes are not
                // held.
                reply.hold_until = m_hold_exchanges_until;
                return reply;
            }
            return Reply{200, R"({"access_token":"at-)" +
                                  form_field(request.body, "refresh_token") +
                                  R"(","expires_in":3600})"};
        });
        m_server.on("GET", "/gmail/v1/users/me/profile", [](const RecordedRequest& request) {
            // Cuts off the three characters "ac-", so the token ac-WORK stands for the mailbox
            // name WORK.
            return Reply{200, R"({"emailAddress":")" + bearer_token(request).substr(3) +
                                  R"(@example.com"})"};
        });
    }

    std::vector<std::string> refreshed_with() const {
        std::vector<std::string> tokens;
        for (const RecordedRequest& request : requests_to("/token")) {
            if (form_field(request.body, "grant_type") == "refresh_token") {
                tokens.push_back(form_field(request.body, "refresh_token"));
            }
        }
        return tokens;
    }

    FakeBrowser m_browser;
    // Code exchanges are answered only once the server has received this many requests.
    std::atomic<std::size_t> m_hold_exchanges_until = 0;
};

TEST_F(InProcessSignInTest, TwoSignInsAtOnceEachGetTheirOwnRedirect) {
    // Each browser sends a code naming its listener's port, and the address follows from it.
    // Neither code exchange is answered before both have arrived, so the two sign-ins are
    // known to be waiting at the same time.
    m_browser.redirect_with("code=PORT&state=STATE");
    m_hold_exchanges_until = 2;
    auto first = std::async(std::launch::async, [&] { return m_quill->add_gmail_account("one"); });
    auto second = std::async(std::launch::async, [&] { return m_quill->add_gmail_account("two"); });
    const types::ConnectedAccount one = first.get();
    const types::ConnectedAccount two = second.get();
    EXPECT_FALSE(m_server.held_too_long());

    const std::vector<std::string> urls = m_browser.consent_urls();
    ASSERT_EQ(urls.size(), 2u);
    std::set<std::string> ports;
    for (const std::string& url : urls) {
        const std::string port =
            port_of_redirect(value_of(pairs_of(url.substr(url.find('?') + 1)), "redirect_uri"));
        ports.insert(port);
        EXPECT_EQ(m_browser.answer_on("response", port), k_page_bytes) << port;
    }
    ASSERT_EQ(ports.size(), 2u);
    std::set<std::string> addresses;
    for (const std::string& port : ports) {
        addresses.insert(port + "@example.com");
    }
    // Which sign-in got which port is up to the system, so the addresses are compared as sets.
    EXPECT_EQ((std::set<std::string>{one.email, two.email}), addresses);
    for (const types::ConnectedAccount& account : {one, two}) {
        SCOPED_TRACE(account.alias);
        const std::string port = account.email.substr(0, account.email.find('@'));
        EXPECT_EQ(m_db->get_account(account.id), account);
        // The account named after a port must also hold the refresh token made from that port, for
        // 40001 that is rt-40001, so address and token come from one and the same redirect.
        EXPECT_EQ(m_secrets->peek(account.id), "rt-" + port);
    }
    EXPECT_EQ(audit_actions(), (std::vector<std::string>{"account_added", "account_added"}));
}

TEST_F(InProcessSignInTest, ReconnectDropsTheCachedAccessToken) {
    const types::ConnectedAccount account = add_account({"work"});
    EXPECT_EQ(m_quill->access_token(account), "at-rt-work");
    // Answered from the cache: the list below holds a single refresh for the two calls.
    EXPECT_EQ(m_quill->access_token(account), "at-rt-work");
    EXPECT_EQ(refreshed_with(), std::vector<std::string>{"rt-work"});

    // The same address in other letter case signs in again and brings a new refresh token.
    m_browser.redirect_with("code=WORK&state=STATE");
    const types::ConnectedAccount reconnected = m_quill->reconnect_account("work");
    EXPECT_EQ(reconnected.email, "work@example.com");
    EXPECT_EQ(m_secrets->peek(account.id), "rt-WORK");
    // Without dropping the cached token, this would still give at-rt-work, which came from the
    // replaced refresh token.
    EXPECT_EQ(m_quill->access_token(account), "at-rt-WORK");
    EXPECT_EQ(refreshed_with(), (std::vector<std::string>{"rt-work", "rt-WORK"}));
}

// The keyring that two programs share, as one of them sees it: the other program's step can be
// run just before or after one of this program's writes or deletions, once.
class SharedKeyring final : public platform::SecretStore {
  public:
    // Keeps a reference only, so the memory store, which both programs' keyrings share, has to
    // outlive this object.
    explicit SharedKeyring(MemorySecretStore& keyring) : m_keyring(keyring) {}

    std::optional<std::string> get(const std::string& key) override { return m_keyring.get(key); }
    void set(const std::string& key, const std::string& value) override {
        run_once(before_set);
        m_keyring.set(key, value);
        run_once(after_set);
    }
    void remove(const std::string& key) override {
        run_once(before_remove);
        m_keyring.remove(key);
        run_once(after_remove);
    }

    std::function<void()> before_set;
    std::function<void()> after_set;
    std::function<void()> before_remove;
    std::function<void()> after_remove;

  private:
    static void run_once(std::function<void()>& step) {
        // Empties the hook before calling it. A step that comes back to this keyring then does not
        // start itself again, and a test can look at the hook to see whether it has run.
        if (step) {
            std::exchange(step, {})();
        }
    }

    MemorySecretStore& m_keyring;
};

// One program reconnects an account while another removes it, their steps in every order that
// matters: the removal deletes the account's row and then its secret; the reconnect writes the
// secret and then marks the row. Whatever the order, the removed account stays removed: no row,
// no secret, no "account_reconnected" after "account_removed"; a reconnect that finds its
// account gone fails and says so.
TEST_F(InProcessSignInTest, AReconnectWhoseAccountIsRemovedMeanwhileLeavesNothingBehind) {
    enum class Step {
        BeforeReconnectWrites,
        BetweenReconnectsTwoSteps,
        BetweenRemovalsTwoSteps,
        AfterRemovalDeletesTheSecret,
        AfterTheReconnect
    };
    struct Case {
        std::string name;
        Step removal;
        std::string reconnect_error;     // "{alias}" stands for the account's alias
        std::vector<std::string> audit;  // newest first
    };
    const std::string removed = "{alias}@example.com was removed while it was being reconnected";
    const std::vector<Case> cases = {
        {"the removal before the reconnect writes its secret",
         Step::BeforeReconnectWrites,
         removed,
         {"account_removed"}},
        {"the removal between the reconnect's secret and its row",
         Step::BetweenReconnectsTwoSteps,
         removed,
         {"account_removed"}},
        {"the reconnect between the removal's row and its secret",
         Step::BetweenRemovalsTwoSteps,
         removed,
         {"account_removed"}},
        {"the reconnect after the removal's secret",
         Step::AfterRemovalDeletesTheSecret,
         removed,
         {"account_removed"}},
        {"the removal after the whole reconnect",
         Step::AfterTheReconnect,
         "no error",
         {"account_removed", "account_reconnected"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has an alias of its own, because the audit rows of earlier cases stay in the
        // log.
        const std::string alias = "work" + std::to_string(++n);
        const types::ConnectedAccount account = add_account({alias});
        // The code in capitals brings the same mailbox, since addresses match without regard to
        // case, but a refresh token that differs from the old one: rt-WORK1 instead of rt-work1.
        std::string upper = alias;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
        m_browser.redirect_with("code=" + upper + "&state=STATE");

        auto reconnecting_keyring = std::make_unique<SharedKeyring>(*m_secrets);
        auto removing_keyring = std::make_unique<SharedKeyring>(*m_secrets);
        // Taken before the move: ownership passes to the QuillMark below, but the object stays
        // where it is, so the hooks can still be set.
        SharedKeyring& reconnecting_steps = *reconnecting_keyring;
        SharedKeyring& removing_steps = *removing_keyring;
        const core::QuillMark reconnecting(storage::Db::open(db_path()), core::default_providers(),
                                           std::move(reconnecting_keyring), m_clock);
        const core::QuillMark removing(storage::Db::open(db_path()), core::default_providers(),
                                       std::move(removing_keyring), m_clock);
        std::string reconnect_error = "not run";
        const auto reconnect = [&] {
            reconnect_error = error_of([&] { reconnecting.reconnect_account(alias); });
        };
        const auto remove = [&] { EXPECT_EQ(removing.remove_account(alias), account.email); };
        // Runs the removal with the reconnect's secret written at the step given: the reconnect,
        // its account found and its sign-in done, waits there for its turn and then runs on.
        const auto remove_letting_the_reconnect_write_at = [&](std::function<void()>& step) {
            std::promise<void> arrived;
            std::promise<void> turn;
            // Stops the reconnect thread just before its write: arrived tells this thread that it
            // is there, turn lets it go on.
            reconnecting_steps.before_set = [&] {
                arrived.set_value();
                turn.get_future().wait();
            };
            auto reconnected = std::async(std::launch::async, reconnect);
            if (arrived.get_future().wait_for(std::chrono::seconds(60)) !=
                std::future_status::ready) {
                ADD_FAILURE() << "the reconnect never came to write its secret";
                return;
            }
            // Runs inside the removal's keyring call. Waiting for the whole reconnect, not only
            // for its write, means that the removal goes on only once the reconnect has ended.
            step = [&] {
                turn.set_value();
                reconnected.wait();
            };
            remove();
            // run_once empties a hook that it runs, so a hook still set here was not reached. It
            // is run by hand because the reconnect thread would otherwise wait for its turn
            // forever.
            if (step) {
                step();  // the removal never came there
                ADD_FAILURE() << "the removal's step was never run";
            }
        };
        switch (c.removal) {
            case Step::BeforeReconnectWrites:
                // The removal is complete before the secret is written, so the reconnect puts a
                // secret back for an account that is gone and has to take it out again.
                reconnecting_steps.before_set = remove;
                reconnect();
                break;
            case Step::BetweenReconnectsTwoSteps:
                reconnecting_steps.after_set = remove;
                reconnect();
                break;
            case Step::BetweenRemovalsTwoSteps:
                // The row is already gone but the secret is not, so the removal's own deletion
                // still comes after the reconnect's write.
                remove_letting_the_reconnect_write_at(removing_steps.before_remove);
                break;
            case Step::AfterRemovalDeletesTheSecret:
                // The removal has already deleted the secret and will not come back to it, so the
                // reconnect has to clean up what it writes now.
                remove_letting_the_reconnect_write_at(removing_steps.after_remove);
                break;
            case Step::AfterTheReconnect:
                reconnect();
                remove();
                break;
        }
        std::string expected_error = c.reconnect_error;
        if (const auto at = expected_error.find("{alias}"); at != std::string::npos) {
            expected_error.replace(at, 7, alias);
        }
        EXPECT_EQ(reconnect_error, expected_error);
        EXPECT_EQ(m_secrets->peek(account.id), std::nullopt);
        EXPECT_EQ(m_db->get_account(account.id), std::nullopt);
        std::vector<std::string> audit;
        for (const types::AuditEvent& event : m_db->recent_audit(100)) {
            if (event.account_alias == alias) {
                audit.push_back(event.action);
            }
        }
        EXPECT_EQ(audit, c.audit);
    }
}

// While one program reconnects an account, another removes it and adds the same address again
// under another alias with a new sign-in; the re-added account has the same id. However the steps
// fall, the reconnect fails as for a plain removal and the re-added account stays as it was
// added: its row, its audit, and the refresh token in the keyring.
TEST_F(InProcessSignInTest, AReconnectWhoseAccountIsRemovedAndAddedAgainLeavesTheNewAccountAlone) {
    enum class Order {
        WhileTheBrowserWaits,
        BetweenTheLastLookAndTheSecret,
        AroundTheReconnectsSecret,
        BetweenTheSecretAndTheStatus
    };
    struct Case {
        std::string name;
        Order order;
        bool keyring_keeps_the_new_token;  // else it holds the reconnect's, for the same mailbox
    };
    const std::vector<Case> cases = {
        {"both while the reconnect waits for the browser", Order::WhileTheBrowserWaits, true},
        {"both after the reconnect's last look at the row, before its secret",
         Order::BetweenTheLastLookAndTheSecret, false},
        {"the removal and the new secret after the reconnect's secret, the new row after it fails",
         Order::AroundTheReconnectsSecret, true},
        {"both between the reconnect's secret and its status", Order::BetweenTheSecretAndTheStatus,
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "work" + std::to_string(++n);
        const std::string email = name + "@example.com";
        // add_account writes no audit row, so the account is stored through persist_oauth_account,
        // which gives the oldest account_added in the list checked below.
        const types::ConnectedAccount account =
            m_quill->persist_oauth_account(types::Provider::Gmail, {email, "rt-old"}, name);
        std::string code = name;
        std::transform(code.begin(), code.end(), code.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
        m_browser.redirect_with("code=" + code + "&state=STATE");
        // Otherwise the wait for a consent URL below could end at once on one left by an earlier
        // case.
        m_browser.forget_urls();

        auto reconnecting_keyring = std::make_unique<SharedKeyring>(*m_secrets);
        auto readding_keyring = std::make_unique<SharedKeyring>(*m_secrets);
        SharedKeyring& reconnecting_steps = *reconnecting_keyring;
        SharedKeyring& readding_steps = *readding_keyring;
        const core::QuillMark reconnecting(storage::Db::open(db_path()), core::default_providers(),
                                           std::move(reconnecting_keyring), m_clock);
        const core::QuillMark readding(storage::Db::open(db_path()), core::default_providers(),
                                       std::move(readding_keyring), m_clock);
        std::string reconnect_error = "not run";
        const auto reconnect = [&] {
            reconnect_error = error_of([&] { reconnecting.reconnect_account(name); });
        };
        const auto remove = [&] { EXPECT_EQ(readding.remove_account(name), email); };
        // The id depends on provider and address alone, so this account gets the old id again; the
        // alias, such as ann1, and the token are new.
        const auto readd = [&] {
            return readding.persist_oauth_account(types::Provider::Gmail, {email, "rt-new"},
                                                  "ann" + std::to_string(n));
        };
        std::optional<types::ConnectedAccount> readded;
        switch (c.order) {
            case Order::WhileTheBrowserWaits: {
                // The browser must be held before the reconnect starts, or its answer could arrive
                // before the removal.
                m_browser.hold();
                auto reconnected = std::async(std::launch::async, reconnect);
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                // A consent URL shows that the reconnect has found its account and started the
                // browser, so the removal now falls while it waits.
                while (m_browser.consent_urls().empty() &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                remove();
                readded = readd();
                // Only now does the sign-in come back, to a row that has the right id but belongs
                // to a later addition. The reconnect must leave that row and rt-new alone.
                m_browser.release();
                reconnected.get();
                break;
            }
            case Order::BetweenTheLastLookAndTheSecret:
                // The reconnect writes right after this hook and so replaces rt-new by its own
                // token. That token has to stay: taking it out would leave the re-added account
                // with none, and both belong to the same mailbox.
                reconnecting_steps.before_set = [&] {
                    remove();
                    readded = readd();
                };
                reconnect();
                break;
            case Order::AroundTheReconnectsSecret: {
                // The addition writes its secret, then waits for the reconnect to end before it
                // stores its row.
                std::promise<void> wrote;
                std::promise<void> turn;
                std::future<types::ConnectedAccount> adding;
                // The addition stops between its secret and its row, so for the reconnect the
                // account looks removed while the keyring already holds rt-new.
                readding_steps.after_set = [&] {
                    wrote.set_value();
                    turn.get_future().wait();
                };
                reconnecting_steps.after_set = [&] {
                    remove();
                    adding = std::async(std::launch::async, readd);
                    if (wrote.get_future().wait_for(std::chrono::seconds(60)) !=
                        std::future_status::ready) {
                        ADD_FAILURE() << "the addition never wrote its secret";
                    }
                };
                reconnect();
                // Only after the reconnect has failed may the row be stored. At that point the
                // keyring must still hold rt-new, so the reconnect may take out no secret but the
                // one it wrote itself.
                turn.set_value();
                readded = adding.get();
                break;
            }
            case Order::BetweenTheSecretAndTheStatus:
                // When the reconnect comes to set the status, a row with its id is there again, so
                // looking by id alone would mark the wrong account and hide the removal.
                reconnecting_steps.after_set = [&] {
                    remove();
                    readded = readd();
                };
                reconnect();
                break;
        }
        EXPECT_EQ(reconnect_error, email + " was removed while it was being reconnected");
        EXPECT_EQ(m_secrets->peek(account.id),
                  c.keyring_keeps_the_new_token ? "rt-new" : "rt-" + code);
        ASSERT_TRUE(readded.has_value());
        EXPECT_EQ(m_db->list_accounts(), std::vector<types::ConnectedAccount>{*readded});
        std::vector<std::string> audit;
        for (const types::AuditEvent& event : m_db->recent_audit(100)) {
            // The account goes by two aliases in the log, the old one until the removal and the
            // new one after it.
            if (event.account_alias == name || event.account_alias == readded->alias) {
                audit.push_back(event.action);
            }
        }
        EXPECT_EQ(audit,
                  (std::vector<std::string>{"account_added", "account_removed", "account_added"}));
        // Clears the row so that the next case finds only its own account in the list.
        m_db->delete_account(account.id);
    }
}

}  // namespace
}  // namespace corvale::testing
