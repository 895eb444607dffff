/*
 * Writes and reads the audit log, and lists and settles the confirmations that wait for an answer.
 * record_audit takes the mutex and hands over to insert_audit, which other Db methods can call
 * while they already hold it. Both lists come newest first, ordered by falling id.
 */
#include <cstdint>
#include <limits>
#include <utility>

#include "base/error.h"
#include "storage/db.h"

namespace corvale::storage {

void Db::record_audit(std::optional<std::string> alias, std::optional<types::Provider> provider,
                      std::string action, bool success, std::optional<std::string> error_category) {
    std::lock_guard lock(m_mutex);
    insert_audit(std::move(alias), provider, std::move(action), success, std::move(error_category));
}

// The caller must hold m_mutex. The id and the time are not given here; the table fills them in.
void Db::insert_audit(std::optional<std::string> alias, std::optional<types::Provider> provider,
                      std::string action, bool success, std::optional<std::string> error_category) {
    sqlite::Statement statement(m_connection.get(),
                                "INSERT INTO audit_log (account_alias, provider, action, success, "
                                "error_category) VALUES (?1, ?2, ?3, ?4, ?5)");
    statement.bind_optional(1, alias);
    statement.bind_optional(
        2, provider ? std::optional<std::string>(types::to_text(*provider)) : std::nullopt);
    statement.bind(3, action);
    statement.bind(4, std::int64_t{success ? 1 : 0});
    statement.bind_optional(5, error_category);
    statement.run();
}

// Starts from the largest 64-bit value, so the strict comparison in audit_before lets through
// every id below it.
std::vector<types::AuditEvent> Db::recent_audit(std::uint32_t limit) {
    return audit_before(std::numeric_limits<std::int64_t>::max(), limit);
}

// Pages backwards through the log: pass the smallest id of one page to get the next. With ids 1 to
// 5 and a limit of 2, recent_audit gives 5 and 4, then before_id 4 gives 3 and 2, and before_id 2
// gives 1. The bound itself is left out, so no entry comes twice.
std::vector<types::AuditEvent> Db::audit_before(std::int64_t before_id, std::uint32_t limit) {
    std::lock_guard lock(m_mutex);
    sqlite::Statement statement(
        m_connection.get(),
        "SELECT id, at, account_alias, provider, action, success, error_category FROM audit_log "
        "WHERE id < ?2 ORDER BY id DESC LIMIT ?1");
    // Widened from 32 unsigned bits, the limit cannot turn negative, which SQLite would take as no
    // limit; 0 gives an empty list.
    statement.bind(1, std::int64_t{limit});
    statement.bind(2, before_id);
    std::vector<types::AuditEvent> events;
    while (statement.step()) {
        sqlite3_stmt* row = statement.row();
        // The provider stays plain text here, so an entry with a provider name that is no longer
        // known can still be read.
        events.push_back(types::AuditEvent{
            sqlite::column_integer(row, 0),
            sqlite::column_text(row, 1),
            sqlite::column_optional_text(row, 2),
            sqlite::column_optional_text(row, 3),
            sqlite::column_text(row, 4),
            sqlite::column_integer(row, 5) != 0,
            sqlite::column_optional_text(row, 6),
        });
    }
    return events;
}

std::vector<types::Confirmation> Db::list_confirmations(std::string status) {
    std::lock_guard lock(m_mutex);
    sqlite::Statement statement(m_connection.get(),
                                "SELECT id, created_at, account_id, action, detail, status "
                                "FROM confirmations WHERE status = ?1 ORDER BY id DESC");
    // Compared as it stands: a status that no row has gives an empty list, not an error.
    statement.bind(1, status);
    std::vector<types::Confirmation> confirmations;
    while (statement.step()) {
        sqlite3_stmt* row = statement.row();
        confirmations.push_back(types::Confirmation{
            sqlite::column_integer(row, 0),
            sqlite::column_text(row, 1),
            sqlite::column_optional_text(row, 2),
            sqlite::column_text(row, 3),
            sqlite::column_optional_text(row, 4),
            sqlite::column_text(row, 5),
        });
    }
    return confirmations;
}

// Only a pending confirmation can be settled, so the first answer stands: denying one already
// approved changes nothing and returns false, as does an unknown id.
bool Db::resolve_confirmation(std::int64_t id, bool approve) {
    std::lock_guard lock(m_mutex);
    sqlite::Statement statement(
        m_connection.get(),
        "UPDATE confirmations SET status = ?1, resolved_at = datetime('now') "
        "WHERE id = ?2 AND status = 'pending'");
    statement.bind(1, std::string_view(approve ? "approved" : "denied"));
    statement.bind(2, id);
    statement.run();
    return sqlite3_changes(m_connection.get()) > 0;
}

}  // namespace corvale::storage
