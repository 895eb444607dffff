/*
 * Runs serve_lines on scripted input and compares what it writes and which calls it makes.
 * ScriptedSource hands over the bytes in pieces, serve_lines gathers them into lines and calls the
 * handler, and RecordingSink keeps the output, or accepts little, nothing or throws when told to.
 * EchoHandler notes its calls, which tells a line that ran without a reply from one that was
 * skipped. A handler's error becomes a reply, but a failing stream, or a result that fails after
 * part of its line is written, ends the loop with an exception.
 */
#include "json/rpc_lines.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace corvale::json {
namespace {

// Hands out the input in pieces of at most chunk bytes, so lines straddle reads.
class ScriptedSource : public ByteSource {
  public:
    // A chunk of 0 would make each read return 0, just as at the end of the input.
    ScriptedSource(std::string bytes, std::size_t chunk)
        : m_bytes(std::move(bytes)), m_chunk(chunk) {}
    std::size_t read_some(char* data, std::size_t size) override {
        // Counted before anything is copied, so reads that return 0 at the end are included.
        ++reads;
        largest_request = std::max(largest_request, size);
        // The third bound keeps m_pos from passing the end. Once all is handed out it makes n 0,
        // and copy accepts a position equal to the length.
        const std::size_t n = std::min({size, m_chunk, m_bytes.size() - m_pos});
        m_bytes.copy(data, n, m_pos);
        m_pos += n;
        return n;
    }
    int reads = 0;
    std::size_t largest_request = 0;

  private:
    std::string m_bytes;
    std::size_t m_chunk;
    std::size_t m_pos = 0;
};

// A sink whose switches are set before the loop starts. With none set it takes whatever it is
// given; fail_writes is looked at first and so wins over the other two.
class RecordingSink : public ByteSink {
  public:
    std::size_t write_some(const char* data, std::size_t size) override {
        if (fail_writes) {
            throw Error("Broken pipe (os error 32)");
        }
        // An accept_at_most of 0 means no limit, not that nothing is accepted; zero_writes is
        // there for that.
        const std::size_t n = accept_at_most == 0 ? size : std::min(size, accept_at_most);
        if (zero_writes) {
            return 0;
        }
        text.append(data, n);
        return n;
    }
    void flush() override { ++flushes; }
    // Holds only the bytes that were accepted, so after a failure it shows how far the output got.
    std::string text;
    int flushes = 0;
    std::size_t accept_at_most = 0;
    bool fail_writes = false;
    bool zero_writes = false;
};

// Echoes the method and params, fails for "boom", and counts every call.
struct EchoHandler {
    std::vector<std::string> calls;
    Value operator()(const std::string& method, const Value* params) {
        // Noted before the failure below, so a call that throws is in the list as well.
        calls.push_back(method);
        if (method == "boom") {
            try {
                throw Error("inner cause");
            } catch (...) {
                // throw_with_nested attaches the exception being handled, which is why the inner
                // error is thrown and caught first.
                std::throw_with_nested(Error("outer text"));
            }
        }
        Value result = Value::object();
        result["method"] = method;
        // A null params pointer means the request had no params; the text "absent" makes that
        // visible in the reply.
        result["params"] = params ? *params : Value("absent");
        return result;
    }
};

std::string serve(const std::string& input, EchoHandler& handler, std::size_t chunk = 8192) {
    ScriptedSource source(input, chunk);
    RecordingSink sink;
    // std::ref lets the calls land in the caller's handler, where the test reads them afterwards,
    // even if the loop copies what it is given.
    serve_lines(source, sink, std::ref(handler), true);
    return sink.text;
}

TEST(RpcLines, AnswersRequestsWithSortedCompactReplies) {
    EchoHandler handler;
    const std::string out =
        serve(R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"z":1,"a":[{"y":2,"b":3}]}})"
              "\n",
              handler);
    EXPECT_EQ(
        out,
        R"({"id":7,"jsonrpc":"2.0","result":{"method":"ping","params":{"a":[{"b":3,"y":2}],"z":1}}})"
        "\n");
}

