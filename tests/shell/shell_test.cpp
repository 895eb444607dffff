#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "desktop/assets.h"
#include "desktop/config.h"
#include "desktop/desktop_fixture.h"
#include "shell/bridge.h"
#include "shell/brotli.h"
#include "shell/task_pool.h"

namespace corvale::testing {
namespace {

constexpr const char* k_token = "test-token";
constexpr const char* k_page = "corvale://app/index.html";

// An updater that offers a fixed version and records installs.
class FakeUpdater : public shell::Updater {
  public:
    explicit FakeUpdater(std::vector<std::string>* installed) : m_installed(installed) {}
    std::optional<shell::AvailableUpdate> check() const override {
        return shell::AvailableUpdate{"0.2.0", {}};
    }
    void download_and_install(const shell::AvailableUpdate& update) const override {
        m_installed->push_back(update.version);
    }

  private:
    std::vector<std::string>* m_installed;
};

struct Delivered {
    std::int64_t id;
    bool ok;
    std::string json;
    bool operator==(const Delivered&) const = default;
};

void PrintTo(const Delivered& delivered, std::ostream* out) {
    *out << "{" << delivered.id << ", " << (delivered.ok ? "resolve" : "reject") << ", "
         << delivered.json << "}";
}

// A bridge over the real configuration, an invoke handler that answers "echo" at once and keeps
// the responder of "hold" for the test to answer, workers that run at once, and a window's thread
// whose tasks run when the test says.
class BridgeTest : public ::testing::Test {
  protected:
    BridgeTest()
        : m_bridge(
              desktop::app_config(),
              [this](const std::string& name, const json::Value& args,
                     std::shared_ptr<shell::Responder> responder) {
                  m_handled.push_back(name);
                  if (name == "hold") {
                      m_held.push_back(std::move(responder));
                      return true;
                  }
                  if (name != "echo") {
                      return false;
                  }
                  responder->resolve(json::write_compact(args));
                  return true;
              },
              [](std::function<void()> task) { task(); },
              [this](std::function<void()> task) { m_window_tasks.push_back(std::move(task)); },
              std::make_unique<FakeUpdater>(&m_installed),
              [this] {
                  m_quits_at_relaunch.push_back(m_quits);
                  if (!m_relaunch_failure.empty()) {
                      throw Error(m_relaunch_failure);
                  }
              },
              k_token) {
        m_bridge.on_quit([this] { ++m_quits; });
    }

    // Posts a message as the page in the window with that label at that address would, and
    // returns what reached the page once the window's thread has run.
    std::vector<Delivered> post(const std::string& message, const std::string& label = "main",
                                const std::string& address = k_page) {
        m_bridge.receive(label, address, message,
                         [this](std::int64_t id, bool ok, std::string json_text) {
                             m_delivered.push_back({id, ok, std::move(json_text)});
                         });
        return run_window();
    }

    // Runs the tasks queued for the window's thread; returns what reached the page.
    std::vector<Delivered> run_window() {
        while (!m_window_tasks.empty()) {
            std::vector<std::function<void()>> tasks = std::move(m_window_tasks);
            m_window_tasks.clear();
            for (const auto& task : tasks) {
                task();
            }
        }
        return std::exchange(m_delivered, {});
    }

    static std::string message(const std::string& cmd,
                               const json::Value& args = json::Value::object(),
                               const std::string& token = k_token, std::int64_t id = 7) {
        return json::write_compact(
            json::Value{{"token", token}, {"id", id}, {"cmd", cmd}, {"args", args}});
    }

