/*
 * Checks how the Google and Microsoft client settings are resolved from environment variables, a
 * TOML file under HOME and built-in defaults, and which error is thrown when a Google value is
 * found nowhere. A table pairs mixes of sources with the expected settings or error text, and one
 * test walks through it; further tests cover an unset or empty HOME and the example file. The
 * fixture first points HOME at a temporary folder and unsets the three variables, so the machine's
 * own settings stay out of the results.
 */
#include "auth/config.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvale::auth {
namespace {

namespace fs = std::filesystem;

// Compared in full with the thrown text, so a change of wording in the loader has to be made here
// too.
const char* const k_missing_id =
    "missing Google client id \u2014 set QUILLMARK_GOOGLE_CLIENT_ID or add it to "
    "~/.corvale/config.toml (see config.example.toml)";
const char* const k_missing_secret =
    "missing Google client secret \u2014 set QUILLMARK_GOOGLE_CLIENT_SECRET or add it to "
    "~/.corvale/config.toml (see config.example.toml)";

// An empty microsoft_client_id means that no source had one: that is no error, while a missing
// Google value is.
struct Expected {
    std::string google_client_id;
    std::string google_client_secret;
    std::string microsoft_client_id;
};

struct Case {
    std::string name;
    std::optional<std::string> file;  // config.toml content; none: no file
    std::map<std::string, std::string> env;
    OAuthDefaults defaults;
    std::variant<Expected, std::string> result;  // settings, or the error text
};

const OAuthDefaults k_no_defaults{};
const OAuthDefaults k_all_defaults{"default-id", "default-secret", "default-ms"};

// The sources use different values, so a result shows where it came from: "env-id", "file-secret"
// and "default-ms" in the second case name all three. An empty text from the environment is passed
// over, but one from the file wins over the default. A file with one bad part is dropped whole:
// with google_client_id = 42 the good "file-secret" is lost too and "default-secret" is expected.
std::vector<Case> cases() {
    return {
        {"defaults only",
         std::nullopt,
         {},
         k_all_defaults,
         Expected{"default-id", "default-secret", "default-ms"}},
        {"environment over file over default",
         "[oauth]\ngoogle_client_id = \"file-id\"\ngoogle_client_secret = \"file-secret\"\n",
         {{"QUILLMARK_GOOGLE_CLIENT_ID", "env-id"}},
         k_all_defaults,
         Expected{"env-id", "file-secret", "default-ms"}},
        {"empty environment value is ignored",
         "[oauth]\ngoogle_client_id = \"file-id\"\n",
         {{"QUILLMARK_GOOGLE_CLIENT_ID", ""}, {"QUILLMARK_MICROSOFT_CLIENT_ID", ""}},
         k_all_defaults,
         Expected{"file-id", "default-secret", "default-ms"}},
        {"environment value kept untrimmed",
         std::nullopt,
         {{"QUILLMARK_GOOGLE_CLIENT_ID", " id "},
          {"QUILLMARK_GOOGLE_CLIENT_SECRET", "s"},
          {"QUILLMARK_MICROSOFT_CLIENT_ID", "m"}},
         k_no_defaults,
         Expected{" id ", "s", "m"}},
        {"empty file value wins over the default",
         "[oauth]\ngoogle_client_id = \"\"\n",
         {},
         k_all_defaults,
         Expected{"", "default-secret", "default-ms"}},
        {"inline table",
         "oauth = { google_client_id = \"a\", google_client_secret = \"b\", "
         "microsoft_client_id = \"c\" }\n",
         {},
         k_no_defaults,
         Expected{"a", "b", "c"}},
        {"unknown keys change nothing",
         "title = 1\n[oauth]\ngoogle_client_id = \"a\"\ngoogle_client_secret = \"b\"\nother = 5\n"
         "[more]\nx = 1\n",
         {},
         k_no_defaults,
         Expected{"a", "b", ""}},
        {"syntax error elsewhere drops every file value",
         "[oauth]\ngoogle_client_id = \"file-id\"\n[broken\n",
         {},
         k_all_defaults,
         Expected{"default-id", "default-secret", "default-ms"}},
        {"a number under a known key drops the whole file",
         "[oauth]\ngoogle_client_id = 42\ngoogle_client_secret = \"file-secret\"\n",
         {},
         k_all_defaults,
         Expected{"default-id", "default-secret", "default-ms"}},
        {"oauth that is not a table",
         "oauth = \"text\"\n",
         {},
         k_all_defaults,
         Expected{"default-id", "default-secret", "default-ms"}},
        {"duplicate key drops the file",
         "[oauth]\ngoogle_client_id = \"a\"\ngoogle_client_id = \"b\"\n",
         {},
         k_all_defaults,
         Expected{"default-id", "default-secret", "default-ms"}},
        {"file that is not UTF-8",
         "[oauth]\ngoogle_client_id = \"\xff\"\n",
         {},
         k_all_defaults,
         Expected{"default-id", "default-secret", "default-ms"}},
        {"no Microsoft id anywhere",
         std::nullopt,
         {{"QUILLMARK_GOOGLE_CLIENT_ID", "a"}, {"QUILLMARK_GOOGLE_CLIENT_SECRET", "b"}},
         k_no_defaults,
         Expected{"a", "b", ""}},
        {"missing id is reported before a missing secret",
         std::nullopt,
         {},
         k_no_defaults,
         std::string(k_missing_id)},
        {"missing secret",
         "[oauth]\ngoogle_client_id = \"a\"\n",
         {},
         k_no_defaults,
         std::string(k_missing_secret)},
    };
}

class OAuthConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_env.set("HOME", m_home.path().string());
        for (const char* name : {"QUILLMARK_GOOGLE_CLIENT_ID", "QUILLMARK_GOOGLE_CLIENT_SECRET",
                                 "QUILLMARK_MICROSOFT_CLIENT_ID"}) {
            // nullopt removes the variable, so a value set in the developer's shell cannot
            // override a case's file or defaults.
            m_env.set(name, std::nullopt);
        }
    }

    // Replaces an earlier file. Binary mode writes the bytes as given, such as the lone 0xFF of
    // one case, and the temporary stream closes at the end of the statement, so the text is in the
    // file before load runs.
    void write_config(const std::string& text) {
        fs::create_directories(m_home.path() / ".corvale");
        std::ofstream(m_home.path() / ".corvale" / "config.toml", std::ios::binary) << text;
    }

    testing::TempDir m_home;
    testing::ScopedEnv m_env;
};

