#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store_fixture.h"
#include "support/scoped_umask.h"

namespace corvale::storage::testing {
namespace {

using corvale::testing::ScopedUmask;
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

// Mode bits as four octal digits.
std::string mode_of_bits(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

// The mode bits of the file a path leads to, or "(missing)".
std::string mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return "(missing)";
    }
    return mode_of_bits(info.st_mode);
}

// Every address, alias and the audit log are in these files: whatever the umask, other users of
// the machine must not read them (under 000 SQLite alone would make them readable by all).
class StoreModeTest : public ::testing::TestWithParam<mode_t> {
  protected:
    StoreModeTest() : m_umask(GetParam()) {}

    std::filesystem::path path() const { return m_dir.path() / "corvale.sqlite"; }

    ScopedUmask m_umask;
    TempDir m_dir;
};

INSTANTIATE_TEST_SUITE_P(Umasks, StoreModeTest, ::testing::Values(000, 022, 077, 002),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                             return "Umask" + mode_of_bits(info.param);
                         });

TEST_P(StoreModeTest, NewStoreFilesAreTheOwnersAlone) {
    auto db = Db::open(path());
    db->upsert_account(account("acct_1", "ann"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        EXPECT_EQ(mode_of(path().string() + suffix), "0600");
    }
}

TEST_P(StoreModeTest, StoreFilesOpenToOthersAreNarrowedWhenTheStoreOpens) {
    Db::open(path())->upsert_account(account("acct_1", "ann"));
    // A connection of another program keeps the -wal and -shm files in place.
    RawConnection other(path());
    EXPECT_EQ(other.text("SELECT alias FROM accounts"), "ann");
    const std::vector<std::pair<std::string, std::filesystem::perms>> files = {
        {"", std::filesystem::perms(0644)},
        {"-wal", std::filesystem::perms(0666)},
        {"-shm", std::filesystem::perms(0604)},
    };
    for (const auto& [suffix, perms] : files) {
        std::filesystem::permissions(path().string() + suffix, perms);
    }
    auto db = Db::open(path());
    for (const auto& [suffix, perms] : files) {
        SCOPED_TRACE(suffix);
        EXPECT_EQ(mode_of(path().string() + suffix), "0600");
    }
    EXPECT_EQ(db->list_accounts().size(), 1u);
}

// A store kept elsewhere (a synced folder, another disk) behind a link at the usual path: SQLite
// keeps its -wal and -shm files beside the store itself, and those are narrowed there.
TEST_P(StoreModeTest, AStoreBehindALinkWorksAndIsNarrowedWithItsWalAndShm) {
    const auto real = m_dir.path() / "elsewhere" / "real.sqlite";
    std::filesystem::create_directories(real.parent_path());
    Db::open(real)->upsert_account(account("acct_1", "ann"));
    std::filesystem::create_symlink("elsewhere/real.sqlite", path());
    RawConnection other(real);
    EXPECT_EQ(other.text("SELECT alias FROM accounts"), "ann");
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::permissions(real.string() + suffix, std::filesystem::perms(0644));
    }

    auto db = Db::open(path());
    EXPECT_EQ(db->list_accounts().size(), 1u);
    db->upsert_account(account("acct_2", "bob"));
    EXPECT_EQ(other.text("SELECT group_concat(alias) FROM accounts"), "ann,bob");
    EXPECT_TRUE(std::filesystem::is_symlink(path()));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        EXPECT_EQ(mode_of(real.string() + suffix), "0600");
        EXPECT_EQ(mode_of(path().string() + suffix), suffix[0] == '\0' ? "0600" : "(missing)");
    }
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// With the store's path a link to a file of the user's that is no store, opening fails as for
// any file that is not a database, and that file keeps its mode and bytes.
TEST(StoreOpen, OpeningALinkToAFileThatIsNoStoreLeavesThatFileAlone) {
    TempDir dir;
    const auto path = dir.path() / "corvale.sqlite";
    const auto bashrc = dir.path() / ".bashrc";
    const std::string text = "export EDITOR=vi\n" + std::string(4096, '#') + "\n";
    for (const mode_t mode : {0644, 0666, 0604}) {
        SCOPED_TRACE(mode_of_bits(mode));
        std::filesystem::remove(path);
        std::ofstream(bashrc, std::ios::binary | std::ios::trunc) << text;
        std::filesystem::permissions(bashrc, std::filesystem::perms(mode));
        std::filesystem::create_symlink(bashrc, path);

        EXPECT_EQ(
            chain_of([&] { Db::open(path); }),
            (std::vector<std::string>{"configuring sqlite pragmas", "file is not a database"}));
        EXPECT_EQ(mode_of(bashrc), mode_of_bits(mode));
        EXPECT_EQ(read_text(bashrc), text);
        EXPECT_TRUE(std::filesystem::is_symlink(path));
        for (const char* suffix : {"-wal", "-shm"}) {
            EXPECT_EQ(mode_of(bashrc.string() + suffix), "(missing)") << suffix;
            EXPECT_EQ(mode_of(path.string() + suffix), "(missing)") << suffix;
        }
    }
}

