#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "json/json.h"

namespace corvale::json {

// Where a line loop reads its bytes from: a pipe, a socket or a test buffer.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads at most size bytes into data; returns 0 only at the end of the input; throws Error on
    // failure.
    virtual std::size_t read_some(char* data, std::size_t size) = 0;
};

// Where a line loop writes its replies to.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    // Writes up to size bytes and returns how many were taken (0 means none); throws Error on
    // failure.
    virtual std::size_t write_some(const char* data, std::size_t size) = 0;
    // Pushes buffered bytes out; throws Error on failure.
    virtual void flush() = 0;
};

// A ByteSource over a file descriptor it does not own; read failures carry the system's error text.
class FdSource : public ByteSource {
  public:
    explicit FdSource(int fd) : m_fd(fd) {}
    std::size_t read_some(char* data, std::size_t size) override;

  private:
    int m_fd;
};

// A ByteSink over a file descriptor it does not own; writes are unbuffered, so flush does nothing.
class FdSink : public ByteSink {
  public:
    explicit FdSink(int fd) : m_fd(fd) {}
    std::size_t write_some(const char* data, std::size_t size) override;
    void flush() override {}

  private:
    int m_fd;
};

// Writes every byte to output; throws Error "failed to write whole buffer" when a write takes
// none, or the sink's error. Caller's thread.
void write_all(ByteSink& output, std::string_view bytes);

// Thrown by a LineReader whose line grows past its bound; the rest of the line stays unread.
class LineTooLong : public Error {
  public:
    using Error::Error;
};

// Cuts a byte stream into lines through an 8192-byte buffer; lines may be longer than the buffer.
class LineReader {
  public:
    static constexpr std::size_t k_buffer_size = 8192;

    // max_line_bytes bounds one line without its line feed; 0 leaves lines unbounded.
    explicit LineReader(ByteSource& source, std::size_t max_line_bytes = 0);
    // Stores the next line without its line feed (and a carriage return before it) in line;
    // returns false at the end of the input; throws Error on a read failure or a line that is
    // not UTF-8 ("stream did not contain valid UTF-8"), LineTooLong ("line longer than {} bytes")
    // as soon as a line passes the bound.
    bool next_line(std::string& line);

  private:
    ByteSource& m_source;
    std::size_t m_max_line_bytes;
    std::string m_buffer;
    std::size_t m_start = 0;
    std::size_t m_end = 0;
};

// A result too long to hold at once, written as its reader takes it: each call appends the next
// piece of the result's compact JSON text to text and returns whether more pieces follow. Throws
// Error.
using ResultPieces = std::function<bool(std::string& text)>;

// What a method answers with: a built value, or the pieces of one.
using Result = std::variant<Value, ResultPieces>;

// Runs one method: the method name (empty when absent) and its params (null pointer when absent).
// Returns the result; a thrown exception becomes the failure reply carrying its outermost text.
using RpcHandler = std::function<Result(const std::string& method, const Value* params)>;

// Serves one JSON-RPC message per line until the input ends, one message at a time; throws Error
// when reading, writing or flushing fails. With max_line_bytes set, a longer line is answered with
// a parse error (code -32700, id null) and then ends the loop with LineTooLong, its rest unread.
// A result in pieces makes the same line as its value would; each piece is written, and its text
// released, before the next is asked for, and a piece's failure ends the loop with that error, the
// line cut.
// May run on any thread, one call per stream.
void serve_lines(ByteSource& input, ByteSink& output, const RpcHandler& handler,
                 bool flush_each_reply, std::size_t max_line_bytes = 0);

}  // namespace corvale::json
