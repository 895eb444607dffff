/*
 * Runs install_cli, which links a program as /usr/local/bin/corvale through pkexec, and
 * install_mcp_client, which registers a program in the Claude configuration. The first is tested
 * with a fake pkexec script that really links below a temporary folder, and with a recording
 * runner that shows the command without running it. The second works under a temporary HOME: each
 * test lays out the configuration and its backup as files, links or other kinds of entry,
 * installs, and reads back contents, modes and link targets. Expected failures are compared by
 * their full text, or by the chain of texts from the outermost inwards.
 */
#include "core/installers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "json/json.h"
#include "support/recording_process_runner.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace corvale::testing {
namespace {

namespace fs = std::filesystem;

// Runs the link command with /bin/sh as pkexec would, /usr/local/bin moved under ROOT.
constexpr const char* k_fake_pkexec = R"SH(#!/bin/bash
exec "$1" "$2" "${3//\/usr\/local\/bin/$FAKE_PKEXEC_ROOT/usr/local/bin}"
)SH";

// A fake pkexec first on PATH that links under the fixture's folder.
class InstallCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path bin = dir.path() / "bin";
        fs::create_directories(bin);
        std::ofstream(bin / "pkexec") << k_fake_pkexec;
        // The script has to be executable to be found and started as a program.
        fs::permissions(bin / "pkexec", fs::perms::owner_all);
        // Put in front of the old PATH instead of replacing it, because the linking command still
        // needs mkdir and ln.
        env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
        // The script rewrites each /usr/local/bin in the command to lie below this folder, so
        // mkdir -p creates it here and no privileges are needed.
        env.set("FAKE_PKEXEC_ROOT", (dir.path() / "root").string());
    }

    TempDir dir;
    ScopedEnv env;
};

TEST_F(InstallCliTest, LinksExactlyTheGivenPathWhateverItsCharacters) {
    // Quotes, backslashes, command substitutions and a line break would each change the command if
    // the path were pasted into it unquoted.
    for (const std::string name :
         {"it's here", "say \"hi\"", "back\\slash \\'", "$(touch x)`x`", "-dash", "new\nline"}) {
        SCOPED_TRACE(name);
        const fs::path program = dir.path() / name;
        std::ofstream(program) << "program";
        core::install_cli(program);
        // The link from the round before is still there, so each later round also shows that an
        // existing link is replaced.
        EXPECT_EQ(fs::read_symlink(dir.path() / "root/usr/local/bin/corvale"), program);
    }
    // Had the shell expanded $(touch x), the file would have appeared in the working directory.
    EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
}