constexpr const char* k_second_name_advice =
    " has 2 names (hard links); the store would overwrite it, so first close every Corvale "
    "program, then make it a file of its own: copy it beside it and rename the copy over it, which "
    "keeps what it holds and leaves its other names as they are";
constexpr const char* k_link_advice =
    " is a symbolic link; the store would write through it, so first put a copy of the file it "
    "leads to in its place: copy that file beside it and rename the copy over the link, which "
    "keeps what it holds and leaves that file as it is";
constexpr const char* k_nowhere_advice =
    " is a symbolic link that leads nowhere; it holds nothing of the store, so remove it first";

// The refusal of a store file that has more than one name.
std::string store_names_advice(const std::filesystem::path& store, int names) {
    return store.string() + " has " + std::to_string(names) +
           " names (hard links); the store writes into it in place, under every one of its names, "
           "so first close every Corvale program, then make it and any -wal and -shm beside it "
           "files of their own: copy each beside it and rename the copy over it, which keeps what "
           "they hold and leaves the other names as they are";
}

// A file of the user's that is a second name of the store's -wal or -shm, or that a link there
// leads to, would take the store's pages: the store is not opened while it is there, and nothing
// is changed, neither that file (bytes and mode), nor the link, nor the store. Once it is moved
// away the store opens with its rows.
TEST(StoreOpen, AWalOrShmThatIsALinkOrASecondNameIsRefusedAndChangesNothing) {
    TempDir dir;
    const auto existing = dir.path() / "corvale.sqlite";
    Db::open(existing)->upsert_account(account("acct_1", "ann"));
    // A store kept elsewhere behind a link: its -wal and -shm are beside the store itself.
    const auto real = dir.path() / "elsewhere" / "real.sqlite";
    std::filesystem::create_directories(real.parent_path());
    Db::open(real)->upsert_account(account("acct_1", "ann"));
    const auto linked = dir.path() / "linked.sqlite";
    std::filesystem::create_symlink(real, linked);

    struct Case {
        std::filesystem::path path;    // what is opened
        std::filesystem::path beside;  // where SQLite keeps the -wal and -shm
        bool store_exists;
    };
    const std::vector<Case> cases = {
        {existing, existing, true},
        {linked, real, true},
        {dir.path() / "new.sqlite", dir.path() / "new.sqlite", false},
    };
    const auto victim = dir.path() / "notes.txt";
    const std::string text = "notes\n" + std::string(40000, 'n') + "\n";
    // The victim's size, and whether its bytes are still the user's.
    const auto victim_state = [&] {
        const std::string now = read_text(victim);
        return std::to_string(now.size()) + (now == text ? " bytes as written" : " bytes, changed");
    };
    const std::string untouched = std::to_string(text.size()) + " bytes as written";
    for (const Case& c : cases) {
        for (const char* suffix : {"-wal", "-shm"}) {
            for (const bool hard : {false, true}) {
                SCOPED_TRACE(c.path.string() + suffix + (hard ? " hard link" : " symbolic link"));
                std::ofstream(victim, std::ios::binary | std::ios::trunc) << text;
                std::filesystem::permissions(victim, std::filesystem::perms(0644));
                if (c.store_exists) {
                    std::filesystem::permissions(c.beside, std::filesystem::perms(0644));
                }
                const std::string side = c.beside.string() + suffix;
                if (hard) {
                    std::filesystem::create_hard_link(victim, side);
                } else {
                    std::filesystem::create_symlink(victim, side);
                }

                EXPECT_EQ(
                    chain_of([&] { Db::open(c.path)->upsert_account(account("acct_2", "bob")); }),
                    (std::vector<std::string>{
                        "opening database at " + c.path.string(),
                        hard ? side + k_second_name_advice : side + k_link_advice}));
                EXPECT_EQ(victim_state(), untouched);
                EXPECT_EQ(mode_of(victim), "0644");
                EXPECT_EQ(std::filesystem::is_symlink(side), !hard);
                EXPECT_EQ(std::filesystem::hard_link_count(victim), hard ? 2u : 1u);
                EXPECT_EQ(mode_of(c.beside), c.store_exists ? "0644" : "(missing)");
                for (const char* other : {"-wal", "-shm"}) {
                    if (other != std::string_view(suffix)) {
                        EXPECT_EQ(mode_of(c.beside.string() + other), "(missing)") << other;
                    }
                }

                std::filesystem::remove(side);
                if (c.store_exists) {
                    EXPECT_EQ(Db::open(c.path)->list_accounts().size(), 1u);
                    EXPECT_EQ(mode_of(c.beside), "0600");
                }
                EXPECT_EQ(victim_state(), untouched);
                std::filesystem::remove(victim);
            }
        }
    }
}

