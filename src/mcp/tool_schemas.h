#pragma once

#include "json/json.h"

namespace corvale::mcp {

// The five tools offered to AI clients, in listing order, built afresh; never fails.
json::Value tool_schemas();

}  // namespace corvale::mcp
