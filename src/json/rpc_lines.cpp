#include "json/rpc_lines.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include "base/error.h"
#include "base/utf8.h"

namespace corvale::json {
namespace {

bool is_blank(std::string_view line) {
    std::size_t pos = 0;
    while (pos < line.size()) {
        if (!is_unicode_white_space(decode_utf8_at(line, pos))) {
            return false;
        }
    }
    return true;
}

Value failure_reply(const Value& id, const std::string& message) {
    Value reply = Value::object();
    reply["error"] = Value{{"code", -32000}, {"message", message}};
    reply["id"] = id;
    reply["jsonrpc"] = "2.0";
    return reply;
}

}  // namespace

std::size_t FdSource::read_some(char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(m_fd, data, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            throw os_error(errno);
        }
    }
}

std::size_t FdSink::write_some(const char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::write(m_fd, data, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            throw os_error(errno);
        }
    }
}

void write_all(ByteSink& output, std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t written = output.write_some(bytes.data(), bytes.size());
        if (written == 0) {
            throw Error("failed to write whole buffer");
        }
        bytes.remove_prefix(written);
    }
}

LineReader::LineReader(ByteSource& source) : m_source(source), m_buffer(k_buffer_size, '\0') {}

bool LineReader::next_line(std::string& line) {
    line.clear();
    bool got_any = false;
    for (;;) {
        if (m_start == m_end) {
            m_start = 0;
            m_end = m_source.read_some(m_buffer.data(), m_buffer.size());
            if (m_end == 0) {
                break;
            }
        }
        got_any = true;
        const char* begin = m_buffer.data() + m_start;
        const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', m_end - m_start));
        if (newline != nullptr) {
            line.append(begin, newline);
            m_start += static_cast<std::size_t>(newline - begin) + 1;
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            break;
        }
        line.append(begin, m_end - m_start);
        m_start = m_end;
    }
    if (!got_any) {
        return false;
    }
    if (!is_valid_utf8(line)) {
        throw Error("stream did not contain valid UTF-8");
    }
    return true;
}

void serve_lines(ByteSource& input, ByteSink& output, const RpcHandler& handler,
                 bool flush_each_reply) {
    LineReader reader(input);
    std::string line;
    while (reader.next_line(line)) {
        if (is_blank(line)) {
            continue;
        }
        std::optional<Value> message = parse(line);
        if (!message) {
            continue;
        }
        std::optional<Value> id;
        std::string method;
        const Value* params = nullptr;
        if (message->is_object()) {
            if (auto it = message->find("id"); it != message->end()) {
                id = *it;
            }
            if (auto it = message->find("method"); it != message->end() && it->is_string()) {
                method = it->get<std::string>();
            }
            if (auto it = message->find("params"); it != message->end()) {
                params = &*it;
            }
        }

        Value reply;
        try {
            Value result = handler(method, params);
            if (!id) {
                continue;
            }
            reply = Value::object();
            reply["id"] = *id;
            reply["jsonrpc"] = "2.0";
            reply["result"] = std::move(result);
        } catch (const std::exception& e) {
            if (!id) {
                continue;
            }
            reply = failure_reply(*id, error_text(e));
        }

        write_all(output, write_compact(reply) + "\n");
        if (flush_each_reply) {
            output.flush();
        }
    }
}

}  // namespace corvale::json
