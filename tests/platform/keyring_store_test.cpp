/*
 * Checks KeyringStore against a live Secret Service, reading items back through libsecret and the
 * secret-tool command as well as through the store, so that the stored form is tested and not just
 * the round trip. The service keeps items after the process ends, so the tests that store
 * something also delete it as their last use of the key. Expected failures are compared as message
 * chains, outermost message first. The last test needs no keyring: it gives standard_session_bus
 * folders and sockets made in a temporary directory.
 */
#include "platform/keyring_store.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "base/error.h"
#include "support/temp_dir.h"

namespace corvale::platform {
namespace {

// Keys are unique per test and process: the test processes share one keyring.
std::string unique_key(const std::string& name) {
    // Within one process uniqueness rests on the callers passing different names: "empty" in
    // process 4711 gives "test-empty-4711".
    return "test-" + name + "-" + std::to_string(::getpid());
}

// Runs a shell command (fixed texts only) and returns its standard output.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    // popen gives null when the pipe or the fork fails; a command the shell cannot find shows up
    // later, as a non-zero status from pclose.
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    std::array<char, 512> buffer{};
    size_t n = 0;
    // Reading goes on to the end of the output before pclose, so the command cannot block on a
    // full pipe while this process waits for it. Appending by length keeps NUL bytes.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), n);
    }
    // The wait status is 0 just for a normal exit with code 0; a signal or another exit code fails
    // the test, yet the text read so far is still returned.
    int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return output;
}

// The input travels over the command's standard input. The function returns void because the
// ASSERT macros leave by a plain return, which also means that the calling test continues after a
// failure here.
void run_with_input(const std::string& command, const std::string& input) {
    FILE* pipe = ::popen(command.c_str(), "w");
    ASSERT_NE(pipe, nullptr) << command;
    std::fwrite(input.data(), 1, input.size(), pipe);
    // pclose closes the writing end first, which gives the command its end of input, and then
    // waits, so the command has finished when the function returns.
    ASSERT_EQ(::pclose(pipe), 0) << command;
}

// An operation that does not throw gives an empty chain, which differs from each expected chain,
// so a missing failure is noticed.
std::vector<std::string> chain_of(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const std::exception& e) {
        return error_chain(e);
    }
    return {};
}

// The attribute names of every item stored for the key, each item's names sorted. gnome-keyring
// may report its own generic item type under xdg:schema for an item stored without a schema;
// that entry is left out, while any other schema name is kept and fails the comparison.
std::vector<std::vector<std::string>> attribute_sets(const std::string& key) {
    // The table has no destroy functions and merely borrows its texts, so key has to outlive it.
    // The casts are there because GLib takes untyped non-const pointers; nothing is written
    // through them.
    GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(query, const_cast<char*>("service"), const_cast<char*>(CORVALE_APP_ID));
    g_hash_table_insert(query, const_cast<char*>("account"), const_cast<char*>(key.c_str()));
    GError* error = nullptr;
    // Without a schema the search matches on the two attributes alone. SECRET_SEARCH_ALL is needed
    // to see duplicates: without it at most one match comes back, and a store that added a second
    // item would go unnoticed.
    GList* items =
        secret_service_search_sync(nullptr, nullptr, query, SECRET_SEARCH_ALL, nullptr, &error);
    // Released before the error check, so that the failing path frees it too.
    g_hash_table_unref(query);
    std::vector<std::vector<std::string>> sets;
    if (error != nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return sets;
    }
    // GLib represents an empty list as null, so a key without items skips the loop and gives an
    // empty result.
    for (GList* it = items; it != nullptr; it = it->next) {
        // The caller gets its own reference to the attribute table, given back at the end of the
        // round; the names are copied into strings before that.
        GHashTable* attributes = secret_item_get_attributes(SECRET_ITEM(it->data));
        std::vector<std::string> names;
        GHashTableIter iter;
        gpointer name = nullptr;
        gpointer value = nullptr;
        g_hash_table_iter_init(&iter, attributes);
        while (g_hash_table_iter_next(&iter, &name, &value)) {
            if (std::string(static_cast<const char*>(name)) == "xdg:schema" &&
                std::string(static_cast<const char*>(value)) == "org.freedesktop.Secret.Generic") {
                continue;
            }
            names.emplace_back(static_cast<const char*>(name));
        }
        // A hash table yields its entries in no fixed order, so the names are sorted to make the
        // comparison stable.
        std::sort(names.begin(), names.end());
        sets.push_back(std::move(names));
        g_hash_table_unref(attributes);
    }
    g_list_free_full(items, g_object_unref);
    return sets;
}

class KeyringStoreTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so no store object is shared between tests.
    // The service name has to be the one attribute_sets searches for.
    KeyringStore m_store{CORVALE_APP_ID};
};

