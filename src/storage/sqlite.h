#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace corvale::storage::sqlite {

struct ConnectionCloser {
    void operator()(sqlite3* connection) const noexcept;
};
// An open connection, closed when dropped.
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// Throws corvale::Error with SQLite's own message for a failed call on the connection
// (or for the result code alone when there is no connection). Any thread holding the connection.
[[noreturn]] void throw_error(sqlite3* connection, int code);

// Runs a batch of statements that return no rows we need; throws corvale::Error on failure.
void exec(sqlite3* connection, const char* sql);

// Column readers that refuse a value of another storage class instead of converting it.
// Each throws corvale::Error naming the column and the kinds found and expected.
std::string column_text(sqlite3_stmt* row, int column);
std::optional<std::string> column_optional_text(sqlite3_stmt* row, int column);
std::int64_t column_integer(sqlite3_stmt* row, int column);

// One prepared statement, finalized when dropped. Used by one thread at a time.
class Statement {
  public:
    // Prepares the statement; throws corvale::Error on failure.
    Statement(sqlite3* connection, std::string_view sql);

    // Bind by parameter number (?1 is 1); throw corvale::Error on failure.
    void bind(int index, std::string_view text);
    void bind(int index, std::int64_t number);
    void bind_optional(int index, const std::optional<std::string>& text);

    // Steps once: true when a row is ready, false when done; throws corvale::Error on failure.
    bool step();
    // Steps until done, ignoring rows; throws corvale::Error on failure.
    void run();

    sqlite3_stmt* row() const { return m_stmt.get(); }

  private:
    struct Finalizer {
        void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
    };

    void check_bind(int code);

    sqlite3* m_connection;
    std::unique_ptr<sqlite3_stmt, Finalizer> m_stmt;
};

// A write transaction, rolled back when dropped without commit(). Throws corvale::Error on failure.
class Transaction {
  public:
    explicit Transaction(sqlite3* connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

  private:
    sqlite3* m_connection;
    bool m_open = true;
};

}  // namespace corvale::storage::sqlite
