/*
 * Pairs a store opened through Db with a direct SQLite connection to the same file, so tests can
 * arrange or inspect rows without going through the store's own code. SQL errors on that
 * connection are recorded as non-fatal failures, so the calling test carries on after them.
 */
#include "store_fixture.h"

#include "base/error.h"

namespace corvale::storage::testing {

RawConnection::RawConnection(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &m_connection) != SQLITE_OK) {
        ADD_FAILURE() << "opening " << path << ": " << sqlite3_errmsg(m_connection);
    }
    // Waits up to five seconds for a lock held by another connection, such as the store's own,
    // instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(m_connection, 5000);
}

RawConnection::~RawConnection() {
    sqlite3_close(m_connection);
}

void RawConnection::exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(m_connection, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << (error != nullptr ? error : "?");
    }
    sqlite3_free(error);
}

std::string RawConnection::text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_connection, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(m_connection);
        return "";
    }
    std::string result;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        result = value != nullptr ? value : "NULL";
    }
    sqlite3_finalize(stmt);
    return result;
}

void insert_accounts(RawConnection& raw, const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
        raw.exec("INSERT INTO accounts (id, provider, alias, email) VALUES ('" + id +
                 "', 'gmail', '" + id + "', '" + id + "@example.com')");
    }
}

// Members initialise in declaration order, so the temporary folder exists before db_path() is
// used, and Db opens the file before the raw connection does.
StoreTest::StoreTest()
    : m_db(Db::open(db_path())), m_raw(std::make_unique<RawConnection>(db_path())) {}

std::vector<std::string> chain_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return error_chain(e);
    }
    return {"(no error)"};
}

}  // namespace corvale::storage::testing
