#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/message.h"

// What both services' searches take from a query in the same way.
namespace corvale::providers {

// The free text (when present and not empty), then "from:", "to:" and "subject:" each followed
// by its value whenever that is present, even empty; values unchanged. Never throws but bad_alloc.
std::vector<std::string> text_terms(const types::MailSearchQuery& query);

// The query's limit or 20, kept within 1..100; never throws.
std::uint32_t clamped_limit(const types::MailSearchQuery& query);

// The items with the separator between each two; never throws but bad_alloc.
std::string join(const std::vector<std::string>& items, std::string_view separator);

}  // namespace corvale::providers