// What is at a path, without following a link there: its kind, or "(missing)".
std::string kind_at(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return "(missing)";
    }
    if (S_ISFIFO(info.st_mode)) {
        return "named pipe";
    }
    if (S_ISDIR(info.st_mode)) {
        return "folder";
    }
    if (S_ISSOCK(info.st_mode)) {
        return "socket";
    }
    return S_ISREG(info.st_mode) ? "file" : "other";
}

// Leaves a socket's name at the path, as a program that ended without removing it does.
void make_socket_file(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.native().size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// SQLite took a named pipe at -wal for an empty log and deleted it, failed with a bare "disk I/O
// error" on one at -shm and waited for ever on one at -journal; a folder there was called a file
// with 2 names. Whatever is there but a plain file is refused by name and kind, and nothing is
// changed: it stays, and so do the store's bytes and mode.
TEST(StoreOpen, ANamedPipeFolderOrSocketBesideTheStoreIsRefusedAndChangesNothing) {
    TempDir dir;
    const auto path = dir.path() / "corvale.sqlite";
    Db::open(path)->upsert_account(account("acct_1", "ann"));
    struct Kind {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const std::vector<Kind> kinds = {
        {"named pipe",
         [](const std::filesystem::path& side) { ASSERT_EQ(::mkfifo(side.c_str(), 0644), 0); }},
        {"folder",
         [](const std::filesystem::path& side) { std::filesystem::create_directory(side); }},
        {"socket", make_socket_file},
    };
    const std::vector<std::string> suffixes = {"-wal", "-shm", "-journal"};
    for (const std::string& suffix : suffixes) {
        for (const Kind& kind : kinds) {
            const std::string side = path.string() + suffix;
            SCOPED_TRACE("a " + kind.name + " at " + side);
            std::filesystem::permissions(path, std::filesystem::perms(0644));
            const std::string store = read_text(path);
            kind.make(side);
            ASSERT_EQ(kind_at(side), kind.name);

            EXPECT_EQ(chain_of([&] { Db::open(path)->list_accounts(); }),
                      (std::vector<std::string>{"opening database at " + path.string(),
                                                side + " is a " + kind.name +
                                                    "; the store needs a plain file of its own "
                                                    "there, so move it away first"}));
            EXPECT_EQ(kind_at(side), kind.name);
            EXPECT_TRUE(read_text(path) == store) << "the store's bytes changed";
            EXPECT_EQ(mode_of(path), "0644");
            for (const std::string& other : suffixes) {
                if (other != suffix) {
                    EXPECT_EQ(kind_at(path.string() + other), "(missing)") << other;
                }
            }

            std::filesystem::remove(side);
            EXPECT_EQ(Db::open(path)->list_accounts().size(), 1u);
        }
    }
    // SQLite follows a link at -journal and would wait on the pipe it leads to alike.
    const auto pipe = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    const std::string journal = path.string() + "-journal";
    std::filesystem::create_symlink(pipe, journal);
    EXPECT_EQ(
        chain_of([&] { Db::open(path)->list_accounts(); }),
        (std::vector<std::string>{"opening database at " + path.string(),
                                  journal + " is a named pipe; the store needs a plain file of "
                                            "its own there, so move it away first"}));
    EXPECT_EQ(kind_at(pipe), "named pipe");
    EXPECT_TRUE(std::filesystem::is_symlink(journal));
}

// Does what the refusal of a -wal or -shm with a second name or a link advises, as
// cp FILE FILE.copy && mv FILE.copy FILE would (a link is followed for the copy).
void make_a_file_of_its_own(const std::string& side) {
    std::filesystem::copy_file(side, side + ".copy");
    std::filesystem::rename(side + ".copy", side);
}

// After a crash, rows the store saved can be in its -wal alone. A backup made with hard links
// (cp -al) gives the store's file and its -wal second names; the files kept in another folder with
// links to them make the -wal a link. Moving the -wal away, as the refusal once said, lost those
// rows; doing what the refusals say now keeps them for the store, and leaves the files of the other
// names or of the links as they were.
TEST(StoreOpen, FollowingTheRefusalsAdviceKeepsRowsSavedOnlyInTheWal) {
    for (const bool hard : {true, false}) {
        SCOPED_TRACE(hard ? "a backup made with hard links" : "links to files kept elsewhere");
        TempDir dir;
        const auto live = dir.path() / "live" / "corvale.sqlite";
        std::filesystem::create_directories(live.parent_path());
        Db::open(live)->upsert_account(account("acct_1", "ann"));
        // The files as a crash leaves them: copied while the store is open, before it moves the
        // rows of its -wal into its file on closing.
        const auto store = dir.path() / ".corvale" / "corvale.sqlite";
        std::filesystem::create_directories(store.parent_path());
        {
            auto db = Db::open(live);
            db->upsert_account(account("acct_2", "bob"));
            db->upsert_account(account("acct_3", "cy"));
            for (const char* suffix : {"", "-wal", "-shm"}) {
                std::filesystem::copy_file(live.string() + suffix, store.string() + suffix);
            }
        }
        {
            const auto alone = dir.path() / "alone.sqlite";
            std::filesystem::copy_file(store, alone);
            RawConnection plain(alone);
            EXPECT_EQ(plain.text("SELECT group_concat(alias) FROM accounts"), "ann")
                << "bob and cy must be in the -wal alone";
        }
        const auto other = dir.path() / (hard ? "corvale-backup" : "elsewhere");
        std::filesystem::create_directories(other);
        std::vector<std::string> shared = {"-wal", "-shm"};
        if (hard) {
            shared.insert(shared.begin(), "");
        }
        std::map<std::string, std::string> bytes;
        for (const std::string& suffix : shared) {
            const std::string file = store.string() + suffix;
            const auto elsewhere = other / ("corvale.sqlite" + suffix);
            bytes[suffix] = read_text(file);
            if (hard) {
                std::filesystem::create_hard_link(file, elsewhere);
            } else {
                std::filesystem::rename(file, elsewhere);
                std::filesystem::create_symlink(elsewhere, file);
            }
        }

        // Each refusal in turn, with the files its advice makes files of their own.
        struct Step {
            std::string refusal;
            std::vector<std::string> suffixes;
        };
        const std::vector<Step> steps =
            hard ? std::vector<Step>{{store_names_advice(store, 2), {"", "-wal", "-shm"}}}
                 : std::vector<Step>{{store.string() + "-wal" + k_link_advice, {"-wal"}},
                                     {store.string() + "-shm" + k_link_advice, {"-shm"}}};
        for (const Step& step : steps) {
            EXPECT_EQ(
                chain_of([&] { Db::open(store); }),
                (std::vector<std::string>{"opening database at " + store.string(), step.refusal}));
            for (const std::string& suffix : step.suffixes) {
                make_a_file_of_its_own(store.string() + suffix);
            }
        }
        std::string aliases;
        for (const auto& a : Db::open(store)->list_accounts()) {
            aliases += (aliases.empty() ? "" : ",") + a.alias;
        }
        EXPECT_EQ(aliases, "ann,bob,cy");
        for (const std::string& suffix : shared) {
            SCOPED_TRACE(suffix);
            const auto elsewhere = other / ("corvale.sqlite" + suffix);
            EXPECT_EQ(kind_at(elsewhere), "file");
            EXPECT_EQ(std::filesystem::hard_link_count(elsewhere), 1u);
            EXPECT_TRUE(read_text(elsewhere) == bytes[suffix]) << "its bytes changed";
        }
    }
}

// The aliases of a store's accounts in their order, or its innermost error when they cannot be
// read.
std::string aliases_at(const std::filesystem::path& path) {
    try {
        std::string aliases;
        for (const auto& a : Db::open(path)->list_accounts()) {
            aliases += (aliases.empty() ? "" : ",") + a.alias;
        }
        return aliases;
    } catch (const std::exception& e) {
        return error_chain(e).back();
    }
}

// Uses a store as a program does: an account, and enough audit rows to take new pages.
void use_store(const std::filesystem::path& path, const std::string& alias) {
    auto db = Db::open(path);
    db->upsert_account(account("acct_" + alias, alias));
    for (int i = 0; i < 200; ++i) {
        db->record_audit(alias + std::string(200, '.'), types::Provider::Gmail, "account_added",
                         true, std::nullopt);
    }
}

// SQLite writes the store's file in place, so a file with another name is written under that
// name too: the other name's copy no longer matches its own -wal and was read as "database disk
// image is malformed". The store is not opened while its file has another name, whether it is
// reached by its own path or through a link, and nothing is changed: not its bytes, nor its mode,
// nor its names, and no -wal or -shm is made. Once it has a single name it opens with its rows.
TEST(StoreOpen, AStoreFileWithMoreThanOneNameIsRefusedAndChangesNothing) {
    TempDir dir;
    const auto store = dir.path() / "corvale.sqlite";
    Db::open(store)->upsert_account(account("acct_1", "ann"));
    const auto elsewhere = dir.path() / "elsewhere" / "real.sqlite";
    std::filesystem::create_directories(elsewhere.parent_path());
    Db::open(elsewhere)->upsert_account(account("acct_1", "ann"));
    const auto linked = dir.path() / "linked.sqlite";
    std::filesystem::create_symlink(elsewhere, linked);

    struct Case {
        std::filesystem::path path;  // what is opened
        std::filesystem::path file;  // the store's file it leads to
        int other_names;
    };
    const std::vector<Case> cases = {
        {store, store, 1},
        {store, store, 2},
        {linked, elsewhere, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string() + " with " + std::to_string(c.other_names) + " other names");
        std::filesystem::permissions(c.file, std::filesystem::perms(0644));
        const std::string bytes = read_text(c.file);
        std::vector<std::filesystem::path> others;
        for (int i = 0; i < c.other_names; ++i) {
            others.push_back(dir.path() / ("backup" + std::to_string(i) + ".sqlite"));
            std::filesystem::create_hard_link(c.file, others.back());
        }
        const auto names = static_cast<std::uintmax_t>(c.other_names + 1);

        EXPECT_EQ(chain_of([&] { Db::open(c.path)->upsert_account(account("acct_2", "bob")); }),
                  (std::vector<std::string>{"opening database at " + c.path.string(),
                                            store_names_advice(c.file, c.other_names + 1)}));
        EXPECT_TRUE(read_text(c.file) == bytes) << "the store's bytes changed";
        EXPECT_EQ(mode_of(c.file), "0644");
        EXPECT_EQ(std::filesystem::hard_link_count(c.file), names);
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            EXPECT_EQ(kind_at(c.file.string() + suffix), "(missing)") << suffix;
        }
        EXPECT_TRUE(std::filesystem::is_symlink(linked));

        for (const auto& other : others) {
            std::filesystem::remove(other);
        }
        EXPECT_EQ(aliases_at(c.path), "ann");
        EXPECT_EQ(mode_of(c.file), "0600");
    }
}

// cp -al of the data folder gives the copy the very files of the store. Opening either is refused
// while they share them, whether the copy was made while a program had the store open or after;
// once every program is closed and the store's files are made files of their own, as the refusal
// says, each store goes its own way and both stay whole.
TEST(StoreOpen, AStoreCopiedWithHardLinksIsRefusedUntilItsFilesAreItsOwnAndBothStayWhole) {
    for (const bool while_open : {true, false}) {
        SCOPED_TRACE(while_open ? "copied while the store was open" : "copied after it closed");
        TempDir dir;
        const auto home = dir.path() / ".corvale";
        const auto backup = dir.path() / "corvale-backup";
        std::filesystem::create_directories(home);
        const auto store = home / "corvale.sqlite";
        const auto copy = backup / "corvale.sqlite";
        auto program = Db::open(store);
        program->upsert_account(account("acct_1", "ann"));
        program->upsert_account(account("acct_2", "bob"));
        const auto copy_with_hard_links = [&] {
            std::filesystem::copy(home, backup,
                                  std::filesystem::copy_options::recursive |
                                      std::filesystem::copy_options::create_hard_links);
        };
        const auto expect_refused = [&] {
            for (const auto& path : {store, copy}) {
                const std::string bytes = read_text(path);
                EXPECT_EQ(chain_of([&] { use_store(path, "eve"); }),
                          (std::vector<std::string>{"opening database at " + path.string(),
                                                    store_names_advice(path, 2)}));
                EXPECT_TRUE(read_text(path) == bytes) << path << ": its bytes changed";
            }
        };
        if (while_open) {
            copy_with_hard_links();
            ASSERT_TRUE(std::filesystem::exists(copy.string() + "-wal"));
            expect_refused();
            program.reset();
        } else {
            program.reset();
            copy_with_hard_links();
        }
        expect_refused();

        // What the refusal says, done in the folder it names.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            if (std::filesystem::exists(store.string() + suffix)) {
                make_a_file_of_its_own(store.string() + suffix);
            }
        }
        use_store(store, "carol");
        use_store(copy, "dave");
        EXPECT_EQ(aliases_at(store), "ann,bob,carol");
        EXPECT_EQ(aliases_at(copy), "ann,bob,dave");
        for (const auto& path : {store, copy}) {
            SCOPED_TRACE(path.string());
            EXPECT_EQ(std::filesystem::hard_link_count(path), 1u);
            RawConnection raw(path);
            EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
            EXPECT_EQ(raw.text("SELECT count(*) FROM audit_log"), "200");
        }
    }
}