TEST_F(KeyringStoreTest, StoresReplacesAndDeletesOneItemPerKey) {
    const std::string key = unique_key("roundtrip");
    EXPECT_EQ(m_store.get(key), std::nullopt);
    m_store.remove(key);  // nothing stored: still a success

    m_store.set(key, "first");
    // Covers a two-byte and a three-byte UTF-8 character while replacing a value that is already
    // there.
    m_store.set(key, "second \u00e9\u2713");
    EXPECT_EQ(m_store.get(key), "second \u00e9\u2713");
    // There is one set per item found, so a size of 1 shows that the second write replaced the
    // first item instead of adding another.
    EXPECT_EQ(attribute_sets(key).size(), 1u);

    m_store.remove(key);
    EXPECT_EQ(m_store.get(key), std::nullopt);
}

TEST_F(KeyringStoreTest, EmptyValueIsStoredAndReadBackAsEmptyText) {
    const std::string key = unique_key("empty");
    m_store.set(key, "");
    // An absent item reads as nullopt, so the expected value is spelled out as an optional that
    // holds an empty text: the two must not be confused.
    EXPECT_EQ(m_store.get(key), std::optional<std::string>(""));
    m_store.remove(key);
}

TEST_F(KeyringStoreTest, EveryValidTextIsReadBackAsItWasStoredNulIncluded) {
    const std::string key = unique_key("any-text");
    // The lengths are passed explicitly because a string built from a bare literal would end at
    // the first NUL. The last text joins control characters with the ends of the multi-byte range:
    // C2 80 is U+0080 and F4 8F BF BF is U+10FFFF.
    for (const std::string& value : {std::string("a\0b", 3), std::string(1, '\0'),
                                     std::string("\x01\t\x7F\xC2\x80\xF4\x8F\xBF\xBF")}) {
        SCOPED_TRACE(::testing::PrintToString(value));
        // Each round overwrites the value of the round before, so a single removal after the loop
        // is enough.
        m_store.set(key, value);
        EXPECT_EQ(m_store.get(key), value);
    }
    m_store.remove(key);
}

TEST_F(KeyringStoreTest, ItemCarriesExactlyServiceAndAccountAttributes) {
    const std::string key = unique_key("attributes");
    m_store.set(key, "value");
    m_store.set(key, "again");
    // The outer list has one element, the item, and the inner one its two attribute names in
    // sorted order. Writing twice beforehand makes sure that replacing adds neither an item nor an
    // attribute.
    EXPECT_EQ(attribute_sets(key), (std::vector<std::vector<std::string>>{{"account", "service"}}));
    m_store.remove(key);
    EXPECT_TRUE(attribute_sets(key).empty());
}

TEST_F(KeyringStoreTest, SecretToolItemsAreSharedBothWays) {
    const std::string theirs = unique_key("from-secret-tool");
    // The command is joined from adjacent literals, which works only while CORVALE_APP_ID is a
    // macro for a string literal. The label plays no part in finding the item.
    run_with_input("secret-tool store --label=ANY service " CORVALE_APP_ID " account " + theirs,
                   "written by secret-tool");
    EXPECT_EQ(m_store.get(theirs), "written by secret-tool");
    // Overwrites an item that another program created; the lookup below must then see the new
    // text, and the removal must reach that item as well.
    m_store.set(theirs, "replaced by us");
    EXPECT_EQ(run("secret-tool lookup service " CORVALE_APP_ID " account " + theirs),
              "replaced by us");
    m_store.remove(theirs);
    EXPECT_EQ(m_store.get(theirs), std::nullopt);

    const std::string ours = unique_key("from-store");
    m_store.set(ours, "written by the store");
    EXPECT_EQ(run("secret-tool lookup service " CORVALE_APP_ID " account " + ours),
              "written by the store");
    run("secret-tool clear service " CORVALE_APP_ID " account " + ours);
    EXPECT_EQ(m_store.get(ours), std::nullopt);
}

TEST_F(KeyringStoreTest, OtherServiceNameSeesNoItem) {
    const std::string key = unique_key("service");
    m_store.set(key, "value");
    // The key is the same and just the service name differs, so both attributes have to take part
    // in reading and in removing. A removal by account alone would delete the first store's item.
    KeyringStore other("dev.corvale.other");
    EXPECT_EQ(other.get(key), std::nullopt);
    other.remove(key);
    EXPECT_EQ(m_store.get(key), "value");
    m_store.remove(key);
}

TEST_F(KeyringStoreTest, ValueThatIsNotUtf8FailsReading) {
    const std::string key = unique_key("binary");
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(CORVALE_APP_ID));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(key.c_str()));
    // The length is given because these are raw bytes, not text; FF and FE never occur in UTF-8.
    SecretValue* value = secret_value_new("\xff\xfe\x80", 3, "application/octet-stream");
    GError* error = nullptr;
    // Goes past KeyringStore to plant the value, with the same two attributes and no schema, so
    // that the store finds the item as one of its own.
    secret_password_storev_binary_sync(nullptr, attributes, SECRET_COLLECTION_DEFAULT, "binary",
                                       value, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    // The message is streamed only when the assertion fails, so error is not dereferenced while it
    // is null.
    ASSERT_EQ(error, nullptr) << error->message;

    EXPECT_EQ(chain_of([&] { m_store.get(key); }),
              (std::vector<std::string>{"reading secret from keyring",
                                        "the stored secret is not valid UTF-8"}));
    m_store.remove(key);
}

