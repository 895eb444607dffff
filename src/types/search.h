/*
 * Holds the outcome of a search, in which messages found and accounts that failed stand side by
 * side, and declares its JSON writers.
 */
#pragma once

#include <string>
#include <vector>

#include "json/json.h"
#include "types/message.h"

namespace corvale::types {

struct PartialFailure {
    std::string account_alias;
    std::string reason;

    bool operator==(const PartialFailure&) const = default;
};

// Both lists may be filled at once: a failure does not discard the results.
struct SearchResults {
    std::vector<MessageSummary> results;
    std::vector<PartialFailure> partial_failures;
};

json::Ordered to_json(const PartialFailure& failure);
json::Ordered to_json(const SearchResults& results);

}  // namespace corvale::types
