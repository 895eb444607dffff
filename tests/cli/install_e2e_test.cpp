// Runs install-mcp and install-cli through the built program. The AI client's configuration
// lives under the throwaway HOME; pkexec is a script first on PATH that records its arguments and
// runs the command with /usr/local/bin moved under a temporary folder (k_fake_pkexec).
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/corvale_env.h"

namespace corvale::testing {
namespace {

namespace fs = std::filesystem;

// Records its arguments, then answers as pkexec would. FAKE_PKEXEC_STATUS sets the outcome of the
// first prompt only: a number is a refused or dismissed prompt (nothing runs), "signal" is pkexec
// killed, and "failing" runs the command with a mkdir that fails. Any later call is a granted
// prompt that runs the command, so a program that went on after a failed prompt (asked again,
// ran a step it should not) would change the link.
constexpr const char* k_fake_pkexec = R"SH(#!/bin/bash
printf '%s\n' "$@" >> "$FAKE_PKEXEC_DIR/args"
command="${3//\/usr\/local\/bin/$FAKE_PKEXEC_DIR/root/usr/local/bin}"
if [ -n "$FAKE_PKEXEC_STATUS" ] && [ ! -e "$FAKE_PKEXEC_DIR/asked" ]; then
  : > "$FAKE_PKEXEC_DIR/asked"
  case "$FAKE_PKEXEC_STATUS" in
    signal) kill -KILL $$ ;;
    failing) PATH="$FAKE_PKEXEC_DIR/failing:$PATH" "$1" "$2" "$command"; exit $? ;;
    *) exit "$FAKE_PKEXEC_STATUS" ;;
  esac
fi
exec "$1" "$2" "$command"
)SH";

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, so a
// comparison with expected text fails instead of throwing.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the parent folders first and replaces old contents. The stream is a temporary, so it is
// flushed and closed at the end of the statement, before a test starts the program that reads the
// file.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Builds the exact file text expected after a registration. others_before holds complete member
// lines with their own trailing comma; others_after continues straight after the closing brace of
// corvale, so it must begin with a comma. Keys are in sorted order (args before command), and the
// command is the binary's path with symbolic links resolved.
std::string registration(const std::string& others_before, const std::string& others_after) {
    return "{\n" + others_before +
           "  \"mcpServers\": {\n"
           "    \"corvale\": {\n"
           "      \"args\": [\n"
           "        \"mcp\"\n"
           "      ],\n"
           "      \"command\": \"" +
           fs::canonical(CORVALE_BINARY).string() + "\"\n    }" + others_after + "\n  }\n}\n";
}

// Gives each test a fresh home, a folder that comes first on PATH and a folder where the pkexec
// script keeps its records. googletest builds a new fixture per test, so neither files nor
// recorded calls carry over. Tests that need pkexec must call install_fake_pkexec before they run
// the program.
class InstallTest : public ::testing::Test {
  protected:
    fs::path config_file() const {
        return env.home() / ".config" / "Claude" / "claude_desktop_config.json";
    }
    fs::path backup_file() const {
        return env.home() / ".config" / "Claude" / "claude_desktop_config.json.bak";
    }
    ProcessOptions options(std::vector<std::string> args) const {
        ProcessOptions options = env.options(std::move(args));
        // Without XDG_CONFIG_HOME the program falls back to .config under HOME, which is where
        // config_file looks. A value inherited from the developer's session would send it
        // elsewhere.
        options.env["XDG_CONFIG_HOME"] = std::nullopt;
        // The folder goes in front so that its pkexec wins over an installed one. The rest of PATH
        // stays because the script's command needs the real mkdir and ln.
        options.env["PATH"] = m_bin.path().string() + ":" + std::getenv("PATH");
        options.env["FAKE_PKEXEC_DIR"] = m_pkexec.path().string();
        return options;
    }
    ProcessResult run(std::vector<std::string> args) const {
        return CorvaleEnv::run(options(std::move(args)));
    }
    void install_fake_pkexec() {
        write_file(m_bin.path() / "pkexec", k_fake_pkexec);
        // A file written through a stream gets no execute bit, and without one the script could
        // not be started from PATH.
        fs::permissions(m_bin.path() / "pkexec", fs::perms::owner_all);
        // This mkdir stays outside the folder on PATH. The script puts it in front just for the
        // "failing" outcome, where its status 1 makes && skip the ln.
        write_file(m_pkexec.path() / "failing" / "mkdir", "#!/bin/sh\nexit 1\n");
        fs::permissions(m_pkexec.path() / "failing" / "mkdir", fs::perms::owner_all);
    }

