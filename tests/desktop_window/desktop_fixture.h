#pragma once

// The surroundings of the desktop program under test: a throwaway HOME with the fake provider
// server, where a Gmail sign-in succeeds for one address, and a browser opener that only notes the
// addresses it is given, so a sign-in waits until the test consents.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/corvale_env.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace corvale::testing {

class DesktopTest : public ::testing::Test {
  protected:
    // The address the sign-in gets starts with `name`.
    explicit DesktopTest(const std::string& name)
        : m_email(name + "." + std::to_string(::getpid()) + "@example.com") {}

    void SetUp() override {
        std::filesystem::create_directories(m_bin.path());
        const std::filesystem::path opener = m_bin.path() / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$CORVALE_TEST_OPENED\"\n";
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        m_env.server().on(
            "POST", "/token",
            Reply{200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600})"});
        m_env.server().on("GET", "/gmail/v1/users/me/profile",
                          Reply{200, R"({"emailAddress":")" + m_email + R"("})"});
        std::string key;
        for (char c : m_email) {
            key += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        m_env.remove_secret_at_end("acct_gmail_" + key);
    }

    ProcessOptions program_env() const {
        ProcessOptions options = m_env.options({});
        options.env["CORVALE_DESKTOP_AUTOMATION"] = "1";
        options.env["CORVALE_TEST_OPENED"] = opened_file().string();
        options.env["PATH"] = m_bin.path().string() + ":" + std::getenv("PATH");
        return options;
    }

    // Where the browser opener notes the addresses it is given, one a line.
    std::filesystem::path opened_file() const { return m_bin.path() / "opened.txt"; }

    // The addresses the browser opener was given, one a line.
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::ifstream file(opened_file());
        for (std::string line; std::getline(file, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    CorvaleEnv m_env;
    TempDir m_bin;
    std::string m_email;
};

}  // namespace corvale::testing
