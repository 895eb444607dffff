#include "json/rpc_lines.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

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

// A long line once read is held neither while its reply waits for a slow reader nor for the rest
// of the stream.
void release_long_line(std::string& line) {
    if (line.capacity() > LineReader::k_buffer_size) {
        std::string().swap(line);
    }
}

// The reply to one request: its text, which for a result in pieces stops where they begin.
struct Reply {
    std::string text;
    ResultPieces pieces;
};

// Parses the line (releasing it when long) and runs its method; returns none when the request
// gets no reply. Nothing of the request outlives it, so a reply that waits for a slow reader holds
// only its own text.
std::optional<Reply> answer(std::string& line, const RpcHandler& handler) {
    std::optional<Value> message = parse(line);
    release_long_line(line);
    if (!message) {
        return std::nullopt;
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
    Reply answered;
    try {
        Result result = handler(method, params);
        if (!id) {
            return std::nullopt;
        }
        reply = Value::object();
        reply["id"] = *id;
        reply["jsonrpc"] = "2.0";
        if (Value* value = std::get_if<Value>(&result)) {
            reply["result"] = std::move(*value);
        } else {
            answered.pieces = std::move(std::get<ResultPieces>(result));
        }
    } catch (const std::exception& e) {
        if (!id) {
            return std::nullopt;
        }
        reply = failure_reply(*id, error_text(e));
    }
    answered.text = write_compact(reply);
    if (answered.pieces) {
        // "result" sorts after "id" and "jsonrpc", so the pieces close the object.
        answered.text.back() = ',';
        answered.text += R"("result":)";
    }
    return answered;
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

LineReader::LineReader(ByteSource& source, std::size_t max_line_bytes)
    : m_source(source), m_max_line_bytes(max_line_bytes), m_buffer(k_buffer_size, '\0') {}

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
        const std::size_t taken =
            newline != nullptr ? static_cast<std::size_t>(newline - begin) : m_end - m_start;
        // Tested before the bytes are kept, so an endless line never holds more than the bound.
        // A carriage return that may end the line is not counted: it is dropped with the line feed.
        const char last = taken > 0 ? begin[taken - 1] : (line.empty() ? '\0' : line.back());
        const std::size_t length = line.size() + taken - (last == '\r' ? 1 : 0);
        if (m_max_line_bytes != 0 && length > m_max_line_bytes) {
            m_start += taken;
            throw LineTooLong("line longer than " + std::to_string(m_max_line_bytes) + " bytes");
        }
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
                 bool flush_each_reply, std::size_t max_line_bytes) {
    LineReader reader(input, max_line_bytes);
    std::string line;
    for (;;) {
        try {
            if (!reader.next_line(line)) {
                break;
            }
        } catch (const LineTooLong& e) {
            // The request's id was never read; the client learns why it is cut off.
            Value reply = Value::object();
            reply["error"] = Value{{"code", -32700}, {"message", "Parse error: " + e.text()}};
            reply["id"] = nullptr;
            reply["jsonrpc"] = "2.0";
            write_all(output, write_compact(reply) + "\n");
            if (flush_each_reply) {
                output.flush();
            }
            throw;
        }
        if (is_blank(line)) {
            release_long_line(line);
            continue;
        }
        std::optional<Reply> reply = answer(line, handler);
        if (!reply) {
            continue;
        }
        if (reply->pieces) {
            for (bool more = true; more;) {
                more = reply->pieces(reply->text);
                write_all(output, reply->text);
                // Released, not only emptied: a reply whose next piece waits (for the reader or
                // for the method) holds no room for the last one.
                std::string().swap(reply->text);
            }
            reply->text = "}";
        }
        reply->text += '\n';
        write_all(output, reply->text);
        if (flush_each_reply) {
            output.flush();
        }
    }
}

}  // namespace corvale::json