TEST_F(InstallCliTest, ReplacesALinkToAFolderInsteadOfLinkingInsideIt) {
    const fs::path link = dir.path() / "root/usr/local/bin/corvale";
    const fs::path folder = dir.path() / "old-folder";
    fs::create_directories(folder);
    fs::create_directories(link.parent_path());
    // With a link to a folder in place, a plain ln -sf would follow it and put the new link inside
    // the folder. The -n option makes ln treat the link itself as the thing to replace.
    fs::create_directory_symlink(folder, link);
    const fs::path program = dir.path() / "corvale";
    std::ofstream(program) << "program";

    core::install_cli(program);
    EXPECT_EQ(fs::read_symlink(link), program);
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(InstallCliTest, StartsNothingForAMissingProgramAndMapsEveryOtherOutcome) {
    RecordingProcessRunner runner;
    EXPECT_EQ(error_of([&] { core::install_cli("/nowhere/corvale", runner); }),
              "binary not found at /nowhere/corvale");
    // The missing program is noticed before any process starts, so nobody is asked for a password
    // in vain.
    EXPECT_TRUE(runner.calls().empty());

    const fs::path program = dir.path() / "a'b";
    std::ofstream(program) << "program";
    // Before any answer is set, the recorder reports success.
    EXPECT_EQ(error_of([&] { core::install_cli(program, runner); }), "no error");
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0].program, "pkexec");
    // A single quote cannot be escaped within single quotes, so the path's quote closes the
    // string, adds \' and opens it again: a'b becomes 'a'\''b'.
    EXPECT_EQ(
        runner.calls()[0].args,
        (std::vector<std::string>{"/bin/sh", "-c",
                                  "mkdir -p /usr/local/bin && ln -sfn -- '" + dir.path().string() +
                                      "/a'\\''b' '/usr/local/bin/corvale'"}));

    // Two nonzero exit codes and an empty outcome all lead to the same message.
    for (const std::optional<int> outcome :
         {std::optional<int>(1), std::optional<int>(126), std::optional<int>()}) {
        runner.answer(outcome);
        EXPECT_EQ(error_of([&] { core::install_cli(program, runner); }),
                  "command-line tool install was cancelled");
    }
    // A process that cannot be started is not taken for a cancellation; its own error text comes
    // through.
    runner.fail_to_start("Permission denied (os error 13)");
    EXPECT_EQ(error_of([&] { core::install_cli(program, runner); }),
              "Permission denied (os error 13)");
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// in the comparison.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates missing parent folders. An existing file is emptied first but keeps its mode, and a link
// is written through to its target.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The Claude folder under a throwaway HOME.
class InstallMcpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("HOME", home.path().string());
        // Cleared so that a value from the developer's own environment cannot lead the installer
        // away from the temporary HOME.
        env.set("XDG_CONFIG_HOME", std::nullopt);
        fs::create_directories(folder());
    }
    fs::path folder() const { return home.path() / ".config" / "Claude"; }
    fs::path config() const { return folder() / "claude_desktop_config.json"; }
    fs::path backup() const { return folder() / "claude_desktop_config.json.bak"; }

    // Registers /opt/corvale and returns the file the installer names.
    fs::path install() const { return core::install_mcp_client("claude", "/opt/corvale"); }

    // Whether the text is the old configuration {"a":1} with the registration added.
    static bool registered_over_old(const std::string& text) {
        // Text that does not parse counts as not registered; the "a" check shows that the old
        // content survived the rewrite.
        const auto parsed = json::parse(text);
        return parsed && (*parsed)["a"] == 1 &&
               (*parsed)["mcpServers"]["corvale"]["command"] == "/opt/corvale";
    }

    TempDir home;
    ScopedEnv env;
};

struct LinkCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // link (under HOME) -> target
    std::string file;                                        // where the links end, under HOME
    bool file_exists;
};

TEST_F(InstallMcpTest, AConfigurationBehindLinksIsWrittenWhereTheyLead) {
    const std::string config_link = ".config/Claude/claude_desktop_config.json";
    const std::string absolute = (home.path() / "dotfiles/claude.json").string();
    // Relative targets start from the folder of the link: from .config/Claude, "../../dotfiles" is
    // HOME/dotfiles, while "claude.json" behind dotfiles/current stays within dotfiles.
    const std::vector<LinkCase> cases = {
        {"relative link",
         {{config_link, "../../dotfiles/claude.json"}},
         "dotfiles/claude.json",
         true},
        {"absolute link", {{config_link, absolute}}, "dotfiles/claude.json", true},
        {"two links",
         {{config_link, "../../dotfiles/current"}, {"dotfiles/current", "claude.json"}},
         "dotfiles/claude.json",
         true},
        {"link to a file yet to be made",
         {{config_link, "../../dotfiles/claude.json"}},
         "dotfiles/claude.json",
         false},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.path() / "dotfiles");
        // Removes the link itself and not what it leads to, so it also works now that the target's
        // folder is gone.
        fs::remove(config());
        fs::remove(backup());
        fs::create_directories(home.path() / "dotfiles");
        if (c.file_exists) {
            write_file(home.path() / c.file, R"({"a":1})");
        }
        for (const auto& [link, target] : c.links) {
            fs::create_symlink(target, home.path() / link);
        }

        // The installer names the path of the configuration, not the file at the end of the links.
        EXPECT_EQ(install(), config());
        for (const auto& [link, target] : c.links) {
            // Each link must survive: replacing the configuration by renaming a new file over its
            // path would turn the link into a regular file and leave the target stale.
            EXPECT_EQ(fs::read_symlink(home.path() / link), target) << link;
        }
        const std::string written = read_file(home.path() / c.file);
        if (c.file_exists) {
            EXPECT_TRUE(registered_over_old(written)) << written;
            // The backup lies beside the link, not beside the target, and is a regular file with
            // the old bytes.
            EXPECT_EQ(read_file(backup()), R"({"a":1})");
            EXPECT_FALSE(fs::is_symlink(backup()));
        } else {
            EXPECT_NE(written.find("/opt/corvale"), std::string::npos) << written;
            // symlink_status does not follow links, so even a dangling link would count as a
            // backup here. With no old content there is nothing to keep.
            EXPECT_FALSE(fs::exists(fs::symlink_status(backup())));
        }
    }
}

