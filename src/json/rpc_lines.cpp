#include "json/rpc_lines.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include "types/error.h"
#include "types/unicode.h"

namespace corvale::json {
namespace {

// Decodes the code point starting at text[pos] in text already known to be valid UTF-8.
char32_t decode_at(std::string_view text, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0   ? lead
                  : extra == 1 ? (lead & 0x1F)
                  : extra == 2 ? (lead & 0x0F)
                               : (lead & 0x07);
    ++pos;
    for (int i = 0; i < extra; ++i, ++pos) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[pos]) & 0x3F);
    }
    return cp;
}

bool is_blank(std::string_view line) {
    std::size_t pos = 0;
    while (pos < line.size()) {
        if (!types::is_unicode_white_space(decode_at(line, pos))) {
            return false;
        }
    }
    return true;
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

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            low = c == 0xE0 ? 0xA0 : 0x80;   // no overlong three-byte forms
            high = c == 0xED ? 0x9F : 0xBF;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            low = c == 0xF0 ? 0x90 : 0x80;   // no overlong four-byte forms
            high = c == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
        } else {
            return false;
        }
        if (n - i <= static_cast<std::size_t>(extra)) {
            return false;
        }
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (second < low || second > high) {
            return false;
        }
        for (int k = 2; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < 0x80 || next > 0xBF) {
                return false;
            }
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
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