    CorvaleEnv env;
    TempDir m_bin;
    TempDir m_pkexec;
};

TEST_F(InstallTest, InstallMcpCreatesTheConfigurationWithoutABackup) {
    const ProcessResult result = run({"install-mcp"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Registered Corvale with claude: " + config_file().string() +
                              "\nRestart claude to load the tools.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(config_file()), registration("", ""));
    EXPECT_FALSE(fs::exists(backup_file()));
}

TEST_F(InstallTest, InstallMcpKeepsOtherMembersSortedAndBacksUpTheOldText) {
    // The old text has unsorted keys, a second server and an outdated corvale entry, so one run
    // shows sorting, keeping and replacing together.
    const std::string old_text =
        R"({"zeta":1,"mcpServers":{"other":{"command":"x"},"corvale":{"command":"old"}},"alpha":[]})";
    const fs::path xdg = env.home() / "xdg";
    write_file(xdg / "Claude" / "claude_desktop_config.json", old_text);
    ProcessOptions process = options({"install-mcp", "claude-desktop"});
    process.env["XDG_CONFIG_HOME"] = xdg.string();
    const ProcessResult result = CorvaleEnv::run(process);
    const fs::path written = xdg / "Claude" / "claude_desktop_config.json";
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Registered Corvale with claude-desktop: " + written.string() +
                              "\nRestart claude-desktop to load the tools.\n");
    std::string expected =
        registration("  \"alpha\": [],\n", ",\n    \"other\": {\n      \"command\": \"x\"\n    }");
    // registration ends in "\n  }\n}\n". Its last three characters, "\n}\n", close the outer
    // object; they give way to a comma, the zeta member and the same closing, because zeta sorts
    // after mcpServers.
    expected.replace(expected.size() - 3, 3, ",\n  \"zeta\": 1\n}\n");
    EXPECT_EQ(read_file(written), expected);
    EXPECT_EQ(read_file(xdg / "Claude" / "claude_desktop_config.json.bak"), old_text);
}

TEST_F(InstallTest, InstallMcpReplacesWhatIsNoObjectAndRefusesAForeignServerList) {
    ProcessOptions relative_xdg = options({"install-mcp"});
    // A relative XDG_CONFIG_HOME is ignored, so the file under HOME is the one that must change.
    relative_xdg.env["XDG_CONFIG_HOME"] = "relative";
    // The first text is valid JSON but no object, the second does not parse. Both are replaced,
    // and the second round also shows that a newer backup overwrites the older one.
    for (const std::string& old_text : {std::string("[1,2]"), std::string("not json {")}) {
        SCOPED_TRACE(old_text);
        write_file(config_file(), old_text);
        EXPECT_EQ(CorvaleEnv::run(relative_xdg).status, 0);
        EXPECT_EQ(read_file(config_file()), registration("", ""));
        EXPECT_EQ(read_file(backup_file()), old_text);
    }

    const std::string foreign = R"({"mcpServers":"none"})";
    write_file(config_file(), foreign);
    const ProcessResult result = run({"install-mcp"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: mcpServers in config is not an object\n");
    EXPECT_EQ(read_file(config_file()), foreign);
    // The backup is taken before the refusal: it now holds the foreign text, no longer the one
    // left by the loop.
    EXPECT_EQ(read_file(backup_file()), foreign);

    // Client names are matched with their letter case, so "Claude" is refused although "claude" is
    // the default.
    const ProcessResult capital = run({"install-mcp", "Claude"});
    EXPECT_EQ(capital.status, 1);
    EXPECT_EQ(capital.err, "Error: unsupported client 'Claude' (try: claude)\n");
}

TEST_F(InstallTest, InstallMcpKeepsAnUnreadableFileItCannotBackUp) {
    fs::create_directories(backup_file() / "in-the-way");  // the copy cannot replace a folder
    write_file(config_file(), "not json");
    ProcessResult result = run({"install-mcp"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: cannot back up " + config_file().string() +
                              ", which is not a JSON object; it was left as it is\n\nCaused "
                              "by:\n    Is a directory (os error 21)\n");
    EXPECT_EQ(read_file(config_file()), "not json");

    // A file that is read whole needs no copy: it is all written back.
    write_file(config_file(), R"({"b":true})");
    // The folder still blocks the backup path, yet this run succeeds because the old text parsed
    // as an object.
    result = run({"install-mcp"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(config_file()), registration("  \"b\": true,\n", ""));
}

TEST_F(InstallTest, InstallMcpNamesTheFileItCannotWrite) {
    const fs::path target = env.home() / "dotfiles" / "claude.json";  // in no folder yet
    // Creates the folder of the link but not that of its target, so the link dangles and writing
    // through it fails with error 2.
    fs::create_directories(config_file().parent_path());
    fs::create_symlink(target, config_file());
    const ProcessResult result = run({"install-mcp"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: cannot write " + target.string() +
                              "\n\nCaused by:\n    No such file or directory (os error 2)\n");
    // The link must survive the failure; replacing it by a regular file would cut the user's
    // configuration off from its real place.
    EXPECT_EQ(fs::read_symlink(config_file()), target);
}

TEST_F(InstallTest, InstallCliLinksThroughPkexec) {
    install_fake_pkexec();
    const ProcessResult result = run({"install-cli"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Installed: `corvale` is now on your PATH (/usr/local/bin/corvale).\n");
    const std::string program = fs::canonical(CORVALE_BINARY).string();
    // The script writes one argument per line, before it rewrites the path. The record therefore
    // shows the real /usr/local/bin, while the link itself appears under the temporary root.
    EXPECT_EQ(read_file(m_pkexec.path() / "args"),
              "/bin/sh\n-c\nmkdir -p /usr/local/bin && ln -sfn -- '" + program +
                  "' '/usr/local/bin/corvale'\n");
    EXPECT_EQ(fs::read_symlink(m_pkexec.path() / "root/usr/local/bin/corvale"), program);
}

TEST_F(InstallTest, InstallCliReportsACancelledPromptAndAMissingPkexec) {
    install_fake_pkexec();
    // An older install is in place; whatever pkexec reports short of success leaves it there.
    const fs::path link = m_pkexec.path() / "root/usr/local/bin/corvale";
    fs::create_directories(link.parent_path());
    fs::create_symlink("/opt/old/corvale", link);
    const std::string program = fs::canonical(CORVALE_BINARY).string();
    const std::string asked = "/bin/sh\n-c\nmkdir -p /usr/local/bin && ln -sfn -- '" + program +
                              "' '/usr/local/bin/corvale'\n";
    // Refused or cancelled prompt (126, 127), a command whose first step failed, pkexec killed.
    for (const std::string outcome : {"126", "127", "failing", "signal"}) {
        SCOPED_TRACE(outcome);
        fs::remove(m_pkexec.path() / "args");
        fs::remove(m_pkexec.path() / "asked");
        ProcessOptions cancelled = options({"install-cli"});
        cancelled.env["FAKE_PKEXEC_STATUS"] = outcome;
        const ProcessResult result = CorvaleEnv::run(cancelled);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error: command-line tool install was cancelled\n");
        // An exact match also shows that there was one prompt: a second call would have appended
        // its arguments again.
        EXPECT_EQ(read_file(m_pkexec.path() / "args"), asked);
        EXPECT_EQ(fs::read_symlink(link), "/opt/old/corvale");
    }

    ProcessOptions missing = options({"install-cli"});
    // The folder with the pkexec script is left off this PATH, so the program's own start of
    // pkexec fails.
    missing.env["PATH"] = m_pkexec.path().string();  // holds no pkexec
    const ProcessResult result = CorvaleEnv::run(missing);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: cannot start pkexec: No such file or directory (os error 2)\n");
    EXPECT_EQ(fs::read_symlink(link), "/opt/old/corvale");
}

}  // namespace
}  // namespace corvale::testing