TEST_F(InstallMcpTest, ABackupThatIsALinkIsReplacedNeverWrittenThrough) {
    const fs::path victim = home.path() / ".bashrc";
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
        // Takes away the regular backup that the first round left, since create_symlink fails on
        // an existing path.
        fs::remove(backup());
        fs::remove(victim);
        if (!dangling) {
            write_file(victim, "export EDITOR=vi\n");
        }
        fs::create_symlink(victim, backup());
        write_file(config(), R"({"a":1})");

        install();
        EXPECT_TRUE(registered_over_old(read_file(config())));
        EXPECT_FALSE(fs::is_symlink(backup()));
        EXPECT_EQ(read_file(backup()), R"({"a":1})");
        if (dangling) {
            // Writing through the dangling link would have created this file.
            EXPECT_FALSE(fs::exists(victim));
        } else {
            EXPECT_EQ(read_file(victim), "export EDITOR=vi\n");
        }
    }
}

TEST_F(InstallMcpTest, TheBackupGetsTheConfigurationsMode) {
    // The text holds a token, which is why a backup open to more users than the configuration
    // would matter.
    const std::string secrets =
        R"({"a":1,"mcpServers":{"other":{"command":"x","env":{"TOKEN":"secret"}}}})";
    for (const fs::perms mode :
         {fs::perms::owner_read | fs::perms::owner_write,
          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read}) {
        SCOPED_TRACE(static_cast<int>(mode));
        write_file(backup(), "older copy");
        // The older backup starts at 0644, wider than both tested modes, 0600 and 0640, so merely
        // overwriting its content would leave it too open.
        fs::permissions(backup(), fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::others_read);
        write_file(config(), secrets);
        fs::permissions(config(), mode);

        install();
        EXPECT_EQ(read_file(backup()), secrets);
        EXPECT_EQ(fs::status(backup()).permissions(), mode);
        // The configuration is rewritten as well and must not lose its own mode.
        EXPECT_EQ(fs::status(config()).permissions(), mode);
    }
}

TEST_F(InstallMcpTest, AnythingButARegularFileIsRefusedAndLeftAsItIs) {
    const std::string refused = config().string() + " is not a regular file; it was left as it is";
    // A FIFO: opening it to read would wait for a writer that never comes.
    ASSERT_EQ(::mkfifo(config().c_str(), 0600), 0);
    // Runs on a second thread so that the wait can be limited. A future from std::async waits for
    // its thread when destroyed, so a mere time-out would still leave the test hanging; the branch
    // below therefore has to free the installer first.
    auto outcome = std::async(std::launch::async, [&] { return error_of([&] { install(); }); });
    if (outcome.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
        // Releases the installer from its open so the test can end.
        ::close(::open(config().c_str(), O_WRONLY | O_NONBLOCK));
        FAIL() << "the installer waited on the FIFO: " << outcome.get();
    }
    EXPECT_EQ(outcome.get(), refused);
    EXPECT_TRUE(fs::is_fifo(config()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(backup())));
    // Makes room for the next kind of entry at the same path.
    fs::remove(config());

    // A folder and a socket.
    fs::create_directories(config() / "inside");
    EXPECT_EQ(error_of([&] { install(); }), refused);
    // The folder's content is checked too, as a refusal must not empty it.
    EXPECT_TRUE(fs::exists(config() / "inside"));
    fs::remove_all(config());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, so that the terminating zero written by strcpy fits as well.
    ASSERT_LT(config().string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, config().c_str());
    // Binding is enough to create the socket file; nothing has to listen on it.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(error_of([&] { install(); }), refused);
    EXPECT_TRUE(fs::is_socket(config()));
    ::close(listener);
    // Covers both the folder and the socket, since neither refusal may leave a backup.
    EXPECT_FALSE(fs::exists(fs::symlink_status(backup())));
}

