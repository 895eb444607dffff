#pragma once

#include <string_view>

#include "json/json.h"
#include "providers/provider_error.h"
#include "providers/wire.h"

namespace corvale::fuzz {

// Decodes a reply body as the provider's request functions do, with the record reader found
// beside the record (gmail::read, microsoft::read); never throws.
template <typename Record>
providers::ProviderResult<Record> decode(std::string_view body) {
    return providers::wire::decode_body<Record>(
        body, [](json::Value& value, Record& out) { return read(value, out); });
}

}  // namespace corvale::fuzz
