#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/quillmark.h"
#include "desktop/commands.h"
#include "json/json.h"
#include "shell/window_shell.h"
#include "storage/db.h"
#include "support/memory_secret_store.h"
#include "support/temp_dir.h"

namespace corvale::testing {

// One answer a page call received.
struct PageAnswer {
    bool ok = false;
    std::string json;  // the JSON text as the page receives it

    bool operator==(const PageAnswer&) const = default;
};

inline void PrintTo(const PageAnswer& answer, std::ostream* out) {
    *out << (answer.ok ? "resolve " : "reject ") << answer.json;
}

// Records every answer it is given; any thread.
class RecordingResponder : public shell::Responder {
  public:
    void resolve(std::string json_text) override { record(true, std::move(json_text)); }
    void reject(std::string json_text) override { record(false, std::move(json_text)); }

    std::vector<PageAnswer> answers() const {
        std::lock_guard lock(m_mutex);
        return m_answers;
    }
    // The one answer, or a failure when there is not exactly one.
    PageAnswer only() const {
        std::vector<PageAnswer> all = answers();
        EXPECT_EQ(all.size(), 1U);
        return all.empty() ? PageAnswer{false, "<no answer>"} : all.front();
    }

  private:
    void record(bool ok, std::string json_text) {
        std::lock_guard lock(m_mutex);
        m_answers.push_back({ok, std::move(json_text)});
    }

    mutable std::mutex m_mutex;
    std::vector<PageAnswer> m_answers;
};

inline PageAnswer rejected(const std::string& text) {
    return {false, json::write_compact(json::Value(text))};
}

// A facade over a temporary store and an in-memory keyring, with the operating-system parts of
// the commands replaced by recorders.
class DesktopFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        auto db = storage::Db::open(m_home.path() / "corvale.sqlite");
        m_db = db.get();
        auto secrets = std::make_unique<MemorySecretStore>();
        m_secrets = secrets.get();
        m_facade = std::make_shared<core::QuillMark>(std::move(db), core::ProviderMap{},
                                                     std::move(secrets), core::steady_clock());
        m_context.facade = m_facade;
        m_context.current_program = [this] { return m_program; };
        m_context.install_cli = [this](const std::filesystem::path& program) {
            m_installed.push_back(program);
        };
        m_context.cli_installed = [] { return false; };
        m_context.run_ignoring_outcome = [this](const std::vector<std::string>& command) {
            m_started.push_back(command);
        };
    }

    types::ConnectedAccount add_account(
        const std::string& alias, types::AccountStatus status = types::AccountStatus::Connected) {
        types::ConnectedAccount account;
        account.id = "acct_gmail_" + alias;
        account.alias = alias;
        account.email = alias + "@example.com";
        account.status = status;
        m_db->upsert_account(account);
        m_secrets->set(account.id, "rt-" + alias);
        return account;
    }

    // Invokes a command as the page does, running worker tasks at once; returns whether the
    // handler took the name and what the page received.
    std::pair<bool, std::vector<PageAnswer>> invoke(
        const std::string& name, const json::Value& args = json::Value::object()) {
        auto responder = std::make_shared<RecordingResponder>();
        const bool handled = desktop::handle_invoke(name, args, responder, m_context,
                                                    [this](std::function<void()> task) {
                                                        ++m_spawned;
                                                        task();
                                                    });
        return {handled, responder->answers()};
    }

    // The one answer to a handled call.
    PageAnswer call(const std::string& name, const json::Value& args = json::Value::object()) {
        auto [handled, answers] = invoke(name, args);
        EXPECT_TRUE(handled) << name;
        EXPECT_EQ(answers.size(), 1U) << name;
        return answers.empty() ? PageAnswer{false, "<no answer>"} : answers.front();
    }

    TempDir m_home;
    storage::Db* m_db = nullptr;
    MemorySecretStore* m_secrets = nullptr;
    std::shared_ptr<core::QuillMark> m_facade;
    desktop::CommandContext m_context;
    std::filesystem::path m_program = "/nonexistent/corvale-desktop";
    std::vector<std::filesystem::path> m_installed;
    std::vector<std::vector<std::string>> m_started;
    int m_spawned = 0;
};

}  // namespace corvale::testing
