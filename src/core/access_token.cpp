/*
 * Hands out an account's access token, from an in-memory cache while it is fresh and otherwise by
 * trading the stored refresh token at the provider's endpoint. A new token is cached before it is
 * returned. With no refresh token stored, or when the endpoint wants a new sign-in, the account is
 * marked and the call throws. The mutex covers only the map, so the lock is not held during the
 * network request.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "auth/config.h"
#include "auth/refresh.h"
#include "core/quillmark.h"

namespace corvale::core {
namespace {

// The endpoint's lifetime less a minute of margin, but never under 30 seconds.
std::uint64_t lifetime_seconds(std::uint64_t expires_in) {
    // Tests before subtracting because the unsigned difference would wrap: 3600 gives 3540, 70
    // gives 10 and is raised to 30, and 0 gives 30.
    return std::max<std::uint64_t>(expires_in > 60 ? expires_in - 60 : 0, 30);
}

}  // namespace

std::string QuillMark::access_token(const types::ConnectedAccount& account) const {
    if (account.provider == types::Provider::Imap) {
        return std::string();
    }
    if (std::optional<std::string> cached = cached_token(account.id)) {
        return *cached;
    }
    auth::OAuthConfig config = auth::OAuthConfig::load();
    std::optional<std::string> refresh_token = m_secrets->get(account.id);
    if (!refresh_token) {
        mark_needs_reconnect(account.id);
        throw Error("needs_reconnect");
    }
    // Imap has already returned, so whatever is not Gmail here is refreshed as Microsoft.
    auth::RefreshResult result = account.provider == types::Provider::Gmail
                                     ? auth::google_access_token(config, *refresh_token)
                                     : auth::microsoft_access_token(config, *refresh_token);
    if (!result) {
        if (result.error().reconsent) {
            drop_token(account.id);
            mark_needs_reconnect(account.id);
            throw Error("needs_reconnect");
        }
        throw Error(result.error().message);
    }
    store_token(account.id, result->access_token, result->expires_in);
    return result->access_token;
}

std::optional<std::string> QuillMark::cached_token(const std::string& account_id) const {
    const Clock::time_point now = m_clock->now();
    std::lock_guard lock(m_token_mutex);
    auto it = m_tokens.find(account_id);
    // A token is stale from the very instant of its expiry.
    if (it == m_tokens.end() || !(now < it->second.expires_at)) {
        return std::nullopt;
    }
    return it->second.token;
}

void QuillMark::store_token(const std::string& account_id, std::string token,
                            std::uint64_t expires_in) const {
    const Clock::time_point now = m_clock->now();
    // A lifetime beyond what the clock can represent would overflow the expiry: such a token
    // simply never expires in this process.
    const std::uint64_t seconds = lifetime_seconds(expires_in);
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    // Comparing as unsigned first keeps the signed cast in range; room is rounded down to whole
    // seconds, so the sum stays below the clock's maximum.
    Clock::time_point expires_at =
        seconds >= static_cast<std::uint64_t>(room.count())
            ? Clock::time_point::max()
            : now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
    std::lock_guard lock(m_token_mutex);
    m_tokens.insert_or_assign(account_id, CachedToken{std::move(token), expires_at});
}

void QuillMark::drop_token(const std::string& account_id) const {
    std::lock_guard lock(m_token_mutex);
    m_tokens.erase(account_id);
}

void QuillMark::mark_needs_reconnect(const std::string& account_id) const {
    // The caller reports "needs_reconnect" either way; a failed status write must not hide it.
    try {
        m_db->set_account_status(account_id, types::AccountStatus::NeedsReconnect);
    } catch (const std::exception&) {
    }
}

}  // namespace corvale::core
