// The MCP server's line loop with its tool table over an in-memory facade: arbitrary bytes in,
// and every reply is one line of valid JSON carrying "jsonrpc" "2.0", the id and a result or an
// error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/check.h"
#include "common/fake_facade.h"
#include "json/json.h"
#include "json/rpc_lines.h"
#include "mcp/server.h"

namespace {

using corvale::fuzz::require;
namespace json = corvale::json;

constexpr std::uint64_t k_inputs_per_facade = 4096;

// Hands the input out in pieces of varying size, so lines also cross read boundaries.
class InputSource final : public json::ByteSource {
  public:
    explicit InputSource(std::string_view bytes) : m_bytes(bytes) {}
    std::size_t read_some(char* data, std::size_t size) override {
        const std::size_t n = std::min({size, m_bytes.size(), 1 + m_reads++ % 4096});
        std::memcpy(data, m_bytes.data(), n);
        m_bytes.remove_prefix(n);
        return n;
    }

  private:
    std::string_view m_bytes;
    std::size_t m_reads = 0;
};

class OutputSink final : public json::ByteSink {
  public:
    std::size_t write_some(const char* data, std::size_t size) override {
        m_bytes.append(data, size);
        return size;
    }
    void flush() override {}
    const std::string& bytes() const { return m_bytes; }

  private:
    std::string m_bytes;
};

void check_reply(std::string_view line) {
    const std::optional<json::Value> reply = json::parse(line);
    require(reply && reply->is_object(), "a reply line is one JSON object");
    require(reply->value("jsonrpc", "") == "2.0", "a reply says jsonrpc 2.0");
    require(reply->contains("id"), "a reply carries the request's id");
    require(reply->contains("result") != reply->contains("error"),
            "a reply has a result or an error");
    if (reply->contains("error")) {
        const json::Value& error = reply->at("error");
        require(error.is_object() && error.value("code", 0) == -32000 &&
                    error.contains("message") && error.at("message").is_string(),
                "an error has the code and a text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One facade serves many inputs: opening a store per input would cost more than the input,
    // and what earlier inputs minted or marked changes no property checked here. A fresh one now
    // and then keeps a long run's memory flat.
    static std::shared_ptr<corvale::core::QuillMark> facade;
    static std::uint64_t served = 0;
    if (!facade || ++served % k_inputs_per_facade == 0) {
        facade = corvale::fuzz::make_fake_facade();
    }
    InputSource input(std::string_view(reinterpret_cast<const char*>(data), size));
    OutputSink output;
    try {
        corvale::mcp::serve(input, output, *facade);
    } catch (const corvale::Error& e) {
        // Only a line that is not UTF-8 ends the loop early.
        require(corvale::error_text(e) == "stream did not contain valid UTF-8",
                "the loop ends early only for input that is not UTF-8");
    }
    std::string_view rest = output.bytes();
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        require(end != std::string_view::npos, "every reply ends with a line feed");
        check_reply(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    return 0;
}
