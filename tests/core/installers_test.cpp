#include "core/installers.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "support/recording_process_runner.h"
#include "support/temp_dir.h"

namespace corvale::testing {
namespace {

namespace fs = std::filesystem;

// Runs the link command with /bin/sh as pkexec would, /usr/local/bin moved under ROOT.
constexpr const char* k_fake_pkexec = R"SH(#!/bin/bash
exec "$1" "$2" "${3//\/usr\/local\/bin/$FAKE_PKEXEC_ROOT/usr/local/bin}"
)SH";

TEST(InstallCliTest, LinksExactlyTheGivenPathWhateverItsCharacters) {
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "pkexec") << k_fake_pkexec;
    fs::permissions(bin / "pkexec", fs::perms::owner_all);
    ScopedEnv env;
    env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    env.set("FAKE_PKEXEC_ROOT", (dir.path() / "root").string());

    for (const std::string name :
         {"it's here", "say \"hi\"", "back\\slash \\'", "$(touch x)`x`", "-dash", "new\nline"}) {
        SCOPED_TRACE(name);
        const fs::path program = dir.path() / name;
        std::ofstream(program) << "program";
        core::install_cli(program);
        EXPECT_EQ(fs::read_symlink(dir.path() / "root/usr/local/bin/corvale"), program);
    }
    EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
}

TEST(InstallCliTest, StartsNothingForAMissingProgramAndMapsEveryOtherOutcome) {
    RecordingProcessRunner runner;
    EXPECT_EQ(error_of([&] { core::install_cli("/nowhere/corvale", runner); }),
              "binary not found at /nowhere/corvale");
    EXPECT_TRUE(runner.calls().empty());

    TempDir dir;
    const fs::path program = dir.path() / "a'b";
    std::ofstream(program) << "program";
    EXPECT_EQ(error_of([&] { core::install_cli(program, runner); }), "no error");
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0].program, "pkexec");
    EXPECT_EQ(
        runner.calls()[0].args,
        (std::vector<std::string>{"/bin/sh", "-c",
                                  "mkdir -p /usr/local/bin && ln -sf -- '" + dir.path().string() +
                                      "/a'\\''b' '/usr/local/bin/corvale'"}));

    for (const std::optional<int> outcome :
         {std::optional<int>(1), std::optional<int>(126), std::optional<int>()}) {
        runner.answer(outcome);
        EXPECT_EQ(error_of([&] { core::install_cli(program, runner); }),
                  "command-line tool install was cancelled");
    }
    runner.fail_to_start("Permission denied (os error 13)");
    EXPECT_EQ(error_of([&] { core::install_cli(program, runner); }),
              "Permission denied (os error 13)");
}

}  // namespace
}  // namespace corvale::testing
