// Runs the built corvale program with libcurl, libsecret and OpenSSL replaced by files the
// dynamic loader cannot load: what never needs them still works, and the first call that does
// fails with the loader's own message.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/corvale_env.h"
#include "support/temp_dir.h"

namespace corvale::testing {
namespace {

const std::vector<std::string> k_lazy_libraries = {"libcurl.so.4", "libsecret-1.so.0",
                                                   "libcrypto.so.3"};

class LazyLibrariesTest : public ::testing::Test {
  protected:
    CorvaleEnv env;
    TempDir broken;

    // The options of env.options with the named libraries found first in a folder where each
    // is a text file instead.
    ProcessOptions without(const std::vector<std::string>& libraries, std::vector<std::string> args,
                           std::string input = "") {
        for (const std::string& library : libraries) {
            // Longer than an ELF header, so that the loader reads it and rejects it as not ELF.
            std::ofstream(broken.path() / library) << std::string(128, 'x');
        }
        ProcessOptions options = env.options(std::move(args), std::move(input));
        options.env["LD_LIBRARY_PATH"] = broken.path().string();
        return options;
    }

    std::string loader_error(const std::string& library) const {
        return (broken.path() / library).string() + ": invalid ELF header";
    }

    // Searches "work" with everything loadable, so that local_msg_1 names a message.
    void search_work() {
        env.serve_gmail();
        env.add_account(env.account(types::Provider::Gmail, "work", "work@example.com"),
                        "refresh-work");
        ASSERT_EQ(env.run({"search", "--account", "work"}).status, 0);
    }
};

TEST_F(LazyLibrariesTest, StartUpHandshakeAndStoreOnlyCommandsLoadNone) {
    env.add_account(env.account(types::Provider::Gmail, "home", "home@example.com"), std::nullopt);
    const std::string mcp_session =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
        "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"mail_list_accounts","arguments":{}}})"
        "\n";
    const std::vector<std::vector<std::string>> commands = {
        {"--version"}, {"--help"}, {"doctor"}, {"accounts"}, {"mcp"}};
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args.front());
        const std::string input = args.front() == "mcp" ? mcp_session : "";
        const ProcessResult expected = env.run(args, input);
        ASSERT_EQ(expected.status, 0);
        const ProcessResult result = CorvaleEnv::run(without(k_lazy_libraries, args, input));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, expected.out);
        EXPECT_EQ(result.err, expected.err);
    }
}

TEST_F(LazyLibrariesTest, ControlDaemonRequestsLoadNone) {
    // With a refresh token in the keyring, a daemon that looked at it would need libsecret.
    env.add_account(env.account(types::Provider::Gmail, "home", "home@example.com"),
                    "refresh-home");
    const std::string listening =
        "control API listening on " + (env.home() / ".corvale" / "control.sock").string();
    const std::vector<std::vector<std::string>> requests = {
        {"ctl", "ping"}, {"ctl", "status"}, {"ctl", "accounts.list"}};

    std::vector<ProcessResult> expected;
    {
        BackgroundProcess daemon(CORVALE_BINARY, env.options({"serve"}));
        ASSERT_EQ(daemon.read_err_line(), listening);
        for (const std::vector<std::string>& args : requests) {
            expected.push_back(env.run(args));
            ASSERT_EQ(expected.back().status, 0) << expected.back().err;
        }
        // A failed load the daemon kept to itself would leave the replies alone; its mappings
        // show whether it loaded either at all.
        std::ifstream maps("/proc/" + std::to_string(daemon.pid()) + "/maps");
        const std::string mapped((std::istreambuf_iterator<char>(maps)),
                                 std::istreambuf_iterator<char>());
        ASSERT_FALSE(mapped.empty());
        EXPECT_EQ(mapped.find("libcurl"), std::string::npos);
        EXPECT_EQ(mapped.find("libsecret"), std::string::npos);
        daemon.stop(SIGTERM);
    }

    BackgroundProcess daemon(CORVALE_BINARY, without(k_lazy_libraries, {"serve"}));
    ASSERT_EQ(daemon.read_err_line(), listening);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i][1]);
        const ProcessResult result = CorvaleEnv::run(without(k_lazy_libraries, requests[i]));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, expected[i].out);
        EXPECT_EQ(result.err, "");
    }
    const ProcessResult stopped = daemon.stop(SIGTERM);
    EXPECT_EQ(stopped.err, listening + "\n");
}

TEST_F(LazyLibrariesTest, FirstNetworkCallReportsTheLoaderErrorForLibcurl) {
    search_work();
    const ProcessResult result =
        CorvaleEnv::run(without({"libcurl.so.4"}, {"read", "local_msg_1"}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: loading libcurl.so.4\n\nCaused by:\n    " +
                              loader_error("libcurl.so.4") + "\n");
}

TEST_F(LazyLibrariesTest, FirstKeyringCallReportsTheLoaderErrorForLibsecret) {
    search_work();
    const ProcessResult result =
        CorvaleEnv::run(without({"libsecret-1.so.0"}, {"read", "local_msg_1"}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Error: reading secret from keyring\n\nCaused by:\n"
              "    0: loading libsecret-1.so.0\n"
              "    1: " +
                  loader_error("libsecret-1.so.0") + "\n");
    // Removal ignores a keyring it cannot reach, so it works without libsecret too.
    EXPECT_EQ(CorvaleEnv::run(without({"libsecret-1.so.0"}, {"remove-account", "work"})).out,
              "Removed work (work@example.com).\n");
}

}  // namespace
}  // namespace corvale::testing
