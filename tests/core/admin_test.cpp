/*
 * Checks account lookup and the administrative calls of the QuillMark facade: removing accounts,
 * changing permissions, resolving confirmations and opening a store. Most tests act through
 * m_quill and then look behind it with m_db and m_secrets, raw pointers to the store and secret
 * store that were moved into the facade. The audit rows are read back as well, both after changes
 * that succeed and after calls that must leave no trace. Opening is tested in a child process,
 * where a fake session bus counts the connections made to it.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/quillmark.h"
#include "core_fixture.h"
#include "platform/keyring_store.h"

namespace corvale::core {
namespace {

using testing::AccountSpec;
using testing::CoreFixture;
using testing::error_of;

// The other fields keep their defaults, so a selector can only hit the id or the alias.
types::ConnectedAccount account(std::string id, std::string alias) {
    types::ConnectedAccount a;
    a.id = std::move(id);
    a.alias = std::move(alias);
    return a;
}

TEST(FindAccountTest, FirstAccountMatchingByAliasOrIdWins) {
    // The second account's id equals the first one's alias, and the last two share an alias, so
    // the listing order decides both "work" and "home".
    const std::vector<types::ConnectedAccount> accounts = {
        account("acct_gmail_a", "work"),
        account("work", "other"),
        account("acct_gmail_c", "home"),
        account("acct_gmail_d", "home"),
    };
    struct Case {
        std::string selector;
        std::optional<std::string> expected_id;
    };
    for (const Case& c : std::vector<Case>{
             {"work", "acct_gmail_a"},  // alias of the first beats the id of the second
             {"other", "work"},
             {"acct_gmail_c", "acct_gmail_c"},
             {"home", "acct_gmail_c"},  // duplicate alias: the first in listing order
             {"HOME", std::nullopt},
             {"Acct_gmail_a", std::nullopt},
             {" work", std::nullopt},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(c.selector);
        std::optional<types::ConnectedAccount> found =
            QuillMark::find_account(accounts, c.selector);
        // Compares ids, since the alias "home" would not tell which of its two accounts was
        // returned. A miss becomes nullopt, so hits and misses share one check.
        EXPECT_EQ(found ? std::optional<std::string>(found->id) : std::nullopt, c.expected_id);
    }
}

class AdministrationTest : public CoreFixture {};

TEST_F(AdministrationTest, RemovingTakesTheFirstMatchWithItsSecretIdsAndAuditRow) {
    types::ConnectedAccount first = add_account({.alias = "home"});
    // The provider is part of the generated id, so the two accounts differ in id while sharing the
    // alias, the address and the secret text "rt-home". The returned address alone therefore
    // cannot show which one went.
    types::ConnectedAccount second =
        add_account({.alias = "home", .provider = types::Provider::Microsoft});
    // Ties a local id to a message of the first account; it must stop resolving once that account
    // is removed.
    const std::string local_id =
        m_db->mint_local_id(types::ProviderRef{first.provider, first.id, "m1"}).value();

    EXPECT_EQ(m_quill->remove_account("home"), "home@example.com");

    std::vector<types::ConnectedAccount> left = m_quill->list_accounts();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, second.id);
    EXPECT_EQ(m_secrets->peek(first.id), std::nullopt);
    EXPECT_EQ(m_secrets->peek(second.id), "rt-home");
    EXPECT_EQ(m_db->resolve_local_id(local_id), std::nullopt);
    // Asks for more rows than the one expected, so a surplus audit row would show up in the size
    // check.
    std::vector<types::AuditEvent> audit = m_quill->recent_audit(10);
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].action, "account_removed");
    EXPECT_EQ(audit[0].account_alias, "home");
    EXPECT_EQ(audit[0].provider, "gmail");
    EXPECT_TRUE(audit[0].success);
    EXPECT_EQ(audit[0].error_category, std::nullopt);
}

TEST_F(AdministrationTest, RemovingGoesOnWhenTheSecretIsMissingOrTheKeyringFails) {
    add_account({.alias = "nosecret", .with_secret = false});
    add_account({.alias = "broken"});
    EXPECT_EQ(m_quill->remove_account("acct_gmail_nosecret"), "nosecret@example.com");
    // Switched on only after both accounts exist, because add_account itself writes to this secret
    // store.
    m_secrets->fail_with("keyring locked");
    EXPECT_EQ(m_quill->remove_account("broken"), "broken@example.com");
    EXPECT_TRUE(m_quill->list_accounts().empty());
    EXPECT_EQ(audit_actions(), (std::vector<std::string>{"account_removed", "account_removed"}));
}

TEST_F(AdministrationTest, RemovingAnUnknownAccountChangesNothing) {
    add_account({.alias = "work"});
    // The selector differs from the alias only in case, and the error quotes it as it was given.
    EXPECT_EQ(error_of([&] { m_quill->remove_account("Work"); }), "no account matching 'Work'");
    EXPECT_EQ(m_quill->list_accounts().size(), 1u);
    EXPECT_EQ(m_secrets->peek("acct_gmail_work"), "rt-work");
    EXPECT_TRUE(audit_actions().empty());
}

TEST_F(AdministrationTest, RemovingDropsTheCachedTokenSoAReAddedAccountRefreshes) {
    types::ConnectedAccount work = add_account({.alias = "work"});
    EXPECT_EQ(m_quill->access_token(work), token_of("work"));
    // The second call is answered from the cache, so the refresh count stays at 1.
    EXPECT_EQ(m_quill->access_token(work), token_of("work"));
    EXPECT_EQ(m_mail.refresh_count(), 1u);

    m_quill->remove_account("work");
    // Adding the account again gives the same id, "acct_gmail_work", and the same secret, so a
    // token left in the cache would still fit. The manual clock has not moved either, which leaves
    // the removal as the reason for the second refresh.
    add_account({.alias = "work"});
    EXPECT_EQ(m_quill->access_token(work), token_of("work"));
    EXPECT_EQ(m_mail.refresh_count(), 2u);
}

TEST_F(AdministrationTest, SettingPermissionsReplacesTheFlagsOnly) {
    types::ConnectedAccount account =
        add_account({.alias = "old", .provider = types::Provider::Imap, .enabled = false});
    // Together with enabled = false this gives the account a state that a call resetting more than
    // the flags would disturb.
    m_db->set_account_status(account.id, types::AccountStatus::NeedsReconnect);
    const types::Permissions wanted{false, true, true, false};

    types::ConnectedAccount updated = m_quill->set_account_permissions(account.id, wanted);

    EXPECT_EQ(updated.permissions, wanted);
    EXPECT_FALSE(updated.enabled);
    EXPECT_EQ(updated.status, types::AccountStatus::NeedsReconnect);
    // The returned account must equal the stored row, so a result that was changed only in memory
    // fails here.
    EXPECT_EQ(m_db->get_account(account.id), updated);
    std::vector<types::AuditEvent> audit = m_quill->recent_audit(10);
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].action, "permissions_changed");
    EXPECT_EQ(audit[0].account_alias, "old");
    EXPECT_EQ(audit[0].provider, "imap");
}

TEST_F(AdministrationTest, SettingPermissionsOfAnUnknownIdFailsWithoutAuditRow) {
    add_account({.alias = "work"});
    // "work" is the alias; the id is "acct_gmail_work". Unlike remove_account, this call does not
    // accept an alias.
    EXPECT_EQ(error_of([&] { m_quill->set_account_permissions("work", types::Permissions{}); }),
              "account not found: work");
    EXPECT_TRUE(audit_actions().empty());
}

TEST_F(AdministrationTest, ConfirmationsAreForwardedToTheStore) {
    EXPECT_TRUE(m_quill->pending_confirmations().empty());
    EXPECT_FALSE(m_quill->resolve_confirmation(1, true));
    // One row is pending and one already approved, so the list must filter by status to return
    // only "x".
    execute_sql(
        "INSERT INTO confirmations (account_id, action, detail, status) VALUES "
        "('acct_gmail_a', 'send', 'x', 'pending'), ('acct_gmail_a', 'send', 'y', 'approved')");
    std::vector<types::Confirmation> pending = m_quill->pending_confirmations();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].detail, "x");
    // The result tells whether a pending confirmation was resolved, not what was decided: the
    // first refusal gives true, the repeated one false.
    EXPECT_TRUE(m_quill->resolve_confirmation(pending[0].id, false));
    EXPECT_FALSE(m_quill->resolve_confirmation(pending[0].id, false));
    EXPECT_TRUE(m_quill->pending_confirmations().empty());
}

// A stand-in session bus on a Unix socket that counts connections and closes each at once, so a
// client that reaches it fails quickly instead of waiting for an answer.
class BusProbe {
  public:
    explicit BusProbe(const std::string& path) {
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; as the struct is zeroed, the path
        // stays terminated.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 8) != 0) {
            throw Error("bus probe cannot listen");
        }
        m_thread = std::thread([this] {
            for (;;) {
                const int fd = ::accept(m_listener, nullptr, nullptr);
                // A failed accept is the signal to stop; the destructor brings it about by
                // shutting the listener down.
                if (fd < 0) {
                    return;
                }
                // Counted before the close, so a client that sees its connection end finds the
                // count already raised.
                ++m_connections;
                ::close(fd);
            }
        });
    }
    // The order matters: the shutdown wakes the blocked accept, the join waits for the thread, and
    // only then is the descriptor closed, so its number cannot be reused while the thread still
    // accepts on it.
    ~BusProbe() {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    int connections() const { return m_connections.load(); }

  private:
    int m_listener = -1;
    // Raised by the accept thread and read by the test's thread.
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

// The Secret Service connection is made once per process, so the check runs in a child process
// whose only session bus is the probe.
TEST_F(AdministrationTest, OpeningBuildsTheRealPartsWithoutTouchingTheKeyringOrNetwork) {
    // This style starts the test binary afresh for the child instead of only forking, so the child
    // runs SetUp itself and inherits no threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string bus = (m_home.path() / "bus").string();
    // The parent sees only the exit code and the text on stderr, so the child prints its counts
    // there for the pattern to match.
    EXPECT_EXIT(
        {
            BusProbe probe(bus);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
            std::shared_ptr<QuillMark> opened = QuillMark::open(m_home.path() / "other.sqlite");
            std::cerr << "accounts " << opened->list_accounts().size() << ", requests "
                      << m_server.request_count() << ", bus " << probe.connections() << "; ";
            // The probe does see a keyring read.
            try {
                // Gives the zero count above its meaning: a bus that could not be reached would
                // also count zero. The Error is ignored because only the connection matters.
                platform::KeyringStore(CORVALE_APP_ID).get("probe");
            } catch (const Error&) {
            }
            std::cerr << "after a read, bus " << (probe.connections() > 0 ? "used" : "unused");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^accounts 0, requests 0, bus 0; after a read, bus used$");
    // Each provider must report the key it is stored under, and a size of two means that Imap has
    // no entry.
    ProviderMap providers = default_providers();
    ASSERT_EQ(providers.size(), 2u);
    EXPECT_EQ(providers.at(types::Provider::Gmail)->provider_name(), types::Provider::Gmail);
    EXPECT_EQ(providers.at(types::Provider::Microsoft)->provider_name(),
              types::Provider::Microsoft);
}

TEST_F(AdministrationTest, OpeningPassesTheStoreErrorOn) {
    const std::filesystem::path missing = m_home.path() / "no" / "such" / "dir" / "c.sqlite";
    // Takes the expected texts from the store itself, so the test fixes no wording and only
    // demands that the facade adds and drops nothing.
    std::vector<std::string> expected = testing::chain_of([&] { storage::Db::open(missing); });
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(testing::chain_of([&] { QuillMark::open(missing); }), expected);
}

}  // namespace
}  // namespace corvale::core