    std::vector<std::string> m_handled;
    std::vector<std::shared_ptr<shell::Responder>> m_held;
    std::vector<std::function<void()>> m_window_tasks;
    std::vector<Delivered> m_delivered;
    std::vector<std::string> m_installed;
    int m_quits = 0;
    // How many quits had happened at each relaunch; the relaunch fails with this text when set.
    std::vector<int> m_quits_at_relaunch;
    std::string m_relaunch_failure;
    shell::Bridge m_bridge;
};

TEST_F(BridgeTest, DeliversCallsAndRefusesNamesNobodyHandles) {
    EXPECT_EQ(post(message("echo", {{"a", "<b>"}})),
              (std::vector<Delivered>{{7, true, R"({"a":"<b>"})"}}));
    EXPECT_EQ(post(message("Echo")),
              (std::vector<Delivered>{{7, false, R"("command Echo not found")"}}));
    EXPECT_EQ(
        post(message("echo", {true, true, true})),
        (std::vector<Delivered>{
            {7, false,
             R"("invalid args for command `echo`: invalid type: sequence, expected a map")"}}));
    EXPECT_EQ(m_handled, (std::vector<std::string>{"echo", "Echo"}));
}

TEST_F(BridgeTest, DropsMessagesFromOtherOriginsOrWithoutTheToken) {
    struct Case {
        std::string what;
        std::string message;
        std::string address;
    };
    const std::vector<Case> cases{
        {"another origin", message("echo"), "https://example.com/index.html"},
        {"a look-alike host", message("echo"), "corvale://app.example.com/index.html"},
        {"the bare scheme", message("echo"), "corvale://app"},
        {"no address", message("echo"), ""},
        {"a wrong token", message("echo", json::Value::object(), "guess"), k_page},
        {"no token", R"({"id":1,"cmd":"echo","args":{}})", k_page},
        {"not JSON", "echo", k_page},
        {"not an object", R"(["echo"])", k_page},
        {"no id", R"({"token":"test-token","cmd":"echo"})", k_page},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(post(c.message, "main", c.address).empty());
    }
    EXPECT_TRUE(m_handled.empty());
}

// A page started afresh numbers its calls from 1 again: an answer to the document before it,
// whether it came before or after the new one started, must not settle the new one's call.
TEST_F(BridgeTest, AnAnswerForAPageThatIsGoneIsDropped) {
    EXPECT_TRUE(post(message("hold", json::Value::object(), k_token, 1)).empty());
    EXPECT_TRUE(post(message("hold", json::Value::object(), k_token, 2)).empty());
    ASSERT_EQ(m_held.size(), 2U);

    // The first answer is on its way to the window when the new document starts; the second
    // comes once it has started.
    m_held[0]->resolve(R"({"email":"first@example.com"})");
    m_bridge.page_started();
    m_held[1]->reject(R"("late")");
    EXPECT_EQ(run_window(), std::vector<Delivered>{});

    // The new document's calls, with the same numbers, get their own answers.
    EXPECT_TRUE(post(message("hold", json::Value::object(), k_token, 1)).empty());
    EXPECT_EQ(post(message("echo", {{"n", 2}}, k_token, 2)),
              (std::vector<Delivered>{{2, true, R"({"n":2})"}}));
    ASSERT_EQ(m_held.size(), 3U);
    m_held[2]->resolve(R"({"email":"second@example.com"})");
    EXPECT_EQ(run_window(),
              (std::vector<Delivered>{{1, true, R"({"email":"second@example.com"})"}}));
}

TEST_F(BridgeTest, OnlyTheMainWindowReachesTheUpdaterAndTheProcess) {
    for (const std::string cmd : {"plugin:updater|check", "plugin:updater|download_and_install",
                                  "plugin:process|relaunch", "plugin:process|exit"}) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(
            post(message(cmd), "settings"),
            (std::vector<Delivered>{{7, false, "\"" + cmd + " not allowed on window settings\""}}));
    }
    EXPECT_TRUE(m_installed.empty());
    EXPECT_EQ(m_quits, 0);
    EXPECT_TRUE(m_quits_at_relaunch.empty());

    EXPECT_EQ(post(message("plugin:updater|download_and_install")),
              (std::vector<Delivered>{{7, false, R"("no update has been found")"}}));
    EXPECT_EQ(post(message("plugin:updater|check")),
              (std::vector<Delivered>{{7, true, R"({"version":"0.2.0"})"}}));
    EXPECT_EQ(post(message("plugin:updater|download_and_install")),
              (std::vector<Delivered>{{7, true, "null"}}));
    EXPECT_EQ(m_installed, std::vector<std::string>{"0.2.0"});

