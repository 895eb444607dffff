#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store_fixture.h"

namespace corvale::storage::testing {
namespace {

using types::Provider;

TEST_F(StoreTest, MintingIsStablePerKindAccountAndProviderId) {
    insert_accounts(*m_raw, {"acct_1", "acct_2"});
    const auto first = m_db->mint_local_id({Provider::Gmail, "acct_1", "m1"});
    EXPECT_EQ(first, "local_msg_1");
    EXPECT_EQ(m_db->mint_local_id({Provider::Gmail, "acct_1", "m1"}), first);
    // The provider is not part of the key.
    EXPECT_EQ(m_db->mint_local_id({Provider::Microsoft, "acct_1", "m1"}), first);
    EXPECT_EQ(m_db->mint_local_id({Provider::Gmail, "acct_2", "m1"}), "local_msg_2");
    EXPECT_EQ(m_db->mint_draft_id(Provider::Gmail, "acct_1", "m1"), "local_draft_3");
    EXPECT_EQ(m_db->mint_draft_id(Provider::Gmail, "acct_1", "m1"), "local_draft_3");
    EXPECT_EQ(m_db->mint_local_id({Provider::Microsoft, "acct_1", ""}), "local_msg_4");
    EXPECT_EQ(m_raw->text("SELECT group_concat(seq || kind || provider || account_id || "
                          "provider_id, ' ') FROM (SELECT * FROM local_ids ORDER BY seq)"),
              "1msggmailacct_1m1 2msggmailacct_2m1 3draftgmailacct_1m1 4msgmicrosoftacct_1");
    EXPECT_EQ(m_db->resolve_local_id("local_msg_4"),
              (ProviderRef{Provider::Microsoft, "acct_1", ""}));
    EXPECT_EQ(m_db->resolve_local_id(*first), (ProviderRef{Provider::Gmail, "acct_1", "m1"}));
}

TEST_F(StoreTest, NumbersOfDeletedTopRowsAreHandedOutAgain) {
    insert_accounts(*m_raw, {"acct_1", "acct_2", "acct_3"});
    m_db->mint_local_id({Provider::Gmail, "acct_1", "m1"});
    EXPECT_EQ(m_db->mint_local_id({Provider::Gmail, "acct_2", "m1"}), "local_msg_2");
    EXPECT_TRUE(m_db->delete_account("acct_2"));
    EXPECT_EQ(m_db->resolve_local_id("local_msg_2"), std::nullopt);
    EXPECT_EQ(m_db->mint_local_id({Provider::Gmail, "acct_3", "m9"}), "local_msg_2");
}

TEST_F(StoreTest, ResolveLooksUpOnlyWellFormedMessageIds) {
    m_raw->exec(
        "INSERT INTO local_ids (seq, kind, provider, account_id, provider_id) VALUES "
        "(7, 'msg', 'gmail', 'acct_1', 'p7'), (8, 'draft', 'gmail', 'acct_1', 'p8'), "
        "(9, 'msg', 'outlook', 'acct_1', 'p9'), "
        "(9223372036854775807, 'msg', 'imap', 'acct_1', 'top')");
    const ProviderRef seven{Provider::Gmail, "acct_1", "p7"};
    const std::vector<std::pair<std::string, std::optional<ProviderRef>>> cases = {
        {"local_msg_7", seven},
        {"local_msg_007", seven},
        {"local_msg_+7", seven},
        {"local_msg_-7", std::nullopt},
        {"local_msg_8", std::nullopt},  // a draft row
        {"local_msg_9", std::nullopt},  // a provider text that is not recognised
        {"local_msg_10", std::nullopt},
        {"local_msg_9223372036854775807", ProviderRef{Provider::Imap, "acct_1", "top"}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(m_db->resolve_local_id(text), expected);
    }
}

TEST_F(StoreTest, MalformedIdsGiveNoneWithoutTouchingTheDatabase) {
    // With the table gone, any lookup would fail; a malformed text must not get that far.
    m_raw->exec("DROP TABLE local_ids");
    EXPECT_EQ(chain_of([&] { m_db->resolve_local_id("local_msg_1"); }),
              (std::vector<std::string>{"no such table: local_ids"}));
    EXPECT_EQ(chain_of([&] { m_db->resolve_local_id("local_msg_-9223372036854775808"); }),
              (std::vector<std::string>{"no such table: local_ids"}));
    const std::vector<std::string> malformed = {
        "local_msg_",
        "local_msg_+",
        "local_msg_-",
        "local_msg_ 7",
        "local_msg_7 ",
        "local_msg_\t7",
        "LOCAL_MSG_7",
        "Local_msg_7",
        "local_msg_99999999999999999999",
        "local_msg_9223372036854775808",
        "local_msg_-9223372036854775809",
        "local_msg_+-7",
        "local_msg_--7",
        "local_msg_7a",
        "local_msg_0x7",
        "local_msg_1e3",
        "local_msg_٣",  // a non-ASCII digit
        "local_draft_7",
        "local_msg7",
        "msg_7",
        "",
        std::string("local_msg_7\0", 12),
    };
    for (const auto& text : malformed) {
        SCOPED_TRACE(text);
        EXPECT_EQ(m_db->resolve_local_id(text), std::nullopt);
    }
}

// A search or a draft still running when its account is removed must not leave identifiers behind
// that no account owns; an old store may hold such rows already, and they are never handed out.
TEST_F(StoreTest, NoIdIsMintedForAnAccountWithoutARow) {
    insert_accounts(*m_raw, {"acct_1"});
    EXPECT_EQ(m_db->mint_local_id({Provider::Gmail, "acct_1", "m1"}), "local_msg_1");
    m_raw->exec(
        "INSERT INTO local_ids (seq, kind, provider, account_id, provider_id) VALUES "
        "(5, 'msg', 'gmail', 'acct_orphan', 'm1')");
    EXPECT_TRUE(m_db->delete_account("acct_1"));

    const std::vector<std::pair<std::string, std::function<std::optional<std::string>()>>> mints = {
        {"message of a removed account",
         [&] {
             return m_db->mint_local_id({Provider::Gmail, "acct_1", "m1"});
         }},
        {"draft of a removed account",
         [&] { return m_db->mint_draft_id(Provider::Gmail, "acct_1", "d1"); }},
        {"message of an account never stored",
         [&] {
             return m_db->mint_local_id({Provider::Gmail, "acct_never", "m1"});
         }},
        {"an old row without its account",
         [&] {
             return m_db->mint_local_id({Provider::Gmail, "acct_orphan", "m1"});
         }},
    };
    for (const auto& [what, mint] : mints) {
        SCOPED_TRACE(what);
        EXPECT_EQ(mint(), std::nullopt);
    }
    EXPECT_EQ(m_raw->text("SELECT group_concat(account_id) FROM local_ids"), "acct_orphan");

    // The same account id stored again mints afresh.
    insert_accounts(*m_raw, {"acct_1"});
    EXPECT_EQ(m_db->mint_local_id({Provider::Gmail, "acct_1", "m1"}), "local_msg_6");
}

// Reads one byte; 0 at the end of the stream.
char read_byte(int fd) {
    char byte = 0;
    ssize_t n = 0;
    do {
        n = ::read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? byte : '\0';
}

void write_byte(int fd, char byte) {
    ssize_t n = 0;
    do {
        n = ::write(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
}

// A child process mints fresh origins for an account through a store of its own, without pause,
// while this process removes the account through another store, over and over. The child reports
// each mint: '+' for an id, '-' for none (the account is gone; it then waits for the next round),
// '!' for a failure. Removal comes only once the child has minted in the round, and the round
// ends only once the child has seen the account gone, so every removal lands while minting runs.
// No row may remain for the removed account, whichever of the two statements comes first.
TEST(StoreMintProcesses, RemovingAnAccountWhileAnotherStoreMintsLeavesNoOrphans) {
    constexpr int k_rounds = 20;
    constexpr int k_mints_before_removal = 3;
    corvale::testing::TempDir dir;
    const std::filesystem::path path = dir.path() / "corvale.sqlite";
    auto remover = Db::open(path);
    RawConnection raw(path);
    insert_accounts(raw, {"acct"});

    int reports[2];
    int rounds[2];
    ASSERT_EQ(::pipe(reports), 0);
    ASSERT_EQ(::pipe(rounds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(reports[0]);
        ::close(rounds[1]);
        try {
            auto minter = Db::open(path);
            for (long i = 0;; ++i) {
                std::optional<std::string> id;
                const auto started = std::chrono::steady_clock::now();
                try {
                    id = minter->mint_local_id({Provider::Gmail, "acct", "m" + std::to_string(i)});
                } catch (const std::exception&) {
                    write_byte(reports[1], '!');
                    ::_exit(1);
                }
                // Minting without a pause would hold the write lock nearly all the time, and the
                // removal, which only polls for it, could wait past its busy timeout. Resting as
                // long as the mint took leaves it free half the time, however slow the machine;
                // the report comes after the rest, so the removal still races the next mint.
                std::this_thread::sleep_for(std::chrono::steady_clock::now() - started);
                write_byte(reports[1], id ? '+' : '-');
                // The next round begins with a byte; the end of the stream ends the child.
                if (!id && read_byte(rounds[0]) == '\0') {
                    ::_exit(0);
                }
            }
        } catch (const std::exception&) {
            write_byte(reports[1], '!');
        }
        ::_exit(1);
    }
    ::close(reports[1]);
    ::close(rounds[0]);

    std::string failure;
    for (int round = 0; round < k_rounds && failure.empty(); ++round) {
        int minted = 0;
        while (minted < k_mints_before_removal && failure.empty()) {
            switch (read_byte(reports[0])) {
                case '+':
                    ++minted;
                    break;
                case '-':
                    failure = "the account was gone before it was removed";
                    break;
                default:
                    failure = "the minting process failed";
                    break;
            }
        }
        if (!failure.empty()) {
            break;
        }
        if (!remover->delete_account("acct")) {
            failure = "the account was not there to remove";
            break;
        }
        for (char report = read_byte(reports[0]); report != '-'; report = read_byte(reports[0])) {
            if (report != '+') {
                failure = "the minting process failed";
                break;
            }
        }
        const std::string orphans = raw.text(
            "SELECT count(*) FROM local_ids WHERE account_id NOT IN (SELECT id FROM accounts)");
        if (orphans != "0") {
            failure =
                orphans + " ids left for the removed account in round " + std::to_string(round);
            break;
        }
        if (round + 1 < k_rounds) {
            insert_accounts(raw, {"acct"});
            write_byte(rounds[1], 'r');
        }
    }
    ::close(rounds[1]);
    ::close(reports[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(StoreTest, MintFailureIsReportedWithTheDatabaseText) {
    insert_accounts(*m_raw, {"a"});
    m_raw->exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON local_ids "
        "BEGIN SELECT RAISE(ABORT, 'no new ids'); END");
    EXPECT_EQ(chain_of([&] {
                  m_db->mint_local_id({Provider::Gmail, "a", "m"});
              }),
              (std::vector<std::string>{"no new ids"}));
    EXPECT_EQ(m_raw->text("SELECT count(*) FROM local_ids"), "0");
}

// Each child process waits for the start signal, mints every origin in the same order through a
// store of its own and writes one line per origin: "{origin}={id}" or "{origin}!{error}".
TEST(StoreMintProcesses, SeveralProcessesMintingOneSetOfOriginsAtOnceAgree) {
    constexpr int k_processes = 6;
    constexpr int k_origins = 200;
    corvale::testing::TempDir dir;
    const std::filesystem::path path = dir.path() / "corvale.sqlite";
    Db::open(path);
    {
        RawConnection raw(path);
        insert_accounts(raw, {"acct"});
    }

    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    std::vector<int> outputs;
    for (int p = 0; p < k_processes; ++p) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(start[1]);
            ::close(out[0]);
            char ignored;
            (void)::read(start[0], &ignored, 1);  // returns once the parent closes its end
            std::string lines;
            try {
                auto db = Db::open(path);
                for (int i = 0; i < k_origins; ++i) {
                    const std::string origin = "m" + std::to_string(i);
                    try {
                        lines += origin + "=" +
                                 db->mint_local_id({types::Provider::Gmail, "acct", origin})
                                     .value_or("(none)") +
                                 "\n";
                    } catch (const std::exception& e) {
                        lines += origin + "!" + error_text(e) + "\n";
                    }
                }
            } catch (const std::exception& e) {
                lines += std::string("open!") + error_text(e) + "\n";
            }
            for (std::size_t done = 0; done < lines.size();) {
                const ssize_t n = ::write(out[1], lines.data() + done, lines.size() - done);
                if (n <= 0) {
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            ::_exit(0);
        }
        ::close(out[1]);
        children.push_back(pid);
        outputs.push_back(out[0]);
    }
    ::close(start[0]);
    ::close(start[1]);  // every child starts now

    std::vector<std::map<std::string, std::string>> minted(k_processes);
    std::vector<std::string> failures;
    for (int p = 0; p < k_processes; ++p) {
        std::string text;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(outputs[p], buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(outputs[p]);
        int status = 0;
        ASSERT_EQ(::waitpid(children[p], &status, 0), children[p]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t equals = line.find('=');
            if (equals == std::string::npos) {
                failures.push_back(line);
                continue;
            }
            minted[p][line.substr(0, equals)] = line.substr(equals + 1);
        }
    }

    EXPECT_EQ(failures, std::vector<std::string>{});
    std::set<std::string> ids;
    for (const auto& [origin, id] : minted[0]) {
        ids.insert(id);
    }
    EXPECT_EQ(minted[0].size(), static_cast<std::size_t>(k_origins));
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(k_origins));
    for (int p = 1; p < k_processes; ++p) {
        EXPECT_EQ(minted[p], minted[0]) << "process " << p;
    }
    RawConnection raw(path);
    EXPECT_EQ(raw.text("SELECT count(*) FROM local_ids"), std::to_string(k_origins));
}

}  // namespace
}  // namespace corvale::storage::testing
