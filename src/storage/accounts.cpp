/*
 * Keeps the connected accounts in SQLite: reads them, inserts or replaces one, changes its status
 * and deletes it. A read goes from the select through row_to_account, which only copies columns,
 * to RawAccount::into_account, which turns the provider and status texts into typed values or
 * throws. Each Db method here holds m_mutex for its whole run, as they share one connection, and
 * writes of several statements share a transaction. The rowid tells one lifetime of an account id
 * from the next: upsert_account gives it out, account_row reads it and set_account_status_audited
 * demands it back.
 */
#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "storage/db.h"

namespace corvale::storage {
namespace {

// The column order is tied to row_to_account, which reads by index 0 to 10. It ends without a
// WHERE because get_account appends its own.
constexpr std::string_view k_select_accounts =
    "SELECT id, provider, alias, email, display_name, enabled, perm_read, perm_modify, "
    "perm_send, perm_attachments, status FROM accounts";

// The update part leaves out created_at and rowid, so a replaced account keeps both. The number
// bound to ?12 is above every existing row, so only the id can conflict.
constexpr std::string_view k_upsert_account =
    "INSERT INTO accounts (id, provider, alias, email, display_name, enabled, perm_read, "
    "perm_modify, perm_send, perm_attachments, status, updated_at, rowid) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11, datetime('now'), ?12) "
    "ON CONFLICT(id) DO UPDATE SET provider=excluded.provider, alias=excluded.alias, "
    "email=excluded.email, display_name=excluded.display_name, enabled=excluded.enabled, "
    "perm_read=excluded.perm_read, perm_modify=excluded.perm_modify, "
    "perm_send=excluded.perm_send, perm_attachments=excluded.perm_attachments, "
    "status=excluded.status, updated_at=datetime('now')";

// Must end in its WHERE condition: set_account_status_audited appends a further AND to it.
constexpr std::string_view k_set_status =
    "UPDATE accounts SET status = ?1, updated_at = datetime('now') WHERE id = ?2";

// The settings key under which the highest row number ever given to an account is kept.
constexpr std::string_view k_last_row_key = "accounts_last_row";

// A new account's row number: above every row there is and every row there ever was, so that an
// account removed and added again is told apart from the one that was removed. A store without
// the key starts from its rows.
constexpr std::string_view k_next_row =
    "SELECT max(coalesce((SELECT max(rowid) FROM accounts), 0), "
    "coalesce((SELECT CAST(value AS INTEGER) FROM settings WHERE key = ?1), 0)) + 1";

// settings.value is a TEXT column, so the number is stored as text and k_next_row casts it back.
constexpr std::string_view k_keep_last_row =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

std::int64_t flag(bool value) {
    return value ? 1 : 0;
}

}  // namespace

RawAccount row_to_account(sqlite3_stmt* row) {
    RawAccount raw;
    raw.id = sqlite::column_text(row, 0);
    raw.provider = sqlite::column_text(row, 1);
    raw.alias = sqlite::column_text(row, 2);
    raw.email = sqlite::column_text(row, 3);
    raw.display_name = sqlite::column_optional_text(row, 4);
    raw.enabled = sqlite::column_integer(row, 5) != 0;
    raw.permissions.read = sqlite::column_integer(row, 6) != 0;
    raw.permissions.modify = sqlite::column_integer(row, 7) != 0;
    raw.permissions.send = sqlite::column_integer(row, 8) != 0;
    raw.permissions.attachments = sqlite::column_integer(row, 9) != 0;
    raw.status = sqlite::column_text(row, 10);
    return raw;
}

// Throws on a provider or status text it does not know, so one such row makes list_accounts fail
// as a whole rather than leave that account out.
types::ConnectedAccount RawAccount::into_account() const {
    const auto provider_value = types::provider_from_str(provider);
    if (!provider_value) {
        throw Error("unknown provider '" + provider + "'");
    }
    const auto status_value = types::account_status_from_str(status);
    if (!status_value) {
        throw Error("unknown status '" + status + "'");
    }
    return types::ConnectedAccount{
        id, *provider_value, alias, email, display_name, enabled, permissions, *status_value,
    };
}

std::vector<types::ConnectedAccount> Db::list_accounts() {
    std::lock_guard lock(m_mutex);
    sqlite::Statement statement(m_connection.get(), k_select_accounts);
    std::vector<types::ConnectedAccount> accounts;
    while (statement.step()) {
        accounts.push_back(row_to_account(statement.row()).into_account());
    }
    return accounts;
}

std::optional<types::ConnectedAccount> Db::get_account(std::string_view id) {
    std::lock_guard lock(m_mutex);
    sqlite::Statement statement(m_connection.get(),
                                std::string(k_select_accounts) + " WHERE id = ?1");
    statement.bind(1, id);
    if (!statement.step()) {
        return std::nullopt;
    }
    return row_to_account(statement.row()).into_account();
}

void Db::upsert_account(const types::ConnectedAccount& account) {
    std::lock_guard lock(m_mutex);
    sqlite::Transaction transaction(m_connection.get());
    sqlite::Statement existing(m_connection.get(), "SELECT 1 FROM accounts WHERE id = ?1");
    existing.bind(1, account.id);
    // Asked before the upsert, because afterwards the row exists in either case.
    const bool replacing = existing.step();
    sqlite::Statement next(m_connection.get(), k_next_row);
    next.bind(1, k_last_row_key);
    // This select yields one row even for an empty store, where it gives max(0, 0) + 1 = 1. With
    // rows 1 and 2 left and 3 on record as the last, it gives max(2, 3) + 1 = 4.
    next.step();
    const std::int64_t row = sqlite::column_integer(next.row(), 0);
    sqlite::Statement statement(m_connection.get(), k_upsert_account);
    statement.bind(1, account.id);
    statement.bind(2, types::to_text(account.provider));
    statement.bind(3, account.alias);
    statement.bind(4, account.email);
    statement.bind_optional(5, account.display_name);
    statement.bind(6, flag(account.enabled));
    statement.bind(7, flag(account.permissions.read));
    statement.bind(8, flag(account.permissions.modify));
    statement.bind(9, flag(account.permissions.send));
    statement.bind(10, flag(account.permissions.attachments));
    statement.bind(11, types::to_text(account.status));
    // A replacement keeps its row and its row number; the number is then not used.
    statement.bind(12, row);
    statement.run();
    // Only a number really given out is recorded, in the same transaction as the account, so the
    // two cannot drift apart.
    if (!replacing) {
        sqlite::Statement keep(m_connection.get(), k_keep_last_row);
        keep.bind(1, k_last_row_key);
        keep.bind(2, std::to_string(row));
        keep.run();
    }
    transaction.commit();
}

std::optional<std::int64_t> Db::account_row(std::string_view id) {
    std::lock_guard lock(m_mutex);
    sqlite::Statement statement(m_connection.get(), "SELECT rowid FROM accounts WHERE id = ?1");
    statement.bind(1, id);
    if (!statement.step()) {
        return std::nullopt;
    }
    return sqlite::column_integer(statement.row(), 0);
}

bool Db::set_account_status(std::string_view id, types::AccountStatus status) {
    std::lock_guard lock(m_mutex);
    sqlite::Statement statement(m_connection.get(), k_set_status);
    statement.bind(1, types::to_text(status));
    statement.bind(2, id);
    statement.run();
    // SQLite counts the rows the WHERE matched, even when the status was the same already; false
    // therefore means that no account has this id.
    return sqlite3_changes(m_connection.get()) > 0;
}

// The row is the one account_row gave earlier. If the account had row 3 then and was since removed
// and added again as row 4, nothing matches: its new status stays as it is, no audit entry is
// written and the result is false.
bool Db::set_account_status_audited(std::string_view id, std::int64_t row,
                                    types::AccountStatus status, std::string alias,
                                    types::Provider provider, std::string action) {
    std::lock_guard lock(m_mutex);
    sqlite::Transaction transaction(m_connection.get());
    sqlite::Statement statement(m_connection.get(), std::string(k_set_status) + " AND rowid = ?3");
    statement.bind(1, types::to_text(status));
    statement.bind(2, id);
    statement.bind(3, row);
    statement.run();
    // Must be read before insert_audit, whose own insert would replace the count.
    if (sqlite3_changes(m_connection.get()) == 0) {
        return false;
    }
    // insert_audit takes no lock, so it can run under the one held here; status and entry are
    // committed together.
    insert_audit(std::move(alias), provider, std::move(action), true, std::nullopt);
    transaction.commit();
    return true;
}

bool Db::delete_account(std::string_view id) {
    std::lock_guard lock(m_mutex);
    // One transaction, so that a failure of the second delete cannot leave an account
    // whose local identifiers are already gone.
    sqlite::Transaction transaction(m_connection.get());
    sqlite::Statement local_ids(m_connection.get(), "DELETE FROM local_ids WHERE account_id = ?1");
    local_ids.bind(1, id);
    local_ids.run();
    sqlite::Statement account(m_connection.get(), "DELETE FROM accounts WHERE id = ?1");
    account.bind(1, id);
    account.run();
    // Counts the latest statement only, so removed local identifiers do not matter: the result
    // says whether the account itself was there.
    const bool deleted = sqlite3_changes(m_connection.get()) > 0;
    transaction.commit();
    return deleted;
}

}  // namespace corvale::storage