// An identifier comes back as a JSON value, not as its source text: the object's members return
// sorted, while 18446744073709551615 keeps all its digits.
TEST(RpcLines, EchoesIdentifiersOfEveryJsonType) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("abc")", R"("abc")"},
        {"null", "null"},
        {"true", "true"},
        {"-5", "-5"},
        {"18446744073709551615", "18446744073709551615"},
        {"1.5", "1.5"},
        {R"([1,"x"])", R"([1,"x"])"},
        {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
    };
    for (const auto& [id, echoed] : cases) {
        SCOPED_TRACE(id);
        EchoHandler handler;
        const std::string out = serve(R"({"method":"m","id":)" + id + "}\n", handler);
        EXPECT_EQ(out, R"({"id":)" + echoed +
                           R"(,"jsonrpc":"2.0","result":{"method":"m","params":"absent"}})"
                           "\n");
    }
}

TEST(RpcLines, SkipsBlankUnparsableAndNonObjectLinesSilently) {
    // Besides blank lines these are texts the parser refuses as a whole. Two requests on one line
    // are not one value, so neither runs, and 129 brackets are one level past the nesting limit.
    const std::vector<std::string> skipped = {
        "",
        " \t ",
        "\xC2\xA0\xE2\x80\x83\xE3\x80\x80",  // no-break space, em space, ideographic space
        "{",
        R"({"id":1,"method":"a"} {"id":2,"method":"b"})",
        "not json",
        std::string(129, '[') + std::string(129, ']'),
    };
    for (const auto& line : skipped) {
        SCOPED_TRACE(line);
        EchoHandler handler;
        const std::string out = serve(line + "\n" + R"({"id":9,"method":"after"})" + "\n", handler);
        EXPECT_EQ(out, R"({"id":9,"jsonrpc":"2.0","result":{"method":"after","params":"absent"}})"
                       "\n");
        // The missing reply alone would not prove a skip, since a notification gets none either;
        // the call list does.
        EXPECT_EQ(handler.calls, std::vector<std::string>{"after"});
    }
}

// Without an id nothing is answered, not even a failure. The array and the number reach the
// handler once each under the empty method name, and the request inside the array is not unpacked:
// "batched" is never called.
TEST(RpcLines, RunsNotificationsAndNonObjectsWithoutAnswering) {
    EchoHandler handler;
    const std::string out = serve(R"({"method":"notify"})"
                                  "\n"
                                  R"({"method":"boom"})"
                                  "\n"
                                  R"([{"id":1,"method":"batched"}])"
                                  "\n"
                                  "42\n",
                                  handler);
    EXPECT_EQ(out, "");
    EXPECT_EQ(handler.calls, (std::vector<std::string>{"notify", "boom", "", ""}));
}

// An id of null still counts as an id, so the second request is answered, unlike one with no id at
// all. It also lacks a final newline, yet its reply ends with one.
TEST(RpcLines, FailureReplyCarriesOnlyTheOuterText) {
    EchoHandler handler;
    const std::string out = serve(R"({"id":"x","method":"boom"})"
                                  "\n"
                                  R"({"id":null,"method":"boom"})",
                                  handler);
    EXPECT_EQ(out, R"({"error":{"code":-32000,"message":"outer text"},"id":"x","jsonrpc":"2.0"})"
                   "\n"
                   R"({"error":{"code":-32000,"message":"outer text"},"id":null,"jsonrpc":"2.0"})"
                   "\n");
}

TEST(RpcLines, MethodThatIsNotATextIsTheEmptyName) {
    EchoHandler handler;
    serve(R"({"id":1,"method":5})"
          "\n"
          R"({"id":2})"
          "\n",
          handler);
    EXPECT_EQ(handler.calls, (std::vector<std::string>{"", ""}));
}

TEST(RpcLines, GathersLinesAcrossReadsAndHandlesCrLfAndMissingFinalNewline) {
    // Longer than the 8192 bytes asked for at a time, so the first line needs several reads
    // whatever the chunk.
    const std::string big(20000, 'x');
    const std::string input =
        R"({"id":1,"method":"a","params":")" + big + "\"}\r\n" + R"({"id":2,"method":"b"})";
    // A chunk of 1 also splits the carriage return from its newline, and 7 puts the breaks at
    // uneven places.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{8192}}) {
        SCOPED_TRACE(chunk);
        EchoHandler handler;
        const std::string out = serve(input, handler, chunk);
        EXPECT_EQ(out, R"({"id":1,"jsonrpc":"2.0","result":{"method":"a","params":")" + big +
                           "\"}}\n" +
                           R"({"id":2,"jsonrpc":"2.0","result":{"method":"b","params":"absent"}})" +
                           "\n");
    }
}

