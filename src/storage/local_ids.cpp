#include <charconv>
#include <limits>

#include "base/error.h"
#include "storage/db.h"

namespace corvale::storage {
namespace {

constexpr std::string_view k_message_prefix = "local_msg_";

// The number of a local message id: an optional sign and one or more ASCII digits,
// nothing else, within the signed 64-bit range. Leading zeros are accepted.
std::optional<std::int64_t> parse_seq(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    constexpr auto k_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > k_max) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > k_max + 1) {
        return std::nullopt;
    }
    // -(k_max + 1) is the smallest value; compute it without overflowing.
    return magnitude == k_max + 1 ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::optional<std::string> Db::mint(std::string_view kind, types::Provider provider,
                                    std::string_view account_id, std::string_view provider_id) {
    const bool is_message = kind == "msg";
    const std::string prefix = is_message ? "local_msg_" : "local_draft_";
    std::lock_guard lock(m_mutex);
    for (;;) {
        {
            // The account is looked at in the same statement as the identifier, so an answer
            // never pairs an identifier with an account that another process has just removed.
            sqlite::Statement lookup(
                m_connection.get(),
                is_message ? "SELECT (SELECT seq FROM local_ids WHERE kind='msg' AND "
                             "account_id=?1 AND provider_id=?2), "
                             "EXISTS (SELECT 1 FROM accounts WHERE id=?1)"
                           : "SELECT (SELECT seq FROM local_ids WHERE kind='draft' AND "
                             "account_id=?1 AND provider_id=?2), "
                             "EXISTS (SELECT 1 FROM accounts WHERE id=?1)");
            lookup.bind(1, account_id);
            lookup.bind(2, provider_id);
            lookup.step();
            if (sqlite::column_integer(lookup.row(), 1) == 0) {
                return std::nullopt;
            }
            if (sqlite3_column_type(lookup.row(), 0) != SQLITE_NULL) {
                return prefix + std::to_string(sqlite::column_integer(lookup.row(), 0));
            }
        }
        // The insert carries its own test for the account: a removal in another process between
        // the lookup and this statement then leaves no row behind for an account that is gone.
        // Another process may also write the same origin in between; its row is then the answer,
        // found by the next lookup, and never a failure of this mint.
        sqlite::Statement insert(m_connection.get(),
                                 is_message
                                     ? "INSERT INTO local_ids (kind, provider, account_id, "
                                       "provider_id) SELECT 'msg', ?1, ?2, ?3 "
                                       "WHERE EXISTS (SELECT 1 FROM accounts WHERE id=?2) "
                                       "ON CONFLICT (kind, account_id, provider_id) DO NOTHING"
                                     : "INSERT INTO local_ids (kind, provider, account_id, "
                                       "provider_id) SELECT 'draft', ?1, ?2, ?3 "
                                       "WHERE EXISTS (SELECT 1 FROM accounts WHERE id=?2) "
                                       "ON CONFLICT (kind, account_id, provider_id) DO NOTHING");
        insert.bind(1, types::to_text(provider));
        insert.bind(2, account_id);
        insert.bind(3, provider_id);
        insert.run();
        if (sqlite3_changes(m_connection.get()) > 0) {
            return prefix + std::to_string(sqlite3_last_insert_rowid(m_connection.get()));
        }
    }
}

std::optional<std::string> Db::mint_local_id(const ProviderRef& origin) {
    return mint("msg", origin.provider, origin.account_id, origin.provider_message_id);
}

std::optional<std::string> Db::mint_draft_id(types::Provider provider, std::string_view account_id,
                                             std::string_view provider_draft_id) {
    return mint("draft", provider, account_id, provider_draft_id);
}

std::optional<ProviderRef> Db::resolve_local_id(std::string_view local_id) {
    if (!local_id.starts_with(k_message_prefix)) {
        return std::nullopt;
    }
    const auto seq = parse_seq(local_id.substr(k_message_prefix.size()));
    if (!seq) {
        return std::nullopt;
    }
    std::lock_guard lock(m_mutex);
    sqlite::Statement statement(
        m_connection.get(),
        "SELECT provider, account_id, provider_id FROM local_ids WHERE kind='msg' AND seq=?1");
    statement.bind(1, *seq);
    if (!statement.step()) {
        return std::nullopt;
    }
    const auto provider = types::provider_from_str(sqlite::column_text(statement.row(), 0));
    if (!provider) {
        return std::nullopt;
    }
    return ProviderRef{*provider, sqlite::column_text(statement.row(), 1),
                       sqlite::column_text(statement.row(), 2)};
}

}  // namespace corvale::storage
