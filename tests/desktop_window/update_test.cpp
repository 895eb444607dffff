// The real desktop program updating itself from the loopback update server: a package signed
// with the key this build tree's test program trusts is installed, and the program relaunches
// into the new version.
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

TEST(DesktopUpdate, InstallsASignedUpdateAndRelaunchesIntoTheNewVersion) {
    CorvaleEnv env;
    TempDir install;
    const fs::path app = install.path() / "Corvale";
    fs::create_directory(app);
    fs::copy_file(CORVALE_UPDATE_TEST_DESKTOP, app / "corvale-desktop");
    fs::copy_file(CORVALE_BINARY, app / "corvale");
    const fs::path relaunched = install.path() / "relaunched.txt";

    // The new version's programs only tell their version, the desktop one into a file.
    const std::string package = make_package({
        {"corvale-desktop", PackageEntry::Kind::file,
         "#!/bin/sh\necho \"corvale-desktop 0.0.2\" > \"$CORVALE_TEST_RELAUNCHED\"\n", 0755},
        {"corvale", PackageEntry::Kind::file, "#!/bin/sh\necho \"corvale 0.0.2\"\n", 0755},
    });
    const MinisignKey key(CORVALE_UPDATE_TEST_KEY_DIR);
    const std::string package_path = "/releases/corvale-0.0.2-linux-x86_64.tar.gz";
    env.server().on("GET", "/corvale/updates/latest.json",
                    Reply{200, R"({"version": "0.0.2", "platforms": {"linux-x86_64": {
                        "url": "https://downloads.example.test)" +
                                   package_path + R"(", "signature": ")" +
                                   base64(key.sign(package)) + R"("}}})"});
    env.server().on("GET", package_path, Reply{200, package, "application/gzip"});

    ProcessOptions options = env.options({});
    options.env["CORVALE_DESKTOP_AUTOMATION"] = "1";
    options.env["CORVALE_TEST_RELAUNCHED"] = relaunched.string();
    WindowSession window(options, (app / "corvale-desktop").string());
    // The silent check at start-up finds the update.
    ASSERT_TRUE(eventually([&] {
        return window.text("#update-text") == "\"Version 0.0.2 is available.\"";
    })) << window.text("#update-text");

    window.click("#update-buttons button:not(#check-update)");

    EXPECT_TRUE(eventually([&] { return read_file(relaunched) == "corvale-desktop 0.0.2\n"; }))
        << window.text("#update-text");
    const ProcessResult cli = run_process((app / "corvale").string(), {});
    EXPECT_EQ(cli.out, "corvale 0.0.2\n");
    // Nothing of the old version or the staging folder is left beside the application folder.
    std::set<std::string> beside;
    for (const auto& item : fs::directory_iterator(install.path())) {
        beside.insert(item.path().filename().string());
    }
    EXPECT_EQ(beside, (std::set<std::string>{"Corvale", "relaunched.txt"}));
}

}  // namespace
}  // namespace corvale::testing
