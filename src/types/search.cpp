/*
 * Writes search results as JSON, passing each message to the summary writer and each failure to
 * the overload here, and keeping the order of both lists.
 */
#include "types/search.h"

namespace corvale::types {

json::Ordered to_json(const PartialFailure& failure) {
    json::Ordered out = json::Ordered::object();
    out["accountAlias"] = failure.account_alias;
    out["reason"] = failure.reason;
    return out;
}

json::Ordered to_json(const SearchResults& results) {
    json::Ordered out = json::Ordered::object();
    json::Ordered found = json::Ordered::array();
    for (const auto& summary : results.results) {
        found.push_back(to_json(summary));
    }
    // Starts as an array, not as null, so a search without failures still yields
    // "partialFailures": [].
    json::Ordered failures = json::Ordered::array();
    for (const auto& failure : results.partial_failures) {
        failures.push_back(to_json(failure));
    }
    out["results"] = std::move(found);
    out["partialFailures"] = std::move(failures);
    return out;
}

}  // namespace corvale::types