// SQLite cannot use a link at -wal or -shm that leads to no file, and a copy of what it leads to
// cannot be made: it holds nothing of the store, so the refusal says to remove it. Nothing is
// changed until then, and the store opens with its rows once it is gone.
TEST(StoreOpen, ALinkAtWalOrShmThatLeadsNowhereIsToldToBeRemoved) {
    TempDir dir;
    const auto existing = dir.path() / "corvale.sqlite";
    Db::open(existing)->upsert_account(account("acct_1", "ann"));
    struct Case {
        std::filesystem::path store;
        std::string target_name;  // what the link leads to, beside it
    };
    const std::vector<Case> cases = {
        {existing, "gone"},
        {existing, "missing/folder/file"},
        {dir.path() / "new.sqlite", "gone"},
    };
    for (const Case& c : cases) {
        for (const char* suffix : {"-wal", "-shm"}) {
            const std::string side = c.store.string() + suffix;
            SCOPED_TRACE(side + " -> " + c.target_name);
            const bool exists = std::filesystem::exists(c.store);
            const std::string bytes = read_text(c.store);
            std::filesystem::create_symlink(dir.path() / c.target_name, side);

            EXPECT_EQ(chain_of([&] { Db::open(c.store)->list_accounts(); }),
                      (std::vector<std::string>{"opening database at " + c.store.string(),
                                                side + k_nowhere_advice}));
            EXPECT_TRUE(std::filesystem::is_symlink(side));
            EXPECT_EQ(std::filesystem::exists(c.store), exists);
            EXPECT_TRUE(read_text(c.store) == bytes) << "the store's bytes changed";
            EXPECT_FALSE(std::filesystem::exists(dir.path() / c.target_name));

            std::filesystem::remove(side);
            EXPECT_EQ(aliases_at(c.store), c.store == existing ? "ann" : "");
        }
    }
    // A link that leads round to itself leads nowhere either.
    const std::string wal = existing.string() + "-wal";
    std::filesystem::create_symlink(wal, wal);
    EXPECT_EQ(chain_of([&] { Db::open(existing); }),
              (std::vector<std::string>{"opening database at " + existing.string(),
                                        wal + k_nowhere_advice}));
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