TEST(RpcLines, ReadsThroughAnEightKilobyteBuffer) {
    // The chunk is larger than the input, so only the size the reader asks for limits a read.
    ScriptedSource source(std::string(100000, ' '), 1 << 20);
    RecordingSink sink;
    EchoHandler handler;
    serve_lines(source, sink, std::ref(handler), false);
    EXPECT_EQ(source.largest_request, 8192u);
    // Thirteen reads fill the line, then the end of input is seen once per line request.
    EXPECT_EQ(source.reads, 15);
}

TEST(RpcLines, InvalidUtf8EndsTheLoopAfterEarlierReplies) {
    // In order: a byte that UTF-8 never uses, an overlong slash, a surrogate, a code point above
    // U+10FFFF, and a three-byte sequence cut short by the closing quote.
    const std::vector<std::string> bad = {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                          "\xE2\x82"};
    for (const auto& bytes : bad) {
        EchoHandler handler;
        ScriptedSource source(R"({"id":1,"method":"a"})"
                              "\n"
                              R"({"id":2,"method":")" +
                                  bytes + "\"}\n" + R"({"id":3,"method":"c"})" + "\n",
                              8192);
        RecordingSink sink;
        try {
            serve_lines(source, sink, std::ref(handler), true);
            FAIL() << "expected a read error";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "stream did not contain valid UTF-8");
        }
        // The valid third request is not served, because the error ends the loop at the second
        // line.
        EXPECT_EQ(handler.calls, std::vector<std::string>{"a"});
        EXPECT_EQ(sink.flushes, 1);
    }
}

TEST(RpcLines, FlushesAfterEachReplyOnlyWhenAsked) {
    for (bool flush : {true, false}) {
        ScriptedSource source(R"({"id":1,"method":"a"})"
                              "\n"
                              R"({"method":"n"})"
                              "\n"
                              R"({"id":2,"method":"b"})"
                              "\n",
                              8192);
        RecordingSink sink;
        EchoHandler handler;
        serve_lines(source, sink, std::ref(handler), flush);
        // Three lines but two replies: the notification writes nothing and so causes no flush.
        EXPECT_EQ(sink.flushes, flush ? 2 : 0);
    }
}

TEST(RpcLines, PartialWritesAreCompletedAndFailedWritesEndTheLoop) {
    const std::string input = R"({"id":1,"method":"a"})"
                              "\n"
                              R"({"id":2,"method":"b"})"
                              "\n";
    {
        ScriptedSource source(input, 8192);
        RecordingSink sink;
        // Each write takes at most 3 bytes, so the writer has to carry on from where the last one
        // stopped until the line is out.
        sink.accept_at_most = 3;
        EchoHandler handler;
        serve_lines(source, sink, std::ref(handler), true);
        EXPECT_EQ(sink.text, R"({"id":1,"jsonrpc":"2.0","result":{"method":"a","params":"absent"}})"
                             "\n"
                             R"({"id":2,"jsonrpc":"2.0","result":{"method":"b","params":"absent"}})"
                             "\n");
    }
    {
        ScriptedSource source(input, 8192);
        RecordingSink sink;
        // A write that accepts nothing must count as an error, as repeating it could go on
        // forever.
        sink.zero_writes = true;
        EchoHandler handler;
        try {
            serve_lines(source, sink, std::ref(handler), true);
            FAIL() << "expected a write error";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "failed to write whole buffer");
        }
        // The handler ran for the first request before its reply failed; the second request is
        // never reached.
        EXPECT_EQ(handler.calls, std::vector<std::string>{"a"});
    }
    {
        ScriptedSource source(input, 8192);
        RecordingSink sink;
        sink.fail_writes = true;
        EchoHandler handler;
        try {
            serve_lines(source, sink, std::ref(handler), true);
            FAIL() << "expected a write error";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Broken pipe (os error 32)");
        }
    }
}

