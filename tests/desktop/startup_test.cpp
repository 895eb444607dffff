#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace corvale::testing {
namespace {

// Runs the desktop program without a display: a start-up that got as far as the window would
// fail with "error while running Corvale" instead.
ProcessResult start_desktop(std::map<std::string, std::optional<std::string>> env) {
    env["DISPLAY"] = std::nullopt;
    env["WAYLAND_DISPLAY"] = std::nullopt;
    return run_process(CORVALE_DESKTOP_BINARY, {.args = {}, .input = "", .env = std::move(env)});
}

TEST(DesktopStartup, WithoutHomeStopsBeforeAnyWindow) {
    const ProcessResult result = start_desktop({{"HOME", std::nullopt}});
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.err, "resolve data dir: HOME is not set\n");
    EXPECT_EQ(result.out, "");
}

TEST(DesktopStartup, AnUnopenableStoreStopsBeforeAnyWindow) {
    TempDir home;
    // A folder where the database file should be cannot be opened as a database.
    std::filesystem::create_directories(home.path() / ".corvale" / "corvale.sqlite");
    const ProcessResult result = start_desktop({{"HOME", home.path().string()}});
    EXPECT_EQ(result.status, 101);
    EXPECT_THAT(result.err, ::testing::StartsWith("open quillmark store: "));
    EXPECT_THAT(result.err, ::testing::HasSubstr("\n\nCaused by:\n"));
}

TEST(DesktopStartup, WithoutADisplayTheShellFailsToRun) {
    TempDir home;
    const ProcessResult result = start_desktop({{"HOME", home.path().string()}});
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.err, "error while running Corvale: cannot open the display\n");
}

}  // namespace
}  // namespace corvale::testing