// The mode bits of the file at the path, as four octal digits.
std::string mode_of(const fs::path& path) {
    char text[8];
    // Follows links, so it gives the mode of the target. Leading zeros are kept to match the
    // expected texts, such as "0644".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(fs::status(path).permissions()));
    return text;
}

TEST_F(InstallMcpTest, ANewConfigurationGetsTheUsualModeOfANewFile) {
    // The expected mode is 0666 without the bits of the mask: 022 leaves 0644, 077 leaves 0600 and
    // 002 leaves 0664.
    const std::vector<std::pair<mode_t, std::string>> cases = {
        {000, "0666"}, {022, "0644"}, {077, "0600"}, {002, "0664"}};
    for (const auto& [mask, expected] : cases) {
        SCOPED_TRACE(mask);
        fs::remove(config());
        {
            // The block limits the mask to this one install, so the second one below runs without
            // it.
            const ScopedUmask umask(mask);
            install();
        }
        EXPECT_EQ(mode_of(config()), expected);
        EXPECT_FALSE(fs::exists(fs::symlink_status(backup())));
        // Written again, it keeps the mode it has, whatever the umask is then.
        fs::permissions(config(), fs::perms(0640));
        install();
        // 0640 is none of the modes in the table, so it cannot be mistaken for one worked out anew
        // from a mask.
        EXPECT_EQ(mode_of(config()), "0640");
        // The second install found a configuration and backed it up; without this removal the next
        // round's check for no backup would fail.
        fs::remove(backup());
    }
}

TEST_F(InstallMcpTest, ErrorsNameTheFileOrFolderTheyConcern) {
    // Behind a link into a folder that cannot take the file.
    const fs::path missing = home.path() / "dotfiles" / "claude.json";
    // The dotfiles folder is not created here, in contrast to the test of links to a file yet to
    // be made. The installer does not create folders on the target's side.
    fs::create_symlink(missing, config());
    // The outer text names the target, where the write failed, and the inner one gives the
    // system's reason.
    EXPECT_EQ(chain_of([&] { install(); }),
              (std::vector<std::string>{"cannot write " + missing.string(),
                                        "No such file or directory (os error 2)"}));
    EXPECT_EQ(fs::read_symlink(config()), missing);
    fs::remove(config());

    // A link that leads back to itself.
    fs::create_symlink(config().filename(), config());
    // A loop has no final target to name, so the message carries the path of the link instead.
    EXPECT_EQ(chain_of([&] { install(); }),
              (std::vector<std::string>{"cannot follow the link at " + config().string(),
                                        "Too many levels of symbolic links (os error 40)"}));
    fs::remove(config());

    // A file where the Claude folder would have to be.
    fs::remove_all(home.path() / ".config");
    // With a regular file at .config, the Claude folder below it cannot be created.
    write_file(home.path() / ".config", "not a folder");
    EXPECT_EQ(chain_of([&] { install(); }),
              (std::vector<std::string>{"cannot create the folder " + folder().string(),
                                        "Not a directory (os error 20)"}));

    // Root passes the permission checks, so the write would succeed and no error would come.
    if (::geteuid() != 0) {
        // Only where permissions bind: a folder the user may not write to.
        fs::remove(home.path() / ".config");
        fs::create_directories(folder());
        const fs::path locked = home.path() / "locked";
        fs::create_directories(locked);
        // 0500 lets the folder be entered and listed, but nothing can be created in it.
        fs::permissions(locked, fs::perms(0500));
        fs::create_symlink(locked / "claude.json", config());
        EXPECT_EQ(chain_of([&] { install(); }),
                  (std::vector<std::string>{"cannot write " + (locked / "claude.json").string(),
                                            "Permission denied (os error 13)"}));
        fs::permissions(locked, fs::perms(0700));
    }
}

}  // namespace
}  // namespace corvale::testing
