// Whether an update reaches the disk in an order that survives a power loss: this executable
// puts its own fsync and renameat2 in front of the C library's, records what they are called on,
// and passes every call on (each between the calls other tests may set, disk_seams.h).
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "support/update_packages.h"
#include "update/disk_seams.h"
#include "update/install.h"
#include "update/signed_updater.h"

namespace {

namespace fs = std::filesystem;

// Stands in for four C library calls and uses them to watch or stop an update. In the first test,
// fsync and renameat2 append Events to one shared list while recording is on, and the test finds
// the swap in it and looks at the flushes on either side. In the second, a forked child sets one
// hook that spoils the install and another that ends the process in the middle of a removal, and
// the parent then checks that the leftovers can be cleared and the update installed.
struct Event {
    std::string call;  // "fsync" or "renameat2"
    std::string path;  // the synced file or folder, or the rename's first path
};

std::mutex g_events_mutex;
bool g_recording = false;
std::vector<Event> g_events;

// Calls made while recording is off are dropped, so the list holds only what happens between the
// test's two locked blocks.
void record(std::string call, std::string path) {
    const std::lock_guard lock(g_events_mutex);
    if (g_recording) {
        g_events.push_back({std::move(call), std::move(path)});
    }
}

// Held while a hook runs, so a hook must not call fsync, renameat2 or a setter itself: a thread
// cannot lock a std::mutex it already holds.
std::mutex g_seams_mutex;
std::function<void(unsigned)> g_before_rename;
std::function<void(unsigned)> g_after_rename;
std::function<void(const std::string&)> g_before_fsync;

// The kernel gives the path with links resolved. If the link cannot be read the result is an empty
// string, not an exception, which must not escape into the C callers.
std::string path_of(int fd) {
    std::error_code error;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

// Called with the path of every file or folder about to be removed; set only in a child process.
std::function<void(const std::string&)> g_before_remove;

}  // namespace

// RTLD_NEXT finds the definition that follows this executable's own in the search order; calling
// remove by name here would only call this function again.
extern "C" int remove(const char* path) noexcept {
    static const auto real = reinterpret_cast<int (*)(const char*)>(::dlsym(RTLD_NEXT, "remove"));
    if (g_before_remove) {
        g_before_remove(path);
    }
    return real(path);
}

extern "C" int unlinkat(int folder, const char* path, int flags) noexcept {
    static const auto real =
        reinterpret_cast<int (*)(int, const char*, int)>(::dlsym(RTLD_NEXT, "unlinkat"));
    if (g_before_remove) {
        // A relative path counts from the folder's descriptor, so "corvale" in a descriptor open
        // on /x/Corvale is reported as /x/Corvale/corvale, a full path that a hook can compare.
        g_before_remove(folder == AT_FDCWD || path[0] == '/' ? std::string(path)
                                                             : path_of(folder) + "/" + path);
    }
    return real(folder, path, flags);
}

extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    const std::string path = path_of(fd);
    record("fsync", path);
    {
        const std::lock_guard lock(g_seams_mutex);
        if (g_before_fsync) {
            g_before_fsync(path);
        }
    }
    return real(fd);
}

extern "C" int renameat2(int old_folder, const char* old_path, int new_folder, const char* new_path,
                         unsigned flags) noexcept {
    static const auto real =
        reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned)>(
            ::dlsym(RTLD_NEXT, "renameat2"));
    // The path is recorded as the caller gave it, not resolved against old_folder, so the test's
    // search for the staged folder relies on a full path being passed.
    record("renameat2", old_path);
    {
        const std::lock_guard lock(g_seams_mutex);
        if (g_before_rename) {
            g_before_rename(flags);
        }
    }
    const int renamed = real(old_folder, old_path, new_folder, new_path, flags);
    if (renamed == 0) {
        // The hook may make calls that change errno; the caller gets back the value the rename
        // left. After a failed rename no hook runs and errno stays as it is.
        const int kept_errno = errno;
        const std::lock_guard lock(g_seams_mutex);
        if (g_after_rename) {
            g_after_rename(flags);
        }
        errno = kept_errno;
    }
    return renamed;
}

