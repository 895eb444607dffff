/*
 * Checks the tool list built by `tool_schemas()` first as compact bytes, then by count and order
 * of names.
 */
#include "mcp/tool_schemas.h"

#include <gtest/gtest.h>

#include "mcp/wire.h"

namespace corvale::mcp {
namespace {

TEST(ToolSchemas, WireFormIsExact) {
    EXPECT_EQ(json::write_compact(tool_schemas()), wire::k_tools);
}

TEST(ToolSchemas, ListTheFiveToolsInOrder) {
    const json::Value tools = tool_schemas();
    // Stops on a wrong count, since the loop reads five entries.
    ASSERT_EQ(tools.size(), 5u);
    const char* names[] = {"mail_list_accounts", "mail_search", "mail_get_message",
                           "mail_create_draft", "mail_create_draft_reply"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(tools[i]["name"], names[i]);
    }
}

}  // namespace
}  // namespace corvale::mcp