TEST_F(OAuthConfigTest, ResolvesEachSettingFromItsSources) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // Clears the file of the case before: a case without one must find none. Removing a
        // missing folder is no error.
        fs::remove_all(m_home.path() / ".corvale");
        if (c.file) {
            write_config(*c.file);
        }
        // Lives for one turn of the loop. Later cases count on its variables being undone: the "m"
        // set for Microsoft in one case would otherwise replace the "default-ms" expected in the
        // next.
        testing::ScopedEnv env;
        for (const auto& [name, value] : c.env) {
            env.set(name, value);
        }
        try {
            OAuthConfig config = OAuthConfig::load(c.defaults);
            // Guards the std::get below, which would throw on the other alternative. A failed
            // ASSERT leaves the whole test, so the remaining cases do not run.
            ASSERT_TRUE(std::holds_alternative<Expected>(c.result)) << "loaded without error";
            const Expected& expected = std::get<Expected>(c.result);
            EXPECT_EQ(config.google_client_id, expected.google_client_id);
            EXPECT_EQ(config.google_client_secret, expected.google_client_secret);
            EXPECT_EQ(config.microsoft_client_id, expected.microsoft_client_id);
        } catch (const Error& e) {
            ASSERT_TRUE(std::holds_alternative<std::string>(c.result)) << e.what();
            EXPECT_EQ(e.what(), std::get<std::string>(c.result));
        }
    }
}

