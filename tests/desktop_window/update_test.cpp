// The real desktop program updating itself from the loopback update server: a package made by
// the publisher's script (scripts/make-update.sh) and signed with the key this build tree's test
// program trusts is installed, and the program relaunches into the new version; a program in a
// folder the install did not make says why it is not updated.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/corvale_env.h"
#include "support/update_packages.h"
#include "window_session.h"

namespace corvale::testing {
namespace {

namespace fs = std::filesystem;

// A build tree whose install puts the given programs and the application folder's marker into
// lib/corvale, as the project's install rules do, for scripts/make-update.sh to pack.
fs::path fake_build(const fs::path& folder, const std::string& desktop, const std::string& cli) {
    fs::create_directories(folder / "files");
    write_file(folder / "files" / "corvale-desktop", desktop);
    write_file(folder / "files" / "corvale", cli);
    write_file(folder / "files" / "corvale-app-folder", "Corvale's application folder\n");
    const std::string files = (folder / "files").string();
    write_file(folder / "cmake_install.cmake",
               "file(INSTALL DESTINATION \"${CMAKE_INSTALL_PREFIX}/lib/corvale\" TYPE PROGRAM "
               "FILES \"" +
                   files + "/corvale-desktop\" \"" + files +
                   "/corvale\")\n"
                   "file(INSTALL DESTINATION \"${CMAKE_INSTALL_PREFIX}/lib/corvale\" TYPE FILE "
                   "FILES \"" +
                   files + "/corvale-app-folder\")\n");
    return folder;
}

// A manifest offering 0.0.2 under the test key, whose package is never served.
void offer_unserved_update(CorvaleEnv& env) {
    const std::string package = make_package({
        {"corvale-desktop", PackageEntry::Kind::file, "#!/bin/sh\n", 0755},
        {"corvale", PackageEntry::Kind::file, "#!/bin/sh\n", 0755},
        {"corvale-app-folder", PackageEntry::Kind::file, "marker", 0644},
    });
    const MinisignKey key(CORVALE_UPDATE_TEST_KEY_DIR);
    env.server().on("GET", "/corvale/updates/latest.json",
                    Reply{200, R"({"version": "0.0.2", "platforms": {"linux-x86_64": {
                        "url": "https://downloads.example.test/p.tar.gz", "signature": ")" +
                                   base64(key.sign(package)) + R"("}}})"});
    env.server().on("GET", "/p.tar.gz", Reply{404, ""});
}

bool package_requested(CorvaleEnv& env) {
    for (const auto& request : env.server().requests()) {
        if (request.path == "/p.tar.gz") {
            return true;
        }
    }
    return false;
}

// An application folder in the parent as an older install leaves it: the keyed test program,
// the command-line program and a marker that records nothing.
fs::path installed_folder(const fs::path& parent) {
    const fs::path app = parent / "Corvale";
    fs::create_directory(app);
    fs::copy_file(CORVALE_UPDATE_TEST_DESKTOP, app / "corvale-desktop");
    fs::copy_file(CORVALE_BINARY, app / "corvale");
    write_file(app / "corvale-app-folder", "Corvale's application folder\n");
    return app;
}

// Waits for the silent check at start-up to offer 0.0.2 and presses the update button; false
// when no offer came.
bool update_once_offered(WindowSession& window) {
    if (!eventually(
            [&] { return window.text("#update-text") == "\"Version 0.0.2 is available.\""; })) {
        return false;
    }
    window.click("#update-buttons button:not(#check-update)");
    return true;
}

TEST(DesktopUpdate, InstallsAPublishedUpdateAndRelaunchesIntoTheNewVersion) {
    CorvaleEnv env;
    TempDir install;
    const fs::path app = installed_folder(install.path());
    const fs::path relaunched = install.path() / "relaunched.txt";

    // The new version's programs only tell their version, the desktop one into a file; the
    // publisher's script packs, signs and describes them.
    TempDir publish;
    const fs::path build =
        fake_build(publish.path() / "build",
                   "#!/bin/sh\necho \"corvale-desktop 0.0.2\" > \"$CORVALE_TEST_RELAUNCHED\"\n",
                   "#!/bin/sh\necho \"corvale 0.0.2\"\n");
    const MinisignKey key(CORVALE_UPDATE_TEST_KEY_DIR);
    const fs::path out = publish.path() / "out";
    ProcessOptions script;
    script.args = {"--build",    build.string(),
                   "--key",      key.secret_key_file().string(),
                   "--base-url", "https://downloads.example.test/releases/",
                   "--out",      out.string()};
    const ProcessResult made =
        run_process(std::string(CORVALE_SOURCE_DIR) + "/scripts/make-update.sh", script);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string package_name = "corvale-0.0.2-linux-x86_64.tar.gz";
    const std::string manifest = read_file(out / "latest.json");
    EXPECT_NE(
        manifest.find("\"url\": \"https://downloads.example.test/releases/" + package_name + "\""),
        std::string::npos)
        << manifest;
    env.server().on("GET", "/corvale/updates/latest.json", Reply{200, manifest});
    env.server().on("GET", "/releases/" + package_name,
                    Reply{200, read_file(out / package_name), "application/gzip"});

    ProcessOptions options = env.options({});
    options.env["CORVALE_DESKTOP_AUTOMATION"] = "1";
    options.env["CORVALE_TEST_RELAUNCHED"] = relaunched.string();
    WindowSession window(options, (app / "corvale-desktop").string());
    ASSERT_TRUE(update_once_offered(window)) << window.text("#update-text");

    EXPECT_TRUE(eventually([&] { return read_file(relaunched) == "corvale-desktop 0.0.2\n"; }))
        << window.text("#update-text");
    const ProcessResult cli = run_process((app / "corvale").string(), {});
    EXPECT_EQ(cli.out, "corvale 0.0.2\n");
    // The marker now records the update's version and all it put there.
    EXPECT_EQ(read_file(app / "corvale-app-folder"),
              "Corvale's application folder\n\nversion: 0.0.2\ncorvale\ncorvale-app-folder\n"
              "corvale-desktop\n");
    // Nothing of the old version or the staging folder is left beside the application folder.
    std::set<std::string> beside;
    for (const auto& item : fs::directory_iterator(install.path())) {
        beside.insert(item.path().filename().string());
    }
    EXPECT_EQ(beside, (std::set<std::string>{"Corvale", "relaunched.txt"}));
}

