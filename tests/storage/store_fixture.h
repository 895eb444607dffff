#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "storage/db.h"
#include "support/temp_dir.h"

namespace corvale::storage::testing {

// A second, plain connection to a store's file, for arranging and inspecting rows
// the way another process or a hand edit would.
class RawConnection {
  public:
    explicit RawConnection(const std::filesystem::path& path);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Runs statements; fails the test on error.
    void exec(const std::string& sql);
    // The first column of the first row as text ("NULL" for NULL, "" without a row).
    std::string text(const std::string& sql);

  private:
    sqlite3* m_connection = nullptr;
};

// Inserts a bare accounts row for each id, as the sign-in would have stored it.
void insert_accounts(RawConnection& raw, const std::vector<std::string>& ids);

// A fresh store in a temporary folder with a raw connection beside it.
class StoreTest : public ::testing::Test {
  protected:
    StoreTest();

    std::filesystem::path db_path() const { return m_dir.path() / "corvale.sqlite"; }

    corvale::testing::TempDir m_dir;
    std::unique_ptr<Db> m_db;
    std::unique_ptr<RawConnection> m_raw;
};

// The texts of an exception and its nested causes, outermost first.
std::vector<std::string> chain_of(const std::function<void()>& action);

}  // namespace corvale::storage::testing
