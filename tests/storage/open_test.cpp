#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store_fixture.h"

namespace corvale::storage::testing {
namespace {

using corvale::testing::TempDir;

types::ConnectedAccount account(std::string id, std::string alias) {
    types::ConnectedAccount a;
    a.id = std::move(id);
    a.alias = std::move(alias);
    a.email = a.alias + "@example.com";
    return a;
}

// "name type notnull default pk" for every column, joined by "; ".
std::string columns_of(RawConnection& raw, const std::string& table) {
    return raw.text(
        "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || "
        "ifnull(dflt_value, '-') || ' ' || pk, '; ') FROM pragma_table_info('" +
        table + "')");
}

TEST_F(StoreTest, NewFileGetsTheFiveTablesAndWriteAheadLog) {
    EXPECT_EQ(m_raw->text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                          "WHERE type = 'table' ORDER BY rowid)"),
              "accounts,local_ids,audit_log,confirmations,settings");
    EXPECT_EQ(m_raw->text("PRAGMA journal_mode"), "wal");
    const std::vector<std::pair<std::string, std::string>> tables = {
        {"accounts",
         "id TEXT 0 - 1; provider TEXT 1 - 0; alias TEXT 1 - 0; email TEXT 1 - 0; "
         "display_name TEXT 0 - 0; enabled INTEGER 1 1 0; perm_read INTEGER 1 1 0; "
         "perm_modify INTEGER 1 0 0; perm_send INTEGER 1 0 0; perm_attachments INTEGER 1 0 0; "
         "status TEXT 1 'connected' 0; created_at TEXT 1 datetime('now') 0; "
         "updated_at TEXT 1 datetime('now') 0"},
        {"local_ids",
         "seq INTEGER 0 - 1; kind TEXT 1 - 0; provider TEXT 1 - 0; account_id TEXT 1 - 0; "
         "provider_id TEXT 1 - 0; created_at TEXT 1 datetime('now') 0"},
        {"audit_log",
         "id INTEGER 0 - 1; at TEXT 1 datetime('now') 0; account_alias TEXT 0 - 0; "
         "provider TEXT 0 - 0; action TEXT 1 - 0; success INTEGER 1 - 0; "
         "error_category TEXT 0 - 0"},
        {"confirmations",
         "id INTEGER 0 - 1; created_at TEXT 1 datetime('now') 0; account_id TEXT 0 - 0; "
         "action TEXT 1 - 0; detail TEXT 0 - 0; status TEXT 1 'pending' 0; "
         "resolved_at TEXT 0 - 0"},
        {"settings", "key TEXT 0 - 1; value TEXT 1 - 0"},
    };
    for (const auto& [table, columns] : tables) {
        SCOPED_TRACE(table);
        EXPECT_EQ(columns_of(*m_raw, table), columns);
    }
    EXPECT_EQ(m_raw->text("SELECT group_concat(name) FROM pragma_index_info("
                          "(SELECT name FROM pragma_index_list('local_ids') WHERE \"unique\"))"),
              "kind,account_id,provider_id");
    EXPECT_EQ(m_raw->text("SELECT count(*) FROM sqlite_master WHERE type IN ('index', 'trigger') "
                          "AND sql IS NOT NULL"),
              "0");
}

TEST_F(StoreTest, ReopeningKeepsRowsAndSchema) {
    m_db->upsert_account(account("acct_1", "ann"));
    const std::string schema = m_raw->text("SELECT group_concat(sql, ';') FROM sqlite_master");
    m_db.reset();
    m_db = Db::open(db_path());
    EXPECT_EQ(m_db->list_accounts().size(), 1u);
    EXPECT_EQ(m_raw->text("SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
}

TEST(StoreOpen, MissingFolderFailsAndIsNotCreated) {
    TempDir dir;
    const auto path = dir.path() / "missing" / "corvale.sqlite";
    EXPECT_EQ(chain_of([&] { Db::open(path); }),
              (std::vector<std::string>{"opening database at " + path.string(),
                                        "unable to open database file"}));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// The mode bits of a file other than the owner's read and write, or "(missing)".
std::string mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return "(missing)";
    }
    char text[8];
    std::snprintf(text, sizeof text, "%04o", info.st_mode & 07777);
    return text;
}

// Sets the process's umask for one scope.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_old); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t m_old;
};

// Every address, alias and the audit log are in these files: with the usual umask of 022 other
// users of the machine could read them all.
TEST(StoreOpen, NewStoreFilesAreTheOwnersAloneUnderTheUsualUmask) {
    const ScopedUmask umask(022);
    TempDir dir;
    const auto path = dir.path() / "corvale.sqlite";
    auto db = Db::open(path);
    db->upsert_account(account("acct_1", "ann"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        EXPECT_EQ(mode_of(path.string() + suffix), "0600");
    }
}

TEST(StoreOpen, StoreFilesOpenToOthersAreNarrowedWhenTheStoreOpens) {
    const ScopedUmask umask(022);
    TempDir dir;
    const auto path = dir.path() / "corvale.sqlite";
    Db::open(path)->upsert_account(account("acct_1", "ann"));
    // A connection of another program keeps the -wal and -shm files in place.
    RawConnection other(path);
    EXPECT_EQ(other.text("SELECT alias FROM accounts"), "ann");
    const std::vector<std::pair<std::string, std::filesystem::perms>> files = {
        {"", std::filesystem::perms(0644)},
        {"-wal", std::filesystem::perms(0666)},
        {"-shm", std::filesystem::perms(0604)},
    };
    for (const auto& [suffix, perms] : files) {
        std::filesystem::permissions(path.string() + suffix, perms);
    }
    auto db = Db::open(path);
    for (const auto& [suffix, perms] : files) {
        SCOPED_TRACE(suffix);
        EXPECT_EQ(mode_of(path.string() + suffix), "0600");
    }
    EXPECT_EQ(db->list_accounts().size(), 1u);
}

TEST(StoreOpen, PathWithNulByteFails) {
    const std::filesystem::path path(std::string("/tmp/a\0b.sqlite", 15));
    EXPECT_EQ(chain_of([&] { Db::open(path); }),
              (std::vector<std::string>{"opening database at " + path.string(),
                                        "path contains a NUL byte"}));
}

TEST(StoreOpen, FileThatIsNotADatabaseFailsAtThePragmas) {
    TempDir dir;
    const auto path = dir.path() / "notes.txt";
    std::ofstream(path) << std::string(4096, 'x');
    EXPECT_EQ(chain_of([&] { Db::open(path); }),
              (std::vector<std::string>{"configuring sqlite pragmas", "file is not a database"}));
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(4096, 'x'));
}

TEST(StoreOpen, ExistingTableIsNotAlteredAndFailsOnlyWhenUsed) {
    TempDir dir;
    const auto path = dir.path() / "old.sqlite";
    {
        RawConnection raw(path);
        raw.exec("CREATE TABLE accounts (id TEXT PRIMARY KEY, provider TEXT NOT NULL)");
    }
    auto db = Db::open(path);
    RawConnection raw(path);
    EXPECT_EQ(columns_of(raw, "accounts"), "id TEXT 0 - 1; provider TEXT 1 - 0");
    EXPECT_EQ(raw.text("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "5");
    EXPECT_EQ(chain_of([&] { db->list_accounts(); }),
              (std::vector<std::string>{"no such column: alias"}));
    EXPECT_EQ(db->resolve_local_id("local_msg_1"), std::nullopt);
}

// The scope of a changed working directory.
class WorkingDirectory {
  public:
    explicit WorkingDirectory(const std::filesystem::path& path)
        : m_old(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~WorkingDirectory() { std::filesystem::current_path(m_old); }

  private:
    std::filesystem::path m_old;
};

TEST(StoreOpen, PathsThatLookLikeUrisOpenThatVeryFile) {
    TempDir dir;
    WorkingDirectory cwd(dir.path());
    const std::vector<std::filesystem::path> paths = {
        "file:relative.sqlite",
        ":memory:",
        dir.path() / "a?mode=ro&vfs=none#frag %41 é.sqlite",
        "plain.sqlite",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path.string());
        {
            auto db = Db::open(path);
            db->upsert_account(account("acct_1", "ann"));
        }
        ASSERT_TRUE(std::filesystem::exists(dir.path() / path.filename()));
        EXPECT_EQ(Db::open(path)->list_accounts().size(), 1u);
    }
}

TEST(StoreOpen, FromConnWrapsAnOpenConnection) {
    sqlite3* connection = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(":memory:", &connection,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
        SQLITE_OK);
    auto db = Db::from_conn(connection);
    db->upsert_account(account("acct_1", "ann"));
    EXPECT_EQ(db->list_accounts().size(), 1u);
}

TEST(StoreOpen, TwoStoresOnOneFileSeeEachOthersRows) {
    TempDir dir;
    const auto path = dir.path() / "shared.sqlite";
    auto first = Db::open(path);
    auto second = Db::open(path);
    first->upsert_account(account("acct_1", "ann"));
    ASSERT_EQ(second->list_accounts().size(), 1u);
    const auto id = second->mint_local_id({types::Provider::Gmail, "acct_1", "m1"});
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(first->mint_local_id({types::Provider::Gmail, "acct_1", "m1"}), id);
    EXPECT_TRUE(first->resolve_local_id(*id).has_value());
    EXPECT_TRUE(second->delete_account("acct_1"));
    EXPECT_EQ(first->resolve_local_id(*id), std::nullopt);
}

TEST(StoreOpen, TwoStoresOpeningANewFileAtOnceBothSucceed) {
    TempDir dir;
    for (int round = 0; round < 30; ++round) {
        const auto path = dir.path() / ("race" + std::to_string(round) + ".sqlite");
        std::vector<std::string> errors(2);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                try {
                    auto db = Db::open(path);
                    db->upsert_account(account("acct_" + std::to_string(i), "a"));
                } catch (const std::exception& e) {
                    errors[i] = error_chain(e).front() + ": " + error_chain(e).back();
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        SCOPED_TRACE(round);
        EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
        EXPECT_EQ(Db::open(path)->list_accounts().size(), 2u);
    }
}

TEST_F(StoreTest, OneStoreSharedByThreadsKeepsEachOperationWhole) {
    constexpr int k_threads = 4;
    constexpr int k_origins = 50;
    insert_accounts(*m_raw, {"acct"});
    std::vector<std::vector<std::string>> minted(k_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < k_origins; ++i) {
                // Each thread walks the origins in its own order.
                const int origin = (i * (t + 1) * 7) % k_origins;
                minted[t].push_back(std::to_string(origin) + "=" +
                                    m_db->mint_local_id({types::Provider::Gmail, "acct",
                                                         "m" + std::to_string(origin)})
                                        .value_or("(none)"));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::map<std::string, std::string> first_seen;
    for (const auto& list : minted) {
        for (const auto& entry : list) {
            const auto eq = entry.find('=');
            const auto [it, inserted] =
                first_seen.emplace(entry.substr(0, eq), entry.substr(eq + 1));
            EXPECT_EQ(it->second, entry.substr(eq + 1));
        }
    }
    EXPECT_EQ(m_raw->text("SELECT count(*) FROM local_ids"), std::to_string(first_seen.size()));
}

}  // namespace
}  // namespace corvale::storage::testing
