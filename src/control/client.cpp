#include "control/client.h"

#include <cstring>
#include <exception>

#include "base/error.h"
#include "base/utf8.h"
#include "json/json.h"
#include "json/rpc_lines.h"
#include "platform/unix_socket.h"

namespace corvale::control {
namespace {

void trim_end(std::string& line) {
    std::size_t keep = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        if (!is_unicode_white_space(decode_utf8_at(line, pos))) {
            keep = pos;
        }
    }
    line.resize(keep);
}

// Reads the connection and notes whether the reply's line feed has come.
class ReplySource : public json::ByteSource {
  public:
    explicit ReplySource(int fd) : m_source(fd) {}

    std::size_t read_some(char* data, std::size_t size) override {
        const std::size_t n = m_source.read_some(data, size);
        m_line_fed = m_line_fed || std::memchr(data, '\n', n) != nullptr;
        return n;
    }
    bool line_fed() const { return m_line_fed; }

  private:
    json::FdSource m_source;
    bool m_line_fed = false;
};

}  // namespace

std::string call(const std::filesystem::path& path, const std::string& method,
                 const std::optional<std::string>& params) {
    platform::UniqueFd socket;
    try {
        socket = platform::connect_unix(path);
    } catch (const std::exception&) {
        std::throw_with_nested(
            Error("connecting to " + path.string() + " — is `corvale serve` running?"));
    }

    json::Value params_value = json::Value::object();
    if (params) {
        try {
            params_value = json::parse_or_throw(*params);
        } catch (const std::exception&) {
            std::throw_with_nested(Error("--params must be valid JSON"));
        }
    }

    json::Value request = json::Value::object();
    request["id"] = 1;
    request["jsonrpc"] = "2.0";
    request["method"] = method;
    request["params"] = std::move(params_value);
    json::FdSink output(socket.get());
    json::write_all(output, json::write_compact(request) + "\n");

    ReplySource input(socket.get());
    json::LineReader reader(input);
    std::string line;
    // The daemon gives up a reply only with its connection: what came without its line feed is
    // a piece of one, which no caller could tell from a whole reply.
    if (!reader.next_line(line) || !input.line_fed()) {
        throw Error("the control daemon closed the connection before its reply was complete");
    }
    trim_end(line);
    return line;
}

}  // namespace corvale::control