    EXPECT_EQ(post(message("plugin:process|relaunch")),
              (std::vector<Delivered>{{7, true, "null"}}));
    EXPECT_EQ(m_quits, 1);
    EXPECT_EQ(m_quits_at_relaunch, std::vector<int>{0});
    EXPECT_EQ(post(message("plugin:process|exit")), (std::vector<Delivered>{{7, true, "null"}}));
    EXPECT_EQ(m_quits, 2);
    EXPECT_EQ(m_quits_at_relaunch, std::vector<int>{0});
    EXPECT_EQ(post(message("plugin:process|sleep")),
              (std::vector<Delivered>{{7, false, R"("command plugin:process|sleep not found")"}}));
}

TEST_F(BridgeTest, AFailedRelaunchIsReportedAndTheWindowStays) {
    m_relaunch_failure = "cannot start /opt/corvale/corvale-desktop: Permission denied";
    EXPECT_EQ(
        post(message("plugin:process|relaunch")),
        (std::vector<Delivered>{
            {7, false, R"("cannot start /opt/corvale/corvale-desktop: Permission denied")"}}));
    EXPECT_EQ(m_quits, 0);

    m_relaunch_failure.clear();
    EXPECT_EQ(post(message("plugin:process|relaunch")),
              (std::vector<Delivered>{{7, true, "null"}}));
    EXPECT_EQ(m_quits, 1);
    EXPECT_EQ(m_quits_at_relaunch, (std::vector<int>{0, 0}));
}

// That frames get no bridge is shown in the real window (tests/desktop_window/frame_test.cpp).
TEST_F(BridgeTest, InjectedScriptCarriesTheToken) {
    EXPECT_THAT(m_bridge.injected_script(false),
                ::testing::HasSubstr(R"(const token = "test-token";)"));
}

TEST(EmbeddedPage, ExpandsToTheSelfContainedPage) {
    const std::string page = shell::brotli_decompress(desktop::index_html_brotli());
    EXPECT_THAT(page, ::testing::StartsWith("<!doctype html>"));
    EXPECT_THAT(page, ::testing::HasSubstr("<title>Corvale</title>"));
    EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr(" src=")));
    EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr("href=")));
    EXPECT_LT(desktop::index_html_brotli().size(), page.size());
}

TEST(EmbeddedPage, DamagedDataIsRefused) {
    std::vector<std::uint8_t> damaged(desktop::index_html_brotli().begin(),
                                      desktop::index_html_brotli().end());
    damaged.resize(damaged.size() / 2);
    EXPECT_THROW(
        {
            try {
                shell::brotli_decompress(damaged);
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "corrupt brotli data");
                throw;
            }
        },
        Error);
}

TEST(TaskPool, TasksThatWaitForEachOtherBothRun) {
    // Each task waits, without a limit, until the other has started: only a pool that gives the
    // second task a worker of its own while the first one waits lets both finish. The test
    // itself waits for a minute at most and then lets the tasks go, so a pool that queues the
    // second task behind the first fails here instead of hanging.
    struct Meeting {
        std::mutex mutex;
        std::condition_variable changed;
        int arrived = 0;
        int finished = 0;
        bool given_up = false;
    };
    auto meeting = std::make_shared<Meeting>();
    auto meet = [meeting] {
        std::unique_lock lock(meeting->mutex);
        ++meeting->arrived;
        meeting->changed.notify_all();
        meeting->changed.wait(lock, [&] { return meeting->arrived == 2 || meeting->given_up; });
        ++meeting->finished;
        meeting->changed.notify_all();
    };
    shell::TaskPool pool;
    pool.spawn(meet);
    pool.spawn(meet);
    std::unique_lock lock(meeting->mutex);
    const bool both = meeting->changed.wait_for(lock, std::chrono::minutes(1),
                                                [&] { return meeting->finished == 2; });
    meeting->given_up = true;
    meeting->changed.notify_all();
    EXPECT_TRUE(both) << meeting->arrived << " of the two tasks started";
}

}  // namespace
}  // namespace corvale::testing
