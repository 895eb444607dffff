#include <algorithm>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/quillmark.h"

namespace corvale::core {
namespace {

// What one account's search came to: its messages, or the text of its failure.
using AccountOutcome = std::expected<std::vector<providers::FoundMessage>, std::string>;

}  // namespace

types::SearchResults QuillMark::search(std::string_view selector,
                                       const types::MailSearchQuery& query) const {
    types::SearchResults results;
    std::vector<types::ConnectedAccount> to_search;
    for (types::ConnectedAccount& account : m_db->list_accounts()) {
        if (!account.enabled || (selector != "all" && account.alias != selector)) {
            continue;
        }
        if (!account.permissions.read) {
            results.partial_failures.push_back({account.alias, "permission_missing"});
            continue;
        }
        to_search.push_back(std::move(account));
    }

    auto search_one = [this, &query](const types::ConnectedAccount& account) -> AccountOutcome {
        std::string token;
        try {
            token = access_token(account);
        } catch (const std::exception& e) {
            return std::unexpected(error_text(e));
        }
        std::shared_ptr<const providers::MailProvider> provider = provider_for(account.provider);
        if (!provider) {
            return std::vector<providers::FoundMessage>();
        }
        auto found = provider->search_messages(account, token, query);
        if (!found) {
            return std::unexpected(found.error().display());
        }
        return std::move(*found);
    };

    // Every account's requests are in flight together; the outcomes are read back in list order,
    // so which account answers first never shows in the result.
    std::vector<std::future<AccountOutcome>> pending;
    pending.reserve(to_search.size());
    for (const types::ConnectedAccount& account : to_search) {
        pending.push_back(std::async(std::launch::async, search_one, std::cref(account)));
    }
    std::vector<AccountOutcome> outcomes;
    outcomes.reserve(pending.size());
    for (std::future<AccountOutcome>& outcome : pending) {
        outcomes.push_back(outcome.get());
    }

    for (std::size_t i = 0; i < to_search.size(); ++i) {
        const types::ConnectedAccount& account = to_search[i];
        if (!outcomes[i]) {
            results.partial_failures.push_back({account.alias, outcomes[i].error()});
            continue;
        }
        // An account removed while its search ran gets no identifiers, and none of its messages
        // are shown: whatever was minted for it before is gone with its row.
        std::vector<types::MessageSummary> found;
        found.reserve(outcomes[i]->size());
        bool removed = false;
        for (auto& [provider_message_id, summary] : *outcomes[i]) {
            std::optional<std::string> local_id = m_db->mint_local_id(
                types::ProviderRef{account.provider, account.id, provider_message_id});
            if (!local_id) {
                removed = true;
                break;
            }
            summary.local_message_id = std::move(*local_id);
            summary.account_id = account.id;
            summary.account_alias = account.alias;
            summary.account_email = account.email;
            found.push_back(std::move(summary));
        }
        if (!removed) {
            std::move(found.begin(), found.end(), std::back_inserter(results.results));
        }
    }

    // Byte-wise, newest text first; ties keep account order, then provider order.
    std::stable_sort(results.results.begin(), results.results.end(),
                     [](const types::MessageSummary& a, const types::MessageSummary& b) {
                         return b.received_at < a.received_at;
                     });
    return results;
}

}  // namespace corvale::core
