// The publisher's script, scripts/make-update.sh, run on a build tree whose install puts a
// command-line program of a given version into lib/corvale.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/update_packages.h"

namespace corvale::testing {
namespace {

namespace fs = std::filesystem;

// A build tree whose install puts both programs and the application folder's marker into
// lib/corvale, as the project's install rules do; its corvale reports the version.
fs::path fake_build(const fs::path& folder, const std::string& version) {
    const fs::path files = folder / "files";
    fs::create_directories(files);
    write_file(files / "corvale-desktop", "#!/bin/sh\n");
    write_file(files / "corvale", "#!/bin/sh\necho \"corvale " + version + "\"\n");
    write_file(files / "corvale-app-folder", "Corvale's application folder\n");
    const std::string dir = files.string();
    write_file(folder / "cmake_install.cmake",
               "file(INSTALL DESTINATION \"${CMAKE_INSTALL_PREFIX}/lib/corvale\" TYPE PROGRAM "
               "FILES \"" +
                   dir + "/corvale-desktop\" \"" + dir +
                   "/corvale\")\n"
                   "file(INSTALL DESTINATION \"${CMAKE_INSTALL_PREFIX}/lib/corvale\" TYPE FILE "
                   "FILES \"" +
                   dir + "/corvale-app-folder\")\n");
    return folder;
}

TEST(MakeUpdate, SaysWhichVersionItPackedBeforeTheFilesItWrote) {
    // The version a build was configured with is what gets packed: an unchanged tree packs the
    // default, which no install takes for an update, so the publisher must see it.
    for (const std::string version : {"0.0.1", "0.3.0-rc.1"}) {
        SCOPED_TRACE(version);
        TempDir publish;
        const fs::path build = fake_build(publish.path() / "build", version);
        const MinisignKey key;
        const fs::path out = publish.path() / "out";
        ProcessOptions script;
        script.args = {"--build",    build.string(),
                       "--key",      key.secret_key_file().string(),
                       "--base-url", "https://downloads.example.test/releases",
                       "--out",      out.string(),
                       "--platform", "linux-x86_64"};

        const ProcessResult made =
            run_process(std::string(CORVALE_SOURCE_DIR) + "/scripts/make-update.sh", script);

        ASSERT_EQ(made.status, 0) << made.err;
        const std::string package =
            (out / ("corvale-" + version + "-linux-x86_64.tar.gz")).string();
        EXPECT_EQ(made.out, "Packed version " + version + " for linux-x86_64:\n" + package + "\n" +
                                package + ".minisig\n" + (out / "latest.json").string() + "\n");
        EXPECT_NE(read_file(out / "latest.json").find("\"version\": \"" + version + "\""),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace corvale::testing