// The Secret Service connection is made once per process, so the unreachable case runs in a
// child process of its own that never saw a working session bus.
TEST(KeyringStoreDeathTest, UnreachableServiceFailsEveryOperationWithoutFallback) {
    // In this style the child starts the test binary afresh and runs just this test, instead of
    // continuing from a fork that would inherit a connection made by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvale-bus", 1);
            KeyringStore store(CORVALE_APP_ID);
            const std::string key = "unreachable";
            for (const auto& operation : std::vector<std::function<void()>>{
                     [&] { store.get(key); },
                     [&] { store.set(key, "v"); },
                     [&] { store.remove(key); },
                 }) {
                // Each operation adds one piece to the error output: its outer message and a
                // semicolon. An operation that succeeded would have an empty chain and print "no
                // two-level error;", and the anchored pattern would not match.
                std::vector<std::string> chain = chain_of(operation);
                std::cerr << (chain.size() == 2 ? chain[0] : "no two-level error") << ";";
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^reading secret from keyring;writing secret to keyring;deleting secret from keyring;$");
}

TEST(KeyringStoreEntryTest, EmptyKeyIsRefusedWithoutContext) {
    KeyringStore store(CORVALE_APP_ID);
    EXPECT_EQ(chain_of([&] { store.get(""); }),
              (std::vector<std::string>{"keyring entries need a non-empty service name and key"}));
    // Construction lies outside chain_of, so an empty service name has to be accepted here and
    // refused when the store is used.
    KeyringStore unnamed("");
    EXPECT_EQ(chain_of([&] { unnamed.set("key", "v"); }),
              (std::vector<std::string>{"keyring entries need a non-empty service name and key"}));
}

// Binds a Unix socket at the path, as a bus daemon would.
int bind_socket(const std::filesystem::path& path) {
    // The descriptor passes to the caller, who closes it. There is no listen call: the lookup
    // under test is about the socket file and its owner, not about a connection.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zero-filled because string::copy adds no terminator; with one byte held back from the copy,
    // the path always ends in a zero.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    return fd;
}

TEST(StandardSessionBus, RuntimeFolderOrRunUserSocketOwnedByTheUser) {
    corvale::testing::TempDir dir;
    const uid_t me = ::getuid();
    const std::filesystem::path runtime = dir.path() / "runtime";
    const std::filesystem::path run_user = dir.path() / "run-user";
    const std::filesystem::path mine = run_user / std::to_string(me);
    const std::filesystem::path empty = dir.path() / "empty";
    const std::filesystem::path with_file = dir.path() / "file";
    const std::filesystem::path odd = dir.path() / "a b,c";
    // Three of the folders get a socket named bus, with_file gets a regular file of that name, and
    // empty gets nothing.
    for (const auto& folder : {runtime, mine, empty, with_file, odd}) {
        std::filesystem::create_directories(folder);
    }
    std::ofstream(with_file / "bus") << "x";
    const int sockets[] = {bind_socket(runtime / "bus"), bind_socket(mine / "bus"),
                           bind_socket(odd / "bus")};

    // The sockets belong to the user running the test, so asking for uid me + 1 stands for a
    // socket owned by someone else.
    struct Case {
        std::string name;
        std::optional<std::string> runtime_dir;
        uid_t uid;
        std::optional<std::string> expected;
    };
    // A non-empty runtime folder is final: the folder without a socket gives nullopt even though
    // the run-user folder has one. Only an unset or empty value leads to the run-user folder. In
    // the last case "a b,c" becomes "a%20b%2Cc" while the slashes stay.
    const std::vector<Case> cases = {
        {"runtime folder", runtime.string(), me, "unix:path=" + (runtime / "bus").string()},
        {"both unset: run-user folder", std::nullopt, me, "unix:path=" + (mine / "bus").string()},
        {"runtime folder empty", "", me, "unix:path=" + (mine / "bus").string()},
        {"no socket in the runtime folder", empty.string(), me, std::nullopt},
        {"a file, not a socket", with_file.string(), me, std::nullopt},
        {"socket of another user", runtime.string(), me + 1, std::nullopt},
        {"no run-user folder of that user", std::nullopt, me + 1, std::nullopt},
        {"address characters escaped", odd.string(), me,
         "unix:path=" + dir.path().string() + "/a%20b%2Cc/bus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(standard_session_bus(c.runtime_dir, c.uid, run_user), c.expected);
    }
    for (const int fd : sockets) {
        ::close(fd);
    }
}

}  // namespace
}  // namespace corvale::platform
