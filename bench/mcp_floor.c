/* The floor of the start-up benchmark (mcp_startup.cpp): the least a program can be that answers
 * an MCP client's initialize and tools/list, one JSON-RPC message per line, so that `corvale mcp`
 * is measured against what any process costs rather than against nothing. It answers the
 * benchmark's fixed requests (initialize has id 1, tools/list id 2) with fixed replies. */
#include <stdio.h>
#include <string.h>

int main(void) {
    static char line[1 << 16];
    while (fgets(line, sizeof line, stdin) != NULL) {
        const char* reply = NULL;
        if (strstr(line, "\"method\":\"initialize\"") != NULL) {
            reply =
                "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"capabilities\":{\"tools\":{}},"
                "\"protocolVersion\":\"2025-06-18\",\"serverInfo\":{\"name\":\"floor\","
                "\"version\":\"1\"}}}";
        } else if (strstr(line, "\"method\":\"tools/list\"") != NULL) {
            reply = "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[]}}";
        }
        if (reply != NULL) {
            puts(reply);
            fflush(stdout);
        }
    }
    return 0;
}
