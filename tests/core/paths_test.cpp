/*
 * Points HOME at a temporary folder and checks the folder .corvale below it: that asking for a
 * path creates it, which access mode it gets, and what happens when HOME cannot be used.
 * Environment, umask and working directory belong to the whole process, so a test that changes one
 * puts it back.
 */
#include "core/paths.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvale::core {
namespace {

namespace fs = std::filesystem;

// A call that does not throw gives "no error", so a missing failure shows up as a text mismatch.
std::string error_of(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(PathsTest, DefaultPathsLieInTheDataFolderWhichEveryCallCreates) {
    testing::TempDir temp;
    testing::ScopedEnv env;
    env.set("HOME", (temp.path() / "nested" / "home").string());
    const fs::path data = temp.path() / "nested" / "home" / ".corvale";

    EXPECT_EQ(default_db_path(), data / "corvale.sqlite");
    EXPECT_TRUE(fs::is_directory(data));
    // Removes the still empty folder so that the next call has to create it again.
    fs::remove(data);
    EXPECT_EQ(default_socket_path(), data / "control.sock");
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_EQ(data_dir(), data);
}

std::filesystem::perms mode_of(const fs::path& path) {
    return fs::status(path).permissions();
}

// The folder holds the store with every address and alias: under the usual umask of 022 it would
// be open to every user of the machine.
TEST(PathsTest, DataFolderIsTheOwnersAloneAndAnOpenOneIsNarrowed) {
    testing::TempDir temp;
    testing::ScopedEnv env;
    // Under mask 022 a new folder would normally get 0755, so the 0700 expected below cannot come
    // from the mask.
    const mode_t old_mask = ::umask(022);
    env.set("HOME", (temp.path() / "home").string());
    const fs::path data = temp.path() / "home" / ".corvale";

    EXPECT_EQ(data_dir(), data);
    EXPECT_EQ(mode_of(data), fs::perms::owner_all);
    EXPECT_EQ(mode_of(temp.path() / "home"), fs::perms(0755));  // parents keep the usual mode

    for (const fs::perms open : {fs::perms(0755), fs::perms(0777), fs::perms(0750)}) {
        SCOPED_TRACE(static_cast<int>(open));
        fs::permissions(data, open);
        default_db_path();
        EXPECT_EQ(mode_of(data), fs::perms::owner_all);
    }
    // A folder its owner narrowed further is left alone.
    fs::permissions(data, fs::perms(0500));
    // 0500 gives group and others nothing, so there is nothing to narrow, and the owner's missing
    // write bit is not added back.
    data_dir();
    EXPECT_EQ(mode_of(data), fs::perms(0500));
    ::umask(old_mask);
}

TEST(PathsTest, UnusableHomeFailsEveryPathAndCreatesNothing) {
    testing::TempDir temp;
    testing::ScopedEnv env;
    for (const std::optional<std::string>& home :
         {std::optional<std::string>(), std::optional<std::string>("/tmp/\xff-not-utf8")}) {
        SCOPED_TRACE(home ? "invalid UTF-8" : "unset");
        env.set("HOME", home);
        EXPECT_EQ(error_of([] { data_dir(); }), "HOME is not set");
        EXPECT_EQ(error_of([] { default_db_path(); }), "HOME is not set");
        EXPECT_EQ(error_of([] { default_socket_path(); }), "HOME is not set");
    }
    EXPECT_FALSE(fs::exists("/tmp/\xff-not-utf8"));
}

TEST(PathsTest, FolderThatCannotBeCreatedGivesTheSystemText) {
    testing::TempDir temp;
    testing::ScopedEnv env;
    // HOME names a plain file here, so creating a folder below it fails with ENOTDIR.
    std::ofstream(temp.path() / "file") << "x";
    env.set("HOME", (temp.path() / "file").string());
    EXPECT_EQ(error_of([] { data_dir(); }), "Not a directory");
}

TEST(PathsTest, EmptyHomeIsTheWorkingDirectory) {
    testing::TempDir temp;
    testing::ScopedEnv env;
    env.set("HOME", "");
    const fs::path previous = fs::current_path();
    // An empty HOME gives a relative path, so the test moves into the temporary folder first to
    // keep .corvale from landing where the tests run.
    fs::current_path(temp.path());
    EXPECT_EQ(data_dir(), fs::path(".corvale"));
    EXPECT_TRUE(fs::is_directory(temp.path() / ".corvale"));
    fs::current_path(previous);
}

}  // namespace
}  // namespace corvale::core