// A result in pieces makes the line its value would, each piece written before the next is asked
// for; a notification's pieces are never asked for, and a piece that fails ends the loop with the
// line cut where the failure came.
TEST(RpcLines, AResultInPiecesMakesTheLineItsValueWould) {
    // Declared before the handler, which refers to it to see how much has been written each time a
    // piece is asked for.
    RecordingSink sink;
    std::vector<std::size_t> written_when_asked;
    int asked = 0;
    auto handler = [&](const std::string& method, const Value*) -> Result {
        // The method is copied, as the pieces are asked for after the handler has returned and its
        // reference parameter may be gone.
        return ResultPieces([&, method](std::string& text) {
            written_when_asked.push_back(sink.text.size());
            // The counter runs on across both results, so its remainder by 3 picks the piece: 0 to
            // 2 make the first result, and 3 starts the second.
            text += std::vector<std::string>{R"({"list":[1)", ",2", "]}"}.at(asked % 3);
            // At 4 the second result is at its middle piece. The ",2" is already in text when the
            // error comes, but it does not reach the sink.
            if (method == "boom" && asked == 4) {
                throw Error("store gone");
            }
            // True means that more pieces follow: after the third piece the counter is 3 and the
            // result is complete.
            return ++asked % 3 != 0;
        });
    };
    ScriptedSource source(R"({"id":"a","method":"list"})"
                          "\n"
                          R"({"method":"list"})"
                          "\n"
                          R"({"id":"b","method":"boom"})"
                          "\n",
                          8192);
    sink.accept_at_most = 5;
    try {
        serve_lines(source, sink, handler, true);
        FAIL() << "expected the piece's error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "store gone");
    }
    EXPECT_EQ(sink.text, R"({"id":"a","jsonrpc":"2.0","result":{"list":[1,2]}})"
                         "\n"
                         R"({"id":"b","jsonrpc":"2.0","result":{"list":[1)");
    // The reply's opening is 35 bytes and goes out together with the first piece of 10, hence 0
    // and then 45. The second piece makes 47; the third, the closing brace and the newline make
    // 51. The second reply adds 45 again, giving 96. The notification leaves no entry.
    EXPECT_EQ(written_when_asked, (std::vector<std::size_t>{0, 45, 47, 51, 96}));
}

// A bounded loop answers a line past its bound with a parse error and stops reading there, so an
// endless line never holds more than the bound; lines up to the bound are served as ever.
TEST(RpcLines, ALineLongerThanTheBoundGetsAParseErrorAndEndsTheLoop) {
    const std::size_t k_bound = 20000;
    // The 33 is the length of the text around the filler, 31 bytes before it and 2 after, so the
    // line is exactly as long as the bound.
    const std::string fits =
        R"({"id":1,"method":"a","params":")" + std::string(k_bound - 33, 'x') + "\"}";
    ASSERT_EQ(fits.size(), k_bound);
    // One space makes it 20001 bytes and leaves it valid JSON, so only its length can be the
    // reason to refuse it.
    const std::string too_long = fits + " ";
    for (const std::size_t chunk : {std::size_t{1} << 20, std::size_t{7}}) {
        SCOPED_TRACE(chunk);
        EchoHandler handler;
        // The line that fits ends in a carriage return and newline, which do not count towards the
        // bound. The long line goes on for another 1048576 spaces, and the request after it must
        // not be reached.
        ScriptedSource source(fits + "\r\n" + too_long + std::string(1 << 20, ' ') + "\n" +
                                  R"({"id":2,"method":"b"})" + "\n",
                              chunk);
        RecordingSink sink;
        try {
            serve_lines(source, sink, std::ref(handler), true, k_bound);
            FAIL() << "expected the loop to end";
        } catch (const LineTooLong& e) {
            EXPECT_EQ(e.text(), "line longer than 20000 bytes");
        }
        EXPECT_EQ(handler.calls, std::vector<std::string>{"a"});
        // The first reply echoes almost 20000 bytes of filler, so the comparison starts after its
        // newline.
        const std::size_t first_end = sink.text.find('\n') + 1;
        EXPECT_EQ(
            sink.text.substr(first_end),
            R"({"error":{"code":-32700,"message":"Parse error: line longer than 20000 bytes"},)"
            R"("id":null,"jsonrpc":"2.0"})"
            "\n");
        // One flush is for the reply and one for the parse error, which is sent out before the
        // exception leaves the loop.
        EXPECT_EQ(sink.flushes, 2);
        // Reading stopped within a buffer of the bound, far from the end of the long line.
        EXPECT_LT(
            static_cast<std::size_t>(source.reads) * std::min(chunk, LineReader::k_buffer_size),
            2 * k_bound + 2 * LineReader::k_buffer_size);
    }

    // Unbounded (the MCP server on standard input), the same input is served whole.
    EchoHandler handler;
    ScriptedSource source(fits + "\n" + too_long + "\n" + R"({"id":2,"method":"b"})" + "\n", 8192);
    RecordingSink sink;
    serve_lines(source, sink, std::ref(handler), true);
    // The line that was refused under the bound now runs as a second "a", and the loop goes on to
    // the request after it.
    EXPECT_EQ(handler.calls, (std::vector<std::string>{"a", "a", "b"}));
}

}  // namespace
}  // namespace corvale::json
