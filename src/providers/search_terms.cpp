/*
 * Turns the parts of a mail query that both services share into search words and a result count,
 * and joins words into one string; the functions keep no state.
 */
#include "providers/search_terms.h"

#include <algorithm>

namespace corvale::providers {

std::vector<std::string> text_terms(const types::MailSearchQuery& query) {
    std::vector<std::string> terms;
    if (query.query && !query.query->empty()) {
        terms.push_back(*query.query);
    }
    if (query.from) {
        terms.push_back("from:" + *query.from);
    }
    if (query.to) {
        terms.push_back("to:" + *query.to);
    }
    if (query.subject) {
        terms.push_back("subject:" + *query.subject);
    }
    return terms;
}

std::uint32_t clamped_limit(const types::MailSearchQuery& query) {
    // value_or acts before the clamp: no limit gives 20, an explicit 0 gives 1 and 500 gives 100.
    return std::clamp<std::uint32_t>(query.limit.value_or(20), 1, 100);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += items[i];
    }
    return out;
}

}  // namespace corvale::providers
