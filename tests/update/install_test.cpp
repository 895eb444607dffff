// The install step of an update, from a verified package on disk to the swap: what it refuses
// (a package past the ceilings, a marker that is a link), and what a failing disk does to it.
#include "update/install.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/error_of.h"
#include "support/temp_dir.h"
#include "support/update_packages.h"

namespace {

namespace fs = std::filesystem;

// Writes to one file fail, as on a disk that fills up, once a number of bytes went through;
// every other write passes on.
struct WriteFailure {
    std::mutex mutex;
    std::atomic<bool> armed = false;
    std::string file;  // the file's full path, as /proc/self/fd gives it
    std::size_t allowed = 0;
    int error = 0;
};
WriteFailure g_write_failure;

// The paths of the files made while armed: every open that may create one.
struct Creations {
    std::mutex mutex;
    std::atomic<bool> armed = false;
    std::vector<std::string> paths;
};
Creations g_creations;

void note_creation(int folder, const char* path, int flags) {
    if (!g_creations.armed || (flags & O_CREAT) == 0) {
        return;
    }
    std::string full = path;
    if (folder != AT_FDCWD && !full.starts_with('/')) {
        std::error_code unknown;
        full =
            (fs::read_symlink("/proc/self/fd/" + std::to_string(folder), unknown) / path).string();
    }
    const std::lock_guard lock(g_creations.mutex);
    g_creations.paths.push_back(std::move(full));
}

}  // namespace

// The disk writer makes files with open or openat; both are watched and passed on with the mode
// that follows the flags of a call that may create a file.
extern "C" int open(const char* path, int flags, ...) {
    static const auto real =
        reinterpret_cast<int (*)(const char*, int, ...)>(::dlsym(RTLD_NEXT, "open"));
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    note_creation(AT_FDCWD, path, flags);
    return real(path, flags, mode);
}

extern "C" int openat(int folder, const char* path, int flags, ...) {
    static const auto real =
        reinterpret_cast<int (*)(int, const char*, int, ...)>(::dlsym(RTLD_NEXT, "openat"));
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    note_creation(folder, path, flags);
    return real(folder, path, flags, mode);
}

extern "C" ssize_t write(int fd, const void* bytes, size_t count) {
    static const auto real =
        reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(::dlsym(RTLD_NEXT, "write"));
    if (g_write_failure.armed) {
        std::error_code unknown;
        const fs::path file = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), unknown);
        const std::lock_guard lock(g_write_failure.mutex);
        if (file == g_write_failure.file) {
            if (g_write_failure.allowed == 0) {
                errno = g_write_failure.error;
                return -1;
            }
            // A write that meets the end of the room is cut short, as the kernel does.
            count = std::min(count, g_write_failure.allowed);
            g_write_failure.allowed -= count;
        }
    }
    return real(fd, bytes, count);
}

