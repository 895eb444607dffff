/*
 * Turns SQLite result codes into exceptions and ties connections, statements and transactions to
 * object lifetimes. A caller prepares a Statement, binds its parameters, calls step() and reads
 * columns from row() while the last step() returned true. Failures pass through throw_error, which
 * reads the message held by the connection, so it has to run before another call on that
 * connection replaces the message.
 */
#include "storage/sqlite.h"

#include <climits>

#include "base/error.h"

namespace corvale::storage::sqlite {
namespace {

std::string_view kind_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "integer";
        case SQLITE_FLOAT:
            return "real";
        case SQLITE_TEXT:
            return "text";
        case SQLITE_BLOB:
            return "blob";
        default:
            return "null";
    }
}

// Column names can be null when SQLite runs out of memory, hence the "?" fallback.
[[noreturn]] void throw_column_error(sqlite3_stmt* row, int column, int found,
                                     std::string_view expected) {
    const char* name = sqlite3_column_name(row, column);
    throw Error("invalid column type " + std::string(kind_name(found)) + " at index " +
                std::to_string(column) + " (" + (name != nullptr ? name : "?") + "), expected " +
                std::string(expected));
}

// The text pointer is fetched before the byte count, so the count describes the UTF-8 form just
// returned. Building the string from that count keeps embedded NUL characters.
std::string read_text(sqlite3_stmt* row, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    const int size = sqlite3_column_bytes(row, column);
    return text != nullptr ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

// With close_v2, a connection that still has unfinalized statements is released once the last of
// them is finalized.
void ConnectionCloser::operator()(sqlite3* connection) const noexcept {
    sqlite3_close_v2(connection);
}

void throw_error(sqlite3* connection, int code) {
    const char* message = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(code);
    throw Error(message != nullptr ? message : sqlite3_errstr(code));
}

void exec(sqlite3* connection, const char* sql) {
    const int code = sqlite3_exec(connection, sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) {
        throw_error(connection, code);
    }
}

std::string column_text(sqlite3_stmt* row, int column) {
    // The type is taken before the value is read, because SQLite leaves it undefined after a
    // conversion.
    const int type = sqlite3_column_type(row, column);
    if (type != SQLITE_TEXT) {
        throw_column_error(row, column, type, "text");
    }
    return read_text(row, column);
}

std::optional<std::string> column_optional_text(sqlite3_stmt* row, int column) {
    const int type = sqlite3_column_type(row, column);
    if (type == SQLITE_NULL) {
        return std::nullopt;
    }
    if (type != SQLITE_TEXT) {
        throw_column_error(row, column, type, "text or null");
    }
    return read_text(row, column);
}

std::int64_t column_integer(sqlite3_stmt* row, int column) {
    const int type = sqlite3_column_type(row, column);
    if (type != SQLITE_INTEGER) {
        throw_column_error(row, column, type, "integer");
    }
    return sqlite3_column_int64(row, column);
}

Statement::Statement(sqlite3* connection, std::string_view sql) : m_connection(connection) {
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in the text is compiled; the null tail argument discards where it
    // ended.
    const int code =
        sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    m_stmt.reset(stmt);
    if (code != SQLITE_OK) {
        throw_error(connection, code);
    }
}

void Statement::check_bind(int code) {
    if (code != SQLITE_OK) {
        throw_error(m_connection, code);
    }
}

void Statement::bind(int index, std::string_view text) {
    // A larger size would not fit the int length parameter, and a negative length makes SQLite
    // read up to a terminator instead.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        throw_error(nullptr, SQLITE_TOOBIG);
    }
    // A null data pointer would bind SQL NULL; an empty text must stay an empty text.
    const char* data = text.data() != nullptr ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
    // away before step().
    check_bind(sqlite3_bind_text(m_stmt.get(), index, data, static_cast<int>(text.size()),
                                 SQLITE_TRANSIENT));
}

void Statement::bind(int index, std::int64_t number) {
    check_bind(sqlite3_bind_int64(m_stmt.get(), index, number));
}

void Statement::bind_optional(int index, const std::optional<std::string>& text) {
    if (text) {
        bind(index, std::string_view(*text));
    } else {
        check_bind(sqlite3_bind_null(m_stmt.get(), index));
    }
}

bool Statement::step() {
    const int code = sqlite3_step(m_stmt.get());
    if (code == SQLITE_ROW) {
        return true;
    }
    if (code == SQLITE_DONE) {
        return false;
    }
    throw_error(m_connection, code);
}

void Statement::run() {
    while (step()) {
    }
}

Transaction::Transaction(sqlite3* connection) : m_connection(connection) {
    // IMMEDIATE takes the write lock now, so a competing writer shows up here and not midway
    // through the work. If this throws, the destructor does not run and no ROLLBACK is sent.
    exec(connection, "BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (m_open) {
        // Nothing to report from here: the error that got us here is already on its way.
        sqlite3_exec(m_connection, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Transaction::commit() {
    exec(m_connection, "COMMIT");
    // Reached only when COMMIT succeeded; after a failed one m_open stays true and the destructor
    // rolls back.
    m_open = false;
}

}  // namespace corvale::storage::sqlite
