/*
 * Checks the loopback side of the sign-in: how a redirect request is parsed, how the wait for it
 * treats other connections, and what is sent back. The parser is tested on plain text; the wait
 * runs on a second thread while the test plays the browser through Client sockets, and its result
 * or error comes out of a future. The tests end the wait by a redirect, a denial or an ender,
 * since a future from std::async blocks in its destructor until its thread is done.
 */
#include "auth/redirect_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/consent.h"
#include "base/error.h"
#include "support/error_of.h"
#include "support/fake_browser.h"
#include "support/recording_process_runner.h"

namespace corvale::auth {
namespace {

using testing::k_no_content_bytes;
using testing::k_page_bytes;

// The optionals keep an absent name apart from an empty value: "code=&state=" gives two empty
// texts, a bare "code" gives none.
struct ParseCase {
    std::string name;
    std::string request;
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
};

TEST(RedirectRequestTest, ReadsCodeStateAndErrorFromTheTargetsQuery) {
    // Longer than the 4096 bytes the listener reads: that limit belongs to the reading, not to the
    // parser.
    const std::string k_5k(5000, 'x');
    // In "/a?b?code=1" the query is "b?code=1", so the name is "b?code" and not code. Bytes that
    // are not valid UTF-8 come out as U+FFFD, written here as EF BF BD: one for the raw FF, two
    // for the escaped E9 FF.
    const std::vector<ParseCase> cases = {
        {"redirect", "GET /?code=abc&state=xyz HTTP/1.1\r\nHost: h\r\n\r\n", "abc", "xyz", {}},
        {"decoded values", "GET /?code=a%2Fb+c&state=%41 HTTP/1.1\r\n", "a/b c", "A", {}},
        {"later piece wins", "GET /?code=1&code=2 HTTP/1.1\r\n", "2", {}, {}},
        {"names are exact", "GET /?Code=1&code&CODE=3 HTTP/1.1\r\n", {}, {}, {}},
        {"value keeps further =", "GET /?code=a=b HTTP/1.1\r\n", "a=b", {}, {}},
        {"empty value", "GET /?code=&state= HTTP/1.1\r\n", "", "", {}},
        {"error", "GET /?error=access_denied&state=s HTTP/1.1\r\n", {}, "s", "access_denied"},
        {"favicon", "GET /favicon.ico HTTP/1.1\r\n", {}, {}, {}},
        {"query only after the first ?", "GET /a?b?code=1 HTTP/1.1\r\n", {}, {}, {}},
        {"path ignored", "POST /elsewhere?code=1 HTTP/1.0\r\n", "1", {}, {}},
        {"headers ignored", "GET / HTTP/1.1\r\nX: /?code=1\r\n", {}, {}, {}},
        {"no line feed", "GET /?code=1", "1", {}, {}},
        {"tabs and leading blanks", " \t GET\t/?code=1\tHTTP/1.1\n", "1", {}, {}},
        {"unicode white space separates", "GET\xE2\x80\x83/?code=1 HTTP/1.1\r\n", "1", {}, {}},
        {"one word", "GET\r\n", {}, {}, {}},
        {"empty request", "", {}, {}, {}},
        {"garbage bytes", "\xFF\xFE\x01 /?code=\xFF HTTP/1.1", "\xEF\xBF\xBD", {}, {}},
        {"escape of invalid UTF-8",
         "GET /?code=%E9%FF HTTP/1.1\r\n",
         "\xEF\xBF\xBD\xEF\xBF\xBD",
         {},
         {}},
        {"long line", "GET /?code=" + k_5k + " HTTP/1.1\r\n", k_5k, {}, {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RedirectQuery query = parse_redirect_request(c.request);
        EXPECT_EQ(query.code, c.code);
        EXPECT_EQ(query.state, c.state);
        EXPECT_EQ(query.error, c.error);
    }
}

// A browser-side connection to the listener.
class Client {
  public:
    explicit Client(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        EXPECT_EQ(::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ~Client() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const std::string& bytes) {
        // MSG_NOSIGNAL turns a connection closed by the other side into a failed send instead of a
        // SIGPIPE that would kill the test program.
        ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Ends only the sending half, so the listener reads an end of input while its answer can still
    // be received.
    void close_writing() { ::shutdown(m_fd, SHUT_WR); }
    // Closes the connection with a reset instead of an orderly end.
    void reset() {
        // Lingering switched on with a time of zero makes close send a reset.
        const linger abort{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(m_fd);
        // Keeps the destructor from closing the number again, which may by then belong to another
        // socket.
        m_fd = -1;
    }
    // Everything the listener answers until it closes the connection.
    std::string answer() {
        std::string received;
        char buffer[1024];
        ssize_t n = 0;
        // Blocks until the other side closes; an error, such as a reset, ends the loop too and
        // leaves what came before.
        while ((n = ::recv(m_fd, buffer, sizeof buffer, 0)) > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return received;
    }

  private:
    int m_fd;
};

class RedirectWaitTest : public ::testing::Test {
  protected:
    // Declared before wait, so it is built first and destroyed last: the thread uses it until the
    // future's destructor has waited for the end.
    LoopbackListener listener;
    std::future<Redirect> wait =
        std::async(std::launch::async, [this] { return wait_for_redirect(listener); });

    bool still_waiting() {
        return wait.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
    }
};

TEST_F(RedirectWaitTest, SilentConnectionsHoldUpNeitherOtherRequestsNorTheRedirect) {
    // Sends nothing for the whole test, so a listener that read one connection at a time would
    // stall on it.
    Client spare(listener.port());
    Client closed(listener.port());
    closed.close_writing();
    EXPECT_EQ(closed.answer(), k_no_content_bytes);

    Client favicon(listener.port());
    favicon.send("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(favicon.answer(), k_no_content_bytes);
    Client state_only(listener.port());
    state_only.send("GET /?state=s HTTP/1.1\r\n\r\n");
    EXPECT_EQ(state_only.answer(), k_no_content_bytes);
    Client garbage(listener.port());
    // The length is given because the text holds a zero byte, at which a plain literal would end.
    garbage.send(std::string("\xFF\x00\x80 junk", 8));
    EXPECT_EQ(garbage.answer(), k_no_content_bytes);
    EXPECT_TRUE(still_waiting());

    Client redirect(listener.port());
    redirect.send("GET /?state=st%3D&code=the%20code HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(redirect.answer(), k_page_bytes);
    // Taken before spare is read, since spare gets no end of input until the wait is over.
    const Redirect result = wait.get();
    EXPECT_EQ(result.code, "the code");
    EXPECT_EQ(result.state, "st=");
    EXPECT_EQ(spare.answer(), "");  // closed unanswered once the wait is over
}

TEST_F(RedirectWaitTest, AConnectionResetBeforeItSendsIsClosedAloneAndTheWaitGoesOn) {
    Client spare(listener.port());
    // Connections are accepted in order: once the favicon is answered, the spare one has been
    // accepted too and is waiting for its read.
    Client favicon(listener.port());
    favicon.send("GET /favicon.ico HTTP/1.1\r\n\r\n");
    EXPECT_EQ(favicon.answer(), k_no_content_bytes);
    // A reset makes the pending read fail, unlike the end of input that close_writing causes.
    spare.reset();

    Client redirect(listener.port());
    redirect.send("GET /?code=c&state=s HTTP/1.1\r\n\r\n");
    // The wait is asked first: a wait that ended on the reset never answers the redirect.
    try {
        const Redirect result = wait.get();
        EXPECT_EQ(result.code, "c");
        EXPECT_EQ(result.state, "s");
    } catch (const Error& e) {
        FAIL() << "the wait ended with: " << e.text();
    }
    EXPECT_EQ(redirect.answer(), k_page_bytes);
}

// A reconnect whose account was removed has nothing left to wait for: its wait ends when told
// to, and an ender told before the wait began ends it at once. A wait that the ender did not end
// is let go by a redirect after a while, so that the test fails instead of hanging.
TEST(RedirectWaitEndTest, AnEndedWaitThrowsSignInWasEnded) {
    for (const bool before : {false, true}) {
        SCOPED_TRACE(before ? "ended before the wait" : "ended while waiting");
        LoopbackListener listener;
        WaitEnder ender;
        if (before) {
            ender.end();
        }
        auto wait =
            std::async(std::launch::async, [&] { return wait_for_redirect(listener, &ender); });
        if (!before) {
            // The answer proves that the wait is running; without it, end could come first and
            // repeat the other turn.
            Client favicon(listener.port());
            favicon.send("GET /favicon.ico HTTP/1.1\r\n\r\n");
            EXPECT_EQ(favicon.answer(), k_no_content_bytes);
            EXPECT_FALSE(ender.ended());
            ender.end();
        }
        if (wait.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            Client redirect(listener.port());
            redirect.send("GET /?code=c&state=s HTTP/1.1\r\n\r\n");
            redirect.answer();
            ADD_FAILURE() << "the ended wait went on";
        }
        EXPECT_EQ(testing::error_of([&] { wait.get(); }), "sign-in was ended");
        EXPECT_TRUE(ender.ended());
    }
}

TEST_F(RedirectWaitTest, ThePageIsSentBeforeADenialEndsTheWait) {
    Client redirect(listener.port());
    // Carries a code as well, to show that the error takes precedence.
    redirect.send("GET /?code=c&error=access_denied&state=s HTTP/1.1\r\n\r\n");
    EXPECT_EQ(redirect.answer(), k_page_bytes);
    try {
        wait.get();
        FAIL() << "the wait went on";
    } catch (const Error& e) {
        EXPECT_EQ(e.text(), "authorization denied: access_denied");
    }
}

TEST_F(RedirectWaitTest, OnlyTheFirst4096BytesOfARequestAreRead) {
    // The code lies beyond the first read: the request counts as one without a code.
    Client far(listener.port());
    // The 6 bytes of "GET /?" and 4100 of filler put the code past byte 4096.
    far.send("GET /?" + std::string(4100, 'p') + "&code=late HTTP/1.1\r\n\r\n");
    EXPECT_EQ(far.answer(), k_no_content_bytes);
    EXPECT_TRUE(still_waiting());

    Client cut(listener.port());
    cut.send("GET /?state=s&code=" + std::string(5000, 'c') + " HTTP/1.1\r\n\r\n");
    cut.answer();
    const Redirect result = wait.get();
    // "GET /?state=s&code=" takes 19 bytes, so 4096 - 19 = 4077 characters of the code are left;
    // the cut code is accepted as it is.
    EXPECT_EQ(result.code, std::string(4096 - 19, 'c'));
    EXPECT_EQ(result.state, "s");
}

TEST(ConsentTest, ABrowserThatCannotStartLeavesThePrintedUrlAndTheWait) {
    LoopbackListener listener;
    testing::RecordingProcessRunner runner;
    runner.fail_to_start("No such file or directory (os error 2)");
    std::ostringstream captured;
    // std::cerr is shared by the whole process: its buffer is put back only after code.get(), when
    // the other thread has finished writing, and before captured goes away.
    std::streambuf* const saved = std::cerr.rdbuf(captured.rdbuf());
    auto code = std::async(std::launch::async, [&] {
        return obtain_code(listener, "Google", "https://consent.example/?a=b&c=d", "st", runner);
    });
    Client redirect(listener.port());
    redirect.send("GET /?code=c1&state=st HTTP/1.1\r\n\r\n");
    redirect.answer();
    const std::string result = code.get();
    std::cerr.rdbuf(saved);
    EXPECT_EQ(result, "c1");
    EXPECT_EQ(captured.str(),
              "Opening your browser to sign in to Google...\nIf it doesn't open, paste this "
              "URL:\nhttps://consent.example/?a=b&c=d\n\n");
    // One call: the failed start is not tried again, and the URL is passed whole as a single
    // argument.
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0].program, "xdg-open");
    EXPECT_EQ(runner.calls()[0].args, std::vector<std::string>{"https://consent.example/?a=b&c=d"});
}

TEST(RedirectResponsesTest, AreTheFixedBytes) {
    EXPECT_EQ(k_no_content_bytes.size(), 46u);
    // Ties the served responses to the byte texts the tests above compare with.
    EXPECT_EQ(k_no_content_response, k_no_content_bytes);
    EXPECT_EQ(page_response(), k_page_bytes);
    // The body, from the html tag to the end, is 172 bytes, whatever the length of the headers.
    EXPECT_EQ(k_page_bytes.size(), k_page_bytes.find("<html>") + 172);
}

}  // namespace
}  // namespace corvale::auth
