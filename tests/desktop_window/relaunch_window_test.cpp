// The real desktop program after an update whose new program cannot start: the window stays, says
// why in the update section, and offers the update button again.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/corvale_env.h"
#include "support/update_packages.h"
#include "window_session.h"

namespace corvale::testing {
namespace {

namespace fs = std::filesystem;

// A copy of `true` that the loader refuses: it needs a library no system has.
std::string unloadable_program() {
    std::string program = read_file("/usr/bin/true");
    for (std::size_t at = program.find("libc.so.6"); at != std::string::npos;
         at = program.find("libc.so.6", at)) {
        program.replace(at, 9, "libQ.so.6");
    }
    return program;
}

// The ids of the running processes whose program lies under the folder (also a removed one).
std::vector<pid_t> processes_under(const fs::path& folder) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code error;
        const fs::path program = fs::read_symlink(entry.path() / "exe", error);
        if (!error && program.string().starts_with(folder.string())) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// An update server offering 0.0.2 in a package with these programs, signed with the key the
// test build of the desktop program trusts.
void offer_update(CorvaleEnv& env, const std::vector<PackageEntry>& programs) {
    const MinisignKey key(CORVALE_UPDATE_TEST_KEY_DIR);
    std::vector<PackageEntry> entries = programs;
    entries.push_back({"corvale-app-folder", PackageEntry::Kind::file, "marker", 0644});
    const std::string package = make_package(entries);
    const std::string package_path = "/releases/corvale-0.0.2-linux-x86_64.tar.gz";
    env.server().on("GET", "/corvale/updates/latest.json",
                    Reply{200, R"({"version": "0.0.2", "platforms": {"linux-x86_64": {
                        "url": "https://downloads.example.test)" +
                                   package_path + R"(", "signature": ")" +
                                   base64(key.sign(package)) + R"("}}})"});
    env.server().on("GET", package_path, Reply{200, package, "application/gzip"});
}

const PackageEntry k_new_cli{"corvale", PackageEntry::Kind::file,
                             "#!/bin/sh\necho \"corvale 0.0.2\"\n", 0755};
const std::string k_update_button = "#update-buttons button:not(#check-update)";

// The installed application folder with the test build of both programs.
fs::path install_app(const TempDir& install) {
    const fs::path app = install.path() / "Corvale";
    fs::create_directory(app);
    fs::copy_file(CORVALE_UPDATE_TEST_DESKTOP, app / "corvale-desktop");
    fs::copy_file(CORVALE_BINARY, app / "corvale");
    // Only a folder that the install made is ever replaced.
    write_file(app / "corvale-app-folder", "Corvale's application folder\n");
    return app;
}

TEST(DesktopRelaunch, TheOldWindowClosesOnceTheNewProgramShowsItsWindow) {
    CorvaleEnv env;
    TempDir install;
    const fs::path app = install_app(install);
    const fs::path pid_file = install.path() / "new.pid";
    // The new version is the real program again, started through a script that says who it is.
    offer_update(env, {{"corvale-desktop", PackageEntry::Kind::file,
                        "#!/bin/sh\necho $$ > \"" + pid_file.string() + "\"\nexec " +
                            CORVALE_UPDATE_TEST_DESKTOP + "\n",
                        0755},
                       k_new_cli});
    ProcessOptions options = env.options({});
    options.env["CORVALE_DESKTOP_AUTOMATION"] = "1";
    WindowSession window(options, (app / "corvale-desktop").string());
    ASSERT_TRUE(eventually([&] {
        return window.text("#update-text") == "\"Version 0.0.2 is available.\"";
    })) << window.text("#update-text");
    const std::vector<pid_t> old_program = processes_under(install.path());
    ASSERT_EQ(old_program.size(), 1U);

    window.click(k_update_button);
    ASSERT_TRUE(eventually([&] { return !read_file(pid_file).empty(); }));
    const pid_t new_program = std::stoi(read_file(pid_file));
    // Well before the limit a silent new program gets, the old one is gone and the new one runs.
    EXPECT_TRUE(
        eventually([&] { return ::kill(old_program.front(), 0) != 0; }, std::chrono::seconds(40)))
        << window.text("#update-text");
    EXPECT_EQ(::kill(new_program, 0), 0) << "the new program runs";
    ::kill(new_program, SIGKILL);
    // Gone, or a zombie waiting for whoever took it over when its parent ended.
    EXPECT_TRUE(eventually([&] {
        const std::string stat = read_file("/proc/" + std::to_string(new_program) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    }));
    EXPECT_TRUE(eventually([&] { return processes_under(install.path()).empty(); }));
}

TEST(DesktopRelaunch, ANewProgramThatCannotStartLeavesTheWindowWithTheReason) {
    struct Case {
        std::string what;
        PackageEntry desktop;  // the new version's corvale-desktop
        std::string reason;    // after "Update failed: " and the program's path
    };
    const std::vector<Case> cases{
        {"not executable",
         {"corvale-desktop", PackageEntry::Kind::file, "#!/bin/sh\nexit 0\n", 0644},
         ": Permission denied (os error 13)"},
        {"interpreter missing",
         {"corvale-desktop", PackageEntry::Kind::file, "#!/nonexistent/sh\nexit 0\n", 0755},
         ": No such file or directory (os error 2)"},
        {"refused by the loader",
         {"corvale-desktop", PackageEntry::Kind::file, unloadable_program(), 0755},
         " stopped at start with exit status 127"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CorvaleEnv env;
        TempDir install;
        const fs::path app = install_app(install);
        offer_update(env, {c.desktop, k_new_cli});

        ProcessOptions options = env.options({});
        options.env["CORVALE_DESKTOP_AUTOMATION"] = "1";
        WindowSession window(options, (app / "corvale-desktop").string());
        ASSERT_TRUE(eventually([&] {
            return window.text("#update-text") == "\"Version 0.0.2 is available.\"";
        })) << window.text("#update-text");

        window.click(k_update_button);
        const std::string failed = json::write_compact(json::Value(
            "Update failed: " + (c.reason.starts_with(":") ? "cannot start " : std::string()) +
            (app / "corvale-desktop").string() + c.reason));
        EXPECT_TRUE(eventually([&] { return window.text("#update-text") == failed; }))
            << window.text("#update-text");
        // The same window goes on answering, and the button can be pressed again.
        EXPECT_EQ(window.script("return document.querySelector(" +
                                json::write_compact(json::Value(k_update_button)) + ").disabled;"),
                  json::Value(false));
        EXPECT_EQ(window.url(), "corvale://app/index.html");
    }
}

}  // namespace
}  // namespace corvale::testing
