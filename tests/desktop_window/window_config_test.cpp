// What the window system is told about the real desktop program's window: the configured title,
// role, size, minimum size and icon, as a window manager reads them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/corvale_env.h"
#include "support/subprocess.h"
#include "window_session.h"

namespace corvale::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string x_tool(const std::string& program, const std::vector<std::string>& args) {
    ProcessOptions options;
    options.args = args;
    const ProcessResult result = run_process(program, options);
    EXPECT_EQ(result.status, 0) << program << ": " << result.err;
    return result.out;
}

// The program WebKitWebDriver started for this session: the driver's child.
std::string program_of(const WindowSession& window) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const std::size_t close = text.rfind(')');
        char state = 0;
        int parent = 0;
        if (close != std::string::npos &&
            std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            parent == window.driver_pid()) {
            return name;
        }
    }
    return "";
}

TEST(DesktopWindowSettings, TheWindowManagerSeesTheConfiguredWindow) {
    CorvaleEnv env;
    ProcessOptions options = env.options({});
    options.env["CORVALE_DESKTOP_AUTOMATION"] = "1";
    WindowSession window(options);
    ASSERT_TRUE(eventually([&] { return window.url() == "corvale://app/index.html"; }));

    // The program's shown top-level window titled "Corvale" (--all: both conditions, not either).
    const std::string pid = program_of(window);
    ASSERT_FALSE(pid.empty());
    std::vector<std::string> ids;
    ASSERT_TRUE(eventually([&] {
        std::istringstream found(x_tool("/usr/bin/xdotool", {"search", "--all", "--onlyvisible",
                                                             "--pid", pid, "--name", "^Corvale$"}));
        ids.clear();
        for (std::string id; std::getline(found, id);) {
            ids.push_back(id);
        }
        return ids.size() == 1;
    })) << ids.size()
        << " windows";
    for (const std::string& id : ids) {
        SCOPED_TRACE("window " + id);
        const std::string properties =
            x_tool("/usr/bin/xprop", {"-id", id, "WM_NAME", "WM_WINDOW_ROLE", "WM_NORMAL_HINTS"});
        EXPECT_THAT(properties, HasSubstr("WM_NAME(STRING) = \"Corvale\"\n"));
        EXPECT_THAT(properties, HasSubstr("WM_WINDOW_ROLE(STRING) = \"main\"\n"));
        EXPECT_THAT(properties, HasSubstr("program specified minimum size: 640 by 480\n"));
        // Resizable: no upper bound, so it can also be maximized.
        EXPECT_THAT(properties, Not(HasSubstr("maximum size")));

        const std::string geometry = x_tool("/usr/bin/xwininfo", {"-id", id});
        EXPECT_THAT(geometry, HasSubstr("  Width: 780\n"));
        EXPECT_THAT(geometry, HasSubstr("  Height: 620\n"));

        // The embedded 32x32 icon.
        const std::string icon = x_tool("/usr/bin/xprop", {"-id", id, "_NET_WM_ICON"});
        EXPECT_THAT(icon, HasSubstr("Icon (32 x 32):"));
    }
}

}  // namespace
}  // namespace corvale::testing