// Waits for a hook that is running, so once a setter returns the earlier hook is no longer in use.
void corvale::update::set_before_renameat2(std::function<void(unsigned flags)> call) {
    const std::lock_guard lock(g_seams_mutex);
    g_before_rename = std::move(call);
}

void corvale::update::set_before_fsync(std::function<void(const std::string& path)> call) {
    const std::lock_guard lock(g_seams_mutex);
    g_before_fsync = std::move(call);
}

void corvale::update::set_after_renameat2(std::function<void(unsigned flags)> call) {
    const std::lock_guard lock(g_seams_mutex);
    g_after_rename = std::move(call);
}

namespace corvale::update {
namespace {

using testing::PackageEntry;
using Kind = testing::PackageEntry::Kind;

TEST(UpdateDurability, FlushesEveryNewFileAndFolderBeforeTheSwapAndTheParentAfterIt) {
    testing::FakeServer server;
    const testing::EndpointBaseOverride endpoint(server.base_url());
    const testing::TempDir root;
    // Recorded paths have their links resolved, so the expected ones must too, or comparing them
    // as text would fail under a linked temporary folder.
    const fs::path parent = fs::canonical(root.path());
    const fs::path app = parent / "Corvale";
    fs::create_directory(app);
    testing::write_file(app / "corvale-desktop", "old");
    testing::write_file(app / "corvale", "old");
    testing::write_file(app / "corvale-app-folder", "marker");
    // No entry lists lib, share or share/doc: folders that are made only because a file's path
    // needs them must be flushed as well.
    const std::string package = testing::make_package({
        {"corvale-desktop", Kind::file, "new desktop", 0755},
        {"corvale", Kind::file, "new cli", 0755},
        {"corvale-app-folder", Kind::file, "marker", 0644},
        {"lib/libmail.so.1", Kind::file, "library", 0644},
        {"lib/libmail.so", Kind::symlink, "libmail.so.1"},
        {"share/doc/readme", Kind::file, "hello", 0644},
    });
    const testing::MinisignKey key;
    server.on("GET", "/corvale/updates/latest.json",
              testing::Reply{200, R"({"version": "0.0.2", "platforms": {"linux-x86_64": {
                  "url": "https://downloads.example.test/p.tar.gz", "signature": ")" +
                                      testing::base64(key.sign(package)) + R"("}}})"});
    server.on("GET", "/p.tar.gz", testing::Reply{200, package, "application/gzip"});
    const auto updater = make_signed_updater({
        .manifest_url = "https://updates.example.test/corvale/updates/latest.json",
        .public_key = key.public_key_setting(),
        .running_version = "0.0.1",
        .platform = "linux-x86_64",
        .app_folder = app,
    });
    const auto update = updater->check();
    ASSERT_TRUE(update);

    {
        // Starts after check(), so that only the download and the install are recorded.
        const std::lock_guard lock(g_events_mutex);
        g_events.clear();
        g_recording = true;
    }
    updater->download_and_install(*update);
    std::vector<Event> events;
    {
        const std::lock_guard lock(g_events_mutex);
        g_recording = false;
        events = g_events;
    }