// An unset HOME gives no path at all, while an empty one gives a path relative to the current
// folder. The existence check works because this test never calls write_config.
TEST_F(OAuthConfigTest, ConfigPathFollowsHomeAndCreatesNothing) {
    EXPECT_EQ(OAuthConfig::config_path(), m_home.path() / ".corvale" / "config.toml");
    EXPECT_FALSE(fs::exists(m_home.path() / ".corvale"));
    m_env.set("HOME", std::nullopt);
    EXPECT_EQ(OAuthConfig::config_path(), std::nullopt);
    m_env.set("HOME", "");
    EXPECT_EQ(OAuthConfig::config_path(), fs::path(".corvale") / "config.toml");
}

TEST_F(OAuthConfigTest, WithoutHomeTheEnvironmentAndDefaultsStillApply) {
    m_env.set("HOME", std::nullopt);
    m_env.set("QUILLMARK_GOOGLE_CLIENT_ID", "env-id");
    OAuthConfig config = OAuthConfig::load(k_all_defaults);
    EXPECT_EQ(config.google_client_id, "env-id");
    EXPECT_EQ(config.google_client_secret, "default-secret");
}

TEST_F(OAuthConfigTest, EmptyHomeReadsTheRelativePath) {
    // The current folder belongs to the whole process, so it is put back before the checks. Until
    // then the relative .corvale/config.toml names the file that write_config puts under m_home.
    const fs::path previous = fs::current_path();
    fs::current_path(m_home.path());
    write_config("[oauth]\ngoogle_client_id = \"rel-id\"\ngoogle_client_secret = \"rel-secret\"\n");
    m_env.set("HOME", "");
    OAuthConfig config = OAuthConfig::load(k_no_defaults);
    fs::current_path(previous);
    EXPECT_EQ(config.google_client_id, "rel-id");
    EXPECT_EQ(config.google_client_secret, "rel-secret");
}

// A setting left empty in the build has to become nullopt, not a present but empty default.
TEST(OAuthDefaultsTest, UnsetBuildSettingsAreAbsent) {
    // This build leaves the three CMake settings empty.
    OAuthDefaults defaults = OAuthDefaults::from_build();
    EXPECT_EQ(defaults.google_client_id, std::nullopt);
    EXPECT_EQ(defaults.google_client_secret, std::nullopt);
    EXPECT_EQ(defaults.microsoft_client_id, std::nullopt);
}

TEST_F(OAuthConfigTest, TheExampleTheErrorNamesHoldsTheThreeSettingsCommentedOut) {
    std::ifstream in(fs::path(CORVALE_SOURCE_DIR) / "config.example.toml", std::ios::binary);
    ASSERT_TRUE(in) << "no config.example.toml at the top of the sources";
    const std::string example((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());

    // Copied as it is, it is valid and sets nothing.
    write_config(example);
    try {
        OAuthConfig::load(k_no_defaults);
        FAIL() << "the example set the Google settings";
    } catch (const Error& e) {
        // With both Google values missing, the id is the one reported.
        EXPECT_EQ(e.text(), k_missing_id);
    }

    // With the three settings uncommented, each is read from it.
    std::string uncommented;
    std::istringstream lines(example);
    for (std::string line; std::getline(lines, line);) {
        for (const char* key :
             {"google_client_id", "google_client_secret", "microsoft_client_id"}) {
            // The key must be followed by " = ", so a prose line that merely mentions it stays a
            // comment; "# google_client_id = ..." loses its first two characters and becomes a
            // setting. Other lines are kept as they are, so the table heading must already be live
            // in the example.
            if (line.starts_with(std::string("# ") + key + " = ")) {
                line.erase(0, 2);
            }
        }
        uncommented += line + "\n";
    }
    write_config(uncommented);
    const OAuthConfig config = OAuthConfig::load(k_no_defaults);
    EXPECT_FALSE(config.google_client_id.empty());
    EXPECT_FALSE(config.google_client_secret.empty());
    EXPECT_FALSE(config.microsoft_client_id.empty());
}

}  // namespace
}  // namespace corvale::auth
