// Local message ids: a text resolves exactly when it is "local_msg_", an optional sign and digits
// naming a minted number; and any provider id text minted comes back unchanged. One store serves
// the whole run (opening one per input would cost more than the input), so the numbers minted by
// earlier inputs resolve too.
#include <sqlite3.h>
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/check.h"
#include "storage/db.h"

namespace {

using corvale::fuzz::require;
using corvale::types::Provider;
using corvale::types::ProviderRef;

constexpr std::int64_t k_numbers_per_store = 4096;

std::unique_ptr<corvale::storage::Db> open_store() {
    sqlite3* connection = nullptr;
    if (sqlite3_open(":memory:", &connection) != SQLITE_OK) {
        sqlite3_close(connection);
        throw corvale::Error("opening the in-memory store");
    }
    std::unique_ptr<corvale::storage::Db> store = corvale::storage::Db::from_conn(connection);
    // Identifiers are minted only for stored accounts.
    for (const char* id : {"acct_gmail_a", "acct_microsoft_b", "acct_imap_c"}) {
        corvale::types::ConnectedAccount account;
        account.id = id;
        account.alias = id;
        account.email = std::string(id) + "@example.com";
        store->upsert_account(account);
    }
    return store;
}

// The number a local id names, read independently of the store: the sign and digits after the
// prefix as one signed 64-bit number.
std::optional<std::int64_t> number_in(std::string_view text) {
    constexpr std::string_view k_prefix = "local_msg_";
    if (!text.starts_with(k_prefix)) {
        return std::nullopt;
    }
    text.remove_prefix(k_prefix.size());
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) {
            return std::nullopt;
        }
    }
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return number;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const ProviderRef first{Provider::Gmail, "acct_gmail_a", "m1"};
    static const ProviderRef second{Provider::Microsoft, "acct_microsoft_b", "AAMk=="};
    static std::unique_ptr<corvale::storage::Db> store;
    // Numbers are handed out from 1 without gaps, as nothing is ever deleted here.
    static std::int64_t highest = 0;
    // A fresh store now and then keeps a long run's memory flat.
    if (highest == 0 || highest > k_numbers_per_store) {
        store = open_store();
        require(store->mint_local_id(first) == "local_msg_1", "the first id is 1");
        require(store->mint_local_id(second) == "local_msg_2", "the second id is 2");
        highest = 2;
    }

    const std::optional<ProviderRef> resolved = store->resolve_local_id(text);
    const std::optional<std::int64_t> number = number_in(text);
    require(resolved.has_value() == (number && *number >= 1 && *number <= highest),
            "exactly the minted numbers resolve");
    if (number == 1 || number == 2) {
        const ProviderRef& origin = *number == 1 ? first : second;
        require(resolved->provider == origin.provider &&
                    resolved->account_id == origin.account_id &&
                    resolved->provider_message_id == origin.provider_message_id,
                "a minted number resolves to its origin");
    }

    const ProviderRef origin{Provider::Imap, "acct_imap_c", std::string(text)};
    const std::string minted = store->mint_local_id(origin).value_or("");
    require(store->mint_local_id(origin) == minted, "minting again gives the same id");
    const std::optional<std::int64_t> minted_number = number_in(minted);
    require(minted_number && *minted_number <= highest + 1, "a new id takes the next number");
    highest = std::max(highest, *minted_number);
    const std::optional<ProviderRef> back = store->resolve_local_id(minted);
    require(back && back->provider == origin.provider && back->account_id == origin.account_id &&
                back->provider_message_id == text,
            "a minted provider id comes back whole");
    return 0;
}