namespace corvale::update {
namespace {

using testing::error_of;
using testing::PackageEntry;
using Kind = testing::PackageEntry::Kind;
using testing::read_file;
using testing::write_file;

// The two programs and the marker at the package's top, of 400, 300 and 300 bytes.
std::vector<PackageEntry> programs() {
    return {{"corvale-desktop", Kind::file, std::string(400, 'd'), 0755},
            {"corvale", Kind::file, std::string(300, 'c'), 0755},
            {"corvale-app-folder", Kind::file, std::string(300, 'm'), 0644}};
}

std::vector<PackageEntry> programs_and(const std::vector<PackageEntry>& extra) {
    std::vector<PackageEntry> entries = programs();
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

// A package of programs() followed by a sparse file of `size` bytes whose only data is one byte,
// its last or its first: a tiny package that unpacks to a file of any size, as long as its data
// reaches or as its header says.
enum class Hole { leading, trailing };
std::string package_with_sparse_file(const std::string& name, std::int64_t size, Hole hole) {
    PackageEntry sparse{name, Kind::file, "x", 0755};
    sparse.sparse = PackageEntry::Sparse{size, hole == Hole::leading ? size - 1 : 0};
    return testing::make_package(programs_and({sparse}));
}

class InstallTest : public ::testing::Test {
  protected:
    void SetUp() override { make_installed(); }

    // The installed version: two programs and the marker, as the install leaves them.
    void make_installed() const {
        fs::remove_all(app);
        fs::create_directory(app);
        write_file(app / "corvale-desktop", "old desktop");
        write_file(app / "corvale", "old cli");
        write_file(app / "corvale-app-folder", "Corvale's application folder\n");
        fs::permissions(app / "corvale-desktop", fs::perms(0755));
    }

    // Installs the package as an update does once its signature is verified; the error, or
    // "no error".
    std::string install(const std::string& package, const UnpackLimits& limits = {}) const {
        return error_of([&] {
            Staging staging(app);
            write_file(staging.package_file(), package);
            staging.install("0.0.2", limits);
        });
    }

    testing::TempDir root;
    fs::path app = root.path() / "Corvale";
};

// A tmpfs of the size at the folder, in a mount namespace of the calling thread's own, so that no
// other process sees it and it goes with the test's process even if the test does not get to
// unmount it.
class SmallFileSystem {
  public:
    SmallFileSystem(const fs::path& at, std::size_t bytes) : m_at(at) {
        fs::create_directory(at);
        if (::unshare(CLONE_NEWNS) != 0) {
            m_unavailable = "cannot make a mount namespace: " + std::string(std::strerror(errno));
            return;
        }
        // Mounts made here must not spread back to the namespace this one was copied from.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            m_unavailable = "cannot make mounts private: " + std::string(std::strerror(errno));
            return;
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            m_unavailable = "cannot mount a tmpfs: " + std::string(std::strerror(errno));
            return;
        }
        m_mounted = true;
    }
    ~SmallFileSystem() {
        if (m_mounted) {
            ::umount2(m_at.c_str(), MNT_DETACH);
        }
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    // Why no file system could be mounted; empty when one is.
    const std::string& unavailable() const { return m_unavailable; }

  private:
    fs::path m_at;
    bool m_mounted = false;
    std::string m_unavailable;
};

TEST(UpdateOnAFullDisk, AFullDiskFailsTheUpdateBeforeTheSwapAndChangesNothing) {
    const testing::TempDir root;
    const fs::path disk = root.path() / "disk";
    const SmallFileSystem small(disk, std::size_t{1} << 20);
    if (!small.unavailable().empty()) {
        GTEST_SKIP() << "no small file system to fill (" << small.unavailable()
                     << "); InstallTest.AWriteThatFailsFailsTheUpdateBeforeTheSwapAndChangesNothing"
                        " injects the failed write instead";
    }
    const fs::path app = disk / "Corvale";
    fs::create_directory(app);
    write_file(app / "corvale-desktop", "old desktop");
    write_file(app / "corvale", "old cli");
    write_file(app / "corvale-app-folder", "marker");
    // Twice the file system's room, yet a few kilobytes packed.
    const std::string package = testing::make_package({
        {"corvale-desktop", Kind::file, std::string(std::size_t{2} << 20, 'd'), 0755},
        {"corvale", Kind::file, "new cli", 0755},
        {"corvale-app-folder", Kind::file, "marker", 0644},
    });
    const auto before = testing::snapshot(disk);

    EXPECT_EQ(error_of([&] {
                  Staging staging(app);
                  write_file(staging.package_file(), package);
                  staging.install("0.0.2");
              }),
              "cannot unpack corvale-desktop: Write failed: No space left on device");

    EXPECT_EQ(testing::snapshot(disk), before);
}

TEST_F(InstallTest, AWriteThatFailsFailsTheUpdateBeforeTheSwapAndChangesNothing) {
    const std::string package = testing::make_package(programs_and({
        {"lib/libmail.so.1", Kind::file, std::string(std::size_t{300} << 10, 'l'), 0644},
        {"share/readme", Kind::file, "hello", 0644},
    }));
    struct Case {
        std::string file;     // the file whose writes fail
        std::size_t allowed;  // bytes written before they do
        int error;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"corvale-desktop", 0, ENOSPC,
         "cannot unpack corvale-desktop: Write failed: No space left on device"},
        {"lib/libmail.so.1", 100'000, ENOSPC,
         "cannot unpack lib/libmail.so.1: Write failed: No space left on device"},
        {"lib/libmail.so.1", 0, EDQUOT,
         "cannot unpack lib/libmail.so.1: Write failed: Disk quota exceeded"},
        {"share/readme", 2, EIO, "cannot unpack share/readme: Write failed: Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " after " + std::to_string(c.allowed));
        const auto before = testing::snapshot(root.path());
        {
            const std::lock_guard lock(g_write_failure.mutex);
            g_write_failure.file =
                fs::canonical(root.path()) / ".Corvale.update" / "Corvale" / c.file;
            g_write_failure.allowed = c.allowed;
            g_write_failure.error = c.error;
        }
        g_write_failure.armed = true;
        const std::string error = install(package);
        g_write_failure.armed = false;

        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(testing::snapshot(root.path()), before);
    }
    // The same package, with room enough, installs.
    EXPECT_EQ(install(package), "no error");
    EXPECT_EQ(read_file(app / "lib" / "libmail.so.1"), std::string(std::size_t{300} << 10, 'l'));
}

TEST_F(InstallTest, APackageBeyondTheUnpackedCeilingsIsRefusedBeforeTheSwapAndChangesNothing) {
    // The files of programs() hold 1,000 bytes in 3 entries.
    struct Case {
        std::string name;
        std::string package;
        UnpackLimits limits;
        std::string expected;
    };
    const std::string too_large =
        "update package unpacks to more than the 1000 bytes an update may take";
    const std::string too_many =
        "update package holds more than the 5 files, folders and links an update may take";
    const std::vector<Case> cases = {
        {"files at the size", testing::make_package(programs()), {1000, 5}, "no error"},
        {"files a byte past the size",
         testing::make_package(programs_and({{"lib/extra", Kind::file, "x"}})),
         {1000, 5},
         too_large},
        // 1,001 bytes of data, but 1,100 bytes of files.
        {"a sparse file's leading hole",
         package_with_sparse_file("lib/holes", 100, Hole::leading),
         {1050, 5},
         "update package unpacks to more than the 1050 bytes an update may take"},
        {"a sparse file's trailing hole",
         package_with_sparse_file("lib/holes", 100, Hole::trailing),
         {1050, 5},
         "update package unpacks to more than the 1050 bytes an update may take"},
        {"a hard link adds no bytes, and is an entry at the count",
         testing::make_package(programs_and({{"same", Kind::hardlink, "corvale"}})),
         {1000, 4},
         "no error"},
        {"a hard link is an entry past the count",
         testing::make_package(programs_and({{"same", Kind::hardlink, "corvale"}})),
         {1000, 3},
         "update package holds more than the 3 files, folders and links an update may take"},
        {"files, folders and links at the count",
         testing::make_package(programs_and(
             {{"lib", Kind::folder, "", 0755}, {"lib/link", Kind::symlink, "../corvale"}})),
         {1000, 5},
         "no error"},
        {"the package's own top is not counted",
         testing::make_package(
             {{"./", Kind::folder, "", 0755}, programs()[0], programs()[1], programs()[2]}),
         {1000, 3},
         "no error"},
        {"one entry past the count",
         testing::make_package(programs_and({{"lib", Kind::folder, "", 0755},
                                             {"lib/a", Kind::file, ""},
                                             {"lib/b", Kind::file, ""}})),
         {1000, 5},
         too_many},
        {"folders a path makes without listing them",
         testing::make_package(programs_and({{"a/b/c", Kind::file, ""}})),
         {1000, 5},
         too_many},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_installed();
        const auto before = testing::snapshot(root.path());

        EXPECT_EQ(install(c.package, c.limits), c.expected);

        if (c.expected != "no error") {
            EXPECT_EQ(testing::snapshot(root.path()), before);
        } else {
            EXPECT_EQ(read_file(app / "corvale"), std::string(300, 'c'));
        }
    }
}

TEST_F(InstallTest, ASparseFileBeyondTheBuiltInCeilingIsRefusedBeforeItIsMade) {
    // The files the install makes, with a sparse file "huge" of the size.
    const auto files_made = [&](std::int64_t size, const std::string& expected) {
        const std::string package = package_with_sparse_file("huge", size, Hole::trailing);
        {
            const std::lock_guard lock(g_creations.mutex);
            g_creations.paths.clear();
        }
        g_creations.armed = true;
        EXPECT_EQ(install(package), expected);
        g_creations.armed = false;
        std::vector<std::string> made;
        const std::lock_guard lock(g_creations.mutex);
        for (const std::string& path : g_creations.paths) {
            made.push_back(fs::path(path).filename().string());
        }
        return made;
    };
    // Below the ceiling the file is made, which shows that its making is seen.
    const std::vector<std::string> below = files_made(1 << 20, "no error");
    EXPECT_EQ(std::ranges::count(below, "huge"), 1);
    make_installed();
    const auto before = testing::snapshot(root.path());

    // 4 GiB and a byte, in a package of a few kilobytes: not one byte of it may reach the disk.
    const std::vector<std::string> beyond =
        files_made(static_cast<std::int64_t>(k_max_unpacked_size) + 1,
                   "update package unpacks to more than the 4294967296 bytes an update may take");

    EXPECT_EQ(std::ranges::count(beyond, "huge"), 0);
    EXPECT_EQ(std::ranges::count(beyond, "corvale-desktop"), 1);
    EXPECT_EQ(testing::snapshot(root.path()), before);
}

TEST_F(InstallTest, APackageWhoseMarkerOrProgramIsALinkIsRefusedBeforeTheSwap) {
    const auto with_link = [](const std::string& link, const std::string& target,
                              const std::string& file) {
        std::vector<PackageEntry> entries;
        for (const PackageEntry& entry : programs()) {
            if (entry.path == link) {
                entries.push_back({file, Kind::file, entry.content, entry.mode});
                entries.push_back({link, Kind::symlink, target});
            } else {
                entries.push_back(entry);
            }
        }
        return testing::make_package(entries);
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {with_link("corvale-app-folder", "corvale", "unused"),
         "update package's corvale-app-folder at its top is a link, not a file"},
        {with_link("corvale-app-folder", "share/marker", "share/marker"),
         "update package's corvale-app-folder at its top is a link, not a file"},
        {with_link("corvale-desktop", "bin/corvale-desktop", "bin/corvale-desktop"),
         "update package's corvale-desktop at its top is a link, not a file"},
        {with_link("corvale", "bin/corvale", "bin/corvale"),
         "update package's corvale at its top is a link, not a file"},
    };
    for (const auto& [package, expected] : cases) {
        SCOPED_TRACE(expected);
        const auto before = testing::snapshot(root.path());

        EXPECT_EQ(install(package), expected);

        EXPECT_EQ(testing::snapshot(root.path()), before);
    }
    // What an update installs, the next one accepts.
    EXPECT_EQ(install(testing::make_package(programs())), "no error");
    EXPECT_EQ(install(testing::make_package(programs())), "no error");
}

}  // namespace
}  // namespace corvale::update