TEST(DesktopUpdate, AProgramOutsideAnInstalledFolderShowsWhyItIsNotUpdated) {
    CorvaleEnv env;
    TempDir bin;  // a folder shared with other programs, like ~/.local/bin
    fs::copy_file(CORVALE_UPDATE_TEST_DESKTOP, bin.path() / "corvale-desktop");
    fs::copy_file(CORVALE_BINARY, bin.path() / "corvale");
    write_file(bin.path() / "other-tool", "someone else's");
    offer_unserved_update(env);

    ProcessOptions options = env.options({});
    options.env["CORVALE_DESKTOP_AUTOMATION"] = "1";
    WindowSession window(options, (bin.path() / "corvale-desktop").string());
    ASSERT_TRUE(update_once_offered(window)) << window.text("#update-text");

    const std::string expected = "\"Update failed: will not replace " +
                                 fs::canonical(bin.path()).string() +
                                 ": it has no corvale-app-folder file, so Corvale's install did "
                                 "not make it and it may hold other files\"";
    EXPECT_TRUE(eventually([&] { return window.text("#update-text") == expected; }))
        << window.text("#update-text");
    EXPECT_EQ(read_file(bin.path() / "other-tool"), "someone else's");
    EXPECT_FALSE(fs::exists(bin.path() / "corvale-app-folder"));
}

TEST(DesktopUpdate, AKeyedBuildRunFromItsBuildTreeIsRefusedAndTheTreeIsUnchanged) {
    // The keyed test program, run where it was built: the folder it updates is the one it finds
    // for itself.
    CorvaleEnv env;
    const fs::path program = CORVALE_UPDATE_TEST_DESKTOP;
    const fs::path build_tree = fs::canonical(program.parent_path());
    const std::string tests_file = read_file(build_tree / "CTestTestfile.cmake");
    ASSERT_FALSE(tests_file.empty());
    const auto program_size = fs::file_size(program);
    offer_unserved_update(env);

    ProcessOptions options = env.options({});
    options.env["CORVALE_DESKTOP_AUTOMATION"] = "1";
    WindowSession window(options, program.string());
    ASSERT_TRUE(update_once_offered(window)) << window.text("#update-text");

    const std::string expected = "\"Update failed: will not replace " + build_tree.string() +
                                 ": it has no corvale-app-folder file, so Corvale's install did "
                                 "not make it and it may hold other files\"";
    EXPECT_TRUE(eventually([&] { return window.text("#update-text") == expected; }))
        << window.text("#update-text");
    EXPECT_FALSE(package_requested(env));
    EXPECT_EQ(read_file(build_tree / "CTestTestfile.cmake"), tests_file);
    EXPECT_EQ(fs::file_size(program), program_size);
    EXPECT_FALSE(fs::exists(build_tree / "corvale-app-folder"));
    // Nor is the work folder an update makes beside the folder it replaces.
    EXPECT_FALSE(
        fs::exists(build_tree.parent_path() / ("." + build_tree.filename().string() + ".update")));
}

TEST(DesktopUpdate, ASecondProgramsUpdateWhileAnotherIsUnderWaySaysSoAtOnce) {
    CorvaleEnv env;
    TempDir install;
    const fs::path app = installed_folder(install.path());
    offer_unserved_update(env);
    // The other program's update holds the lock on the folder beside which it works.
    const int other = ::open(install.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    const auto before = snapshot(install.path());

    ProcessOptions options = env.options({});
    options.env["CORVALE_DESKTOP_AUTOMATION"] = "1";
    WindowSession window(options, (app / "corvale-desktop").string());
    ASSERT_TRUE(update_once_offered(window)) << window.text("#update-text");

    // The refusal takes milliseconds; the bound leaves a busy machine room for the page's call
    // and the window's answers, and fails an update that waits for the other, even for a while.
    EXPECT_TRUE(eventually(
        [&] {
            return window.text("#update-text") ==
                   "\"Update failed: another Corvale is installing an update; try again when it "
                   "has finished\"";
        },
        std::chrono::seconds(5)))
        << window.text("#update-text");
    ::close(other);
    EXPECT_FALSE(package_requested(env));
    EXPECT_EQ(snapshot(install.path()), before);
}

}  // namespace
}  // namespace corvale::testing