    ASSERT_EQ(testing::read_file(app / "share/doc/readme"), "hello");
    const fs::path staged = parent / ".Corvale.update" / "Corvale";
    // The list's size stands for "not found", which the assertion after the loop catches.
    std::size_t swap = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].call == "renameat2" && events[i].path == staged.string()) {
            swap = i;
        }
    }
    ASSERT_LT(swap, events.size()) << "no swap of the staged folder";
    std::set<std::string> flushed_before;
    for (std::size_t i = 0; i < swap; ++i) {
        if (events[i].call == "fsync") {
            // Makes paths relative to the staged folder: the folder itself becomes ".", and its
            // lib/libmail.so.1 becomes "lib/libmail.so.1". Paths outside it start with ".." and
            // match nothing expected.
            flushed_before.insert(fs::path(events[i].path).lexically_relative(staged).string());
        }
    }
    // Every file and folder of the new version, links aside (they have no data of their own).
    const std::set<std::string> expected = {
        ".",
        "corvale-desktop",
        "corvale",
        "corvale-app-folder",
        "lib",
        "lib/libmail.so.1",
        "share",
        "share/doc",
        "share/doc/readme",
    };
    for (const std::string& path : expected) {
        EXPECT_TRUE(flushed_before.contains(path)) << path << " was not flushed before the swap";
    }
    bool parent_flushed_after = false;
    // Counts only flushes after the swap: a rename changes folder entries, and an earlier flush
    // would not put that change on disk.
    for (std::size_t i = swap + 1; i < events.size(); ++i) {
        parent_flushed_after |= events[i].call == "fsync" && events[i].path == parent.string();
    }
    EXPECT_TRUE(parent_flushed_after) << "the folder holding the swapped folders was not flushed";
}

TEST(UpdateDurability, AnUpdateKilledAsItRemovesTheVersionItUnpackedLeavesWhatTheNextClears) {
    const testing::TempDir root;
    const fs::path parent = fs::canonical(root.path());
    const fs::path app = parent / "Corvale";
    fs::create_directory(app);
    testing::write_file(app / "corvale-desktop", "old");
    testing::write_file(app / "corvale", "old");
    testing::write_file(app / "corvale-app-folder", "marker");
    // Many entries beside the marker, so that it is not the last one a folder's listing gives.
    std::vector<PackageEntry> entries = {
        {"corvale-desktop", Kind::file, "new desktop", 0755},
        {"corvale", Kind::file, "new cli", 0755},
        {"corvale-app-folder", Kind::file, "marker", 0644},
        {"lib/libmail.so.1", Kind::file, "library", 0644},
    };
    for (int i = 0; i < 30; ++i) {
        entries.push_back({"part-" + std::to_string(i), Kind::file, "part", 0644});
    }
    const std::string package = testing::make_package(entries);
    const fs::path marker = parent / ".Corvale.update" / "Corvale" / "corvale-app-folder";

    // The update unpacks and records the new version and drops the package; a file the user
    // writes into the folder then stops it before the swap, and it is killed at the first
    // removal after the new version's marker is gone.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit, so it neither runs the remaining tests nor destroys its
    // copy of root, which would delete the folder the parent goes on to inspect. Status 9 means
    // the removal hook stopped it, 0 that the install ended without that.
    if (child == 0) {
        // The flag lives in the stored lambda and lasts from call to call, so the file is written
        // at the first fsync only.
        set_before_fsync([&, written = false](const std::string&) mutable {
            if (!written) {
                written = true;
                testing::write_file(app / "notes.txt", "mine");
            }
        });
        g_before_remove = [&, marker_gone = false](const std::string& path) mutable {
            if (marker_gone) {
                ::_exit(9);
            }
            // The hook runs before the real removal, so the marker's own call is let through and
            // the next one exits, leaving the entry it was about to remove in place.
            marker_gone = path == marker.string();
        };
        {
            // The inner block destroys Staging before _exit, which would skip its destructor, so
            // that too runs with the hook set.
            Staging staging(app);
            testing::write_file(staging.package_file(), package);
            (void)testing::error_of([&] { staging.install("0.0.2"); });
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status has a meaning only if the child exited by itself; one ended by a signal
    // fails here.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 9) << "the update was not stopped after removing the marker";
    ASSERT_EQ(testing::read_file(app / "notes.txt"), "mine");
    // Left in place, the file would stop the next install as it stopped the child's.
    fs::remove(app / "notes.txt");

    remove_leftover_staging(app);
    EXPECT_FALSE(fs::exists(parent / ".Corvale.update"));
    EXPECT_EQ(testing::error_of([&] {
                  Staging staging(app);
                  testing::write_file(staging.package_file(), package);
                  staging.install("0.0.2");
              }),
              "no error");
    EXPECT_EQ(testing::read_file(app / "corvale-desktop"), "new desktop");
}

}  // namespace
}  // namespace corvale::update
