// Runs `corvale serve` in the background on a throwaway HOME and talks to it with `corvale ctl`
// and with raw socket clients; checks exact reply lines, the daemon's standard error, and that
// it keeps serving without leaking descriptors or threads.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/error.h"
#include "json/rpc_lines.h"
#include "platform/unix_socket.h"
#include "storage/db.h"
#include "support/corvale_env.h"

namespace corvale::testing {
namespace {

std::size_t entries_in(const std::filesystem::path& dir) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++count;
    }
    return count;
}

// Polls until the condition holds; a daemon's connection threads end on their own time. The
// patience only ends a hang: under the sanitizers, beside the other tests, hundreds of connections
// that each still build a page of their list before they see their client gone take over a minute.
bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds patience = std::chrono::seconds(150)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Restores this process's descriptor limit at the end of a scope.
class ScopedRlimit {
  public:
    explicit ScopedRlimit(rlimit old) : m_old(old) {}
    ~ScopedRlimit() { ::setrlimit(RLIMIT_NOFILE, &m_old); }
    ScopedRlimit(const ScopedRlimit&) = delete;
    ScopedRlimit& operator=(const ScopedRlimit&) = delete;

  private:
    rlimit m_old;
};

// Raises this process's soft limit on descriptors to its hard limit until the result is gone;
// none when the hard limit is below needed or cannot be read.
std::unique_ptr<ScopedRlimit> raise_descriptor_limit(rlim_t needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
        (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed)) {
        return nullptr;
    }
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        return nullptr;
    }
    return std::make_unique<ScopedRlimit>(limit);
}

// A field of a line of a /proc file: the line beginning with prefix, its nth word after it.
std::string proc_field(pid_t pid, const char* file, const std::string& prefix, int nth) {
    std::ifstream in(std::filesystem::path("/proc") / std::to_string(pid) / file);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(prefix)) {
            std::istringstream words(line.substr(prefix.size()));
            std::string word;
            for (int i = 0; i <= nth; ++i) {
                words >> word;
            }
            return word;
        }
    }
    return "";
}

std::string soft_descriptor_limit(pid_t pid) {
    return proc_field(pid, "limits", "Max open files", 0);
}

std::string hard_descriptor_limit(pid_t pid) {
    return proc_field(pid, "limits", "Max open files", 1);
}

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's shadow memory and its quarantine of freed memory outweigh what a memory
// bound would measure; the ordinary build holds the bound.
constexpr bool k_memory_is_measured = false;
#else
constexpr bool k_memory_is_measured = true;
#endif

// The most memory the process has had resident at any time.
std::size_t peak_resident_bytes(pid_t pid) {
    return std::stoull(proc_field(pid, "status", "VmHWM:", 0)) * 1024;
}

// Samples a process's resident size every 10 ms on a thread of its own and keeps the most: the
// peak the kernel reports (VmHWM) is kept up to date only now and then, and may miss a short rise.
class ResidentSampler {
  public:
    explicit ResidentSampler(pid_t pid)
        : m_thread([this, pid] {
              while (!m_stop.load()) {
                  const std::string kilobytes = proc_field(pid, "status", "VmRSS:", 0);
                  if (!kilobytes.empty()) {
                      m_most.store(std::max(
                          m_most.load(), static_cast<std::size_t>(std::stoull(kilobytes)) * 1024));
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    ~ResidentSampler() {
        m_stop.store(true);
        m_thread.join();
    }
    ResidentSampler(const ResidentSampler&) = delete;
    ResidentSampler& operator=(const ResidentSampler&) = delete;

    // The most bytes seen resident so far.
    std::size_t most() const { return m_most.load(); }

  private:
    std::atomic<bool> m_stop = false;
    std::atomic<std::size_t> m_most = 0;
    std::thread m_thread;
};

// Stores this many audit events at once; a whole audit.list of 20,000 is about 3 MB of text.
void fill_audit_log(const std::filesystem::path& db, int events) {
    std::filesystem::create_directories(db.parent_path());
    storage::Db::open(db);
    sqlite3* connection = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &connection), SQLITE_OK);
    const std::string insert =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(events) +
        ") INSERT INTO audit_log (account_alias, provider, action, success) "
        "SELECT 'work', 'gmail', 'permissions_changed', 1 FROM n";
    EXPECT_EQ(sqlite3_exec(connection, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(connection);
    sqlite3_close(connection);
}

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Connects like connect_unix, but gives up (none) after a minute when the daemon takes no more
// connections and its queue is full, instead of waiting for ever.
std::optional<platform::UniqueFd> connect_or_give_up(const std::filesystem::path& path) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval timeout{60, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::nullopt;
    }
    return fd;
}

// A client that sends the line this many times and never reads a reply; it sends only what the
// socket takes at once, so the test never waits on it.
std::optional<platform::UniqueFd> never_reading_client(const std::filesystem::path& path,
                                                       const std::string& line, int copies) {
    std::optional<platform::UniqueFd> fd = connect_or_give_up(path);
    if (fd) {
        std::string bytes;
        for (int i = 0; i < copies; ++i) {
            bytes += line;
        }
        ::send(fd->get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    return fd;
}

// Reads into reply until it ends with a line feed, the input ends, or a minute passes without a
// byte (only so that a daemon that stops writing cannot hang the test).
void read_rest_of_reply(int fd, std::string& reply) {
    const timeval timeout{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[65536];
    while (reply.empty() || reply.back() != '\n') {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            reply.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return;
        }
    }
}

std::string success(const std::string& result) {
    return R"({"id":1,"jsonrpc":"2.0","result":)" + result + "}";
}

std::string failure(const std::string& id, const std::string& message) {
    return R"({"error":{"code":-32000,"message":")" + message + R"("},"id":)" + id +
           R"(,"jsonrpc":"2.0"})";
}

// A raw client: sends bytes and reads reply lines as the daemon writes them.
class Client {
  public:
    explicit Client(const std::filesystem::path& socket) : Client(platform::connect_unix(socket)) {}
    explicit Client(platform::UniqueFd fd)
        : m_fd(std::move(fd)), m_source(m_fd.get()), m_reader(m_source) {}

    void send(const std::string& bytes) {
        json::FdSink sink(m_fd.get());
        json::write_all(sink, bytes);
    }
    // Closes the sending side; the daemon sees the end of its input.
    void finish_sending() { ::shutdown(m_fd.get(), SHUT_WR); }
    // The next reply line, or none when the daemon closed the connection.
    std::optional<std::string> reply() {
        std::string line;
        if (!m_reader.next_line(line)) {
            return std::nullopt;
        }
        return line;
    }
    // True when the daemon closed the connection: the input ends, or is reset when the daemon
    // left bytes of ours unread.
    bool closed() {
        try {
            return !reply().has_value();
        } catch (const Error& e) {
            return e.text() == "Connection reset by peer (os error 104)";
        }
    }
    int fd() const { return m_fd.get(); }
    // Makes reply() fail instead of waiting longer than this.
    void set_read_timeout(std::chrono::seconds timeout) {
        const timeval value{static_cast<time_t>(timeout.count()), 0};
        ::setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    }

  private:
    platform::UniqueFd m_fd;
    json::FdSource m_source;
    json::LineReader m_reader;
};

class DaemonTest : public ::testing::Test {
  protected:
    CorvaleEnv env;

    std::filesystem::path socket_path() const { return env.home() / ".corvale" / "control.sock"; }

    // Starts `corvale serve` (optionally through a shell prefix) and waits for its listening line.
    std::unique_ptr<BackgroundProcess> serve(const std::string& shell_prefix = "") {
        ProcessOptions options = env.options({"serve"});
        std::unique_ptr<BackgroundProcess> daemon;
        if (shell_prefix.empty()) {
            daemon = std::make_unique<BackgroundProcess>(CORVALE_BINARY, options);
        } else {
            options.args = {"-c", shell_prefix + " exec \"$0\" serve", CORVALE_BINARY};
            daemon = std::make_unique<BackgroundProcess>("/bin/sh", options);
        }
        EXPECT_EQ(daemon->read_err_line(), "control API listening on " + socket_path().string());
        return daemon;
    }

    ProcessResult ctl(const std::string& method, std::optional<std::string> params = std::nullopt) {
        std::vector<std::string> args = {"ctl", method};
        if (params) {
            args.push_back("--params");
            args.push_back(*params);
        }
        return env.run(args);
    }

    void expect_ctl(const std::string& method, const std::optional<std::string>& params,
                    const std::string& line) {
        SCOPED_TRACE(method + " " + params.value_or("(no params)"));
        const ProcessResult result = ctl(method, params);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, line + "\n");
        EXPECT_EQ(result.err, "");
    }

    // A new client's ping is answered, then the client leaves. The bound is for a daemon that
    // never answers, not a measure of speed (the benchmark has that).
    void expect_ping_answered() {
        std::optional<platform::UniqueFd> fd = connect_or_give_up(socket_path());
        ASSERT_TRUE(fd.has_value());
        Client pinger(std::move(*fd));
        pinger.set_read_timeout(std::chrono::seconds(30));
        pinger.send("{\"id\":\"new\",\"method\":\"ping\"}\n");
        try {
            EXPECT_EQ(pinger.reply(), R"({"id":"new","jsonrpc":"2.0","result":{"ok":true}})");
        } catch (const Error& e) {
            ADD_FAILURE() << "no answer within 30 seconds: " << e.text();
        }
    }

    // The daemon's standard error after it is stopped, its listening line left out.
    static std::string stop_and_read_errors(BackgroundProcess& daemon) {
        const std::string err = daemon.stop(SIGTERM).err;
        return err.substr(err.find('\n') + 1);
    }

    // Stops the daemon: a client that left before its reply was written may show up in its
    // standard error as a failed write, nothing else.
    static void expect_only_departures(BackgroundProcess& daemon) {
        for (const std::string& line : lines_of(stop_and_read_errors(daemon))) {
            EXPECT_TRUE(line == "control connection error: Broken pipe (os error 32)" ||
                        line == "control connection error: Connection reset by peer (os error 104)")
                << line;
        }
    }

    // Connects count clients that each ask for the whole audit log of fill_audit_log(.., 20000)
    // and never read a byte of it.
    void connect_whole_audit_readers(int count, std::vector<platform::UniqueFd>& never_reading) {
        for (int i = 0; i < count; ++i) {
            std::optional<platform::UniqueFd> fd = never_reading_client(
                socket_path(),
                "{\"id\":1,\"method\":\"audit.list\",\"params\":{\"limit\":20000}}\n", 1);
            ASSERT_TRUE(fd.has_value()) << "client " << i << " could not connect";
            never_reading.push_back(std::move(*fd));
        }
    }

    static std::filesystem::path proc(pid_t pid, const char* what) {
        return std::filesystem::path("/proc") / std::to_string(pid) / what;
    }
};

TEST_F(DaemonTest, ServesEveryMethodThroughCtlOnAnOwnerOnlySocket) {
    auto work = env.account(types::Provider::Gmail, "work", "work@example.com");
    env.add_account(work, std::nullopt);
    env.add_account(env.account(types::Provider::Microsoft, "home", "home@example.com"),
                    std::nullopt);
    auto daemon = serve();

    struct stat info {};
    ASSERT_EQ(::stat(socket_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    const std::string work_json =
        R"({"alias":"work","email":"work@example.com","enabled":true,"id":")" + work.id +
        R"(","permissions":{"attachments":true,"modify":false,"read":true,"send":false},)"
        R"("provider":"gmail","status":"connected"})";
    expect_ctl("ping", std::nullopt, success(R"({"ok":true})"));
    expect_ctl("status", std::nullopt,
               success(R"({"accounts":2,"pendingConfirmations":0,"version":"0.0.1"})"));
    expect_ctl("confirmations.list", std::nullopt, success(R"({"confirmations":[]})"));
    expect_ctl("confirmations.resolve", R"({"id":3,"approve":true})",
               success(R"({"resolved":false})"));
    expect_ctl("confirmations.resolve", std::nullopt, failure("1", "id is required"));
    expect_ctl("foo", std::nullopt, failure("1", "unknown control method: foo"));
    expect_ctl("accounts.set_permissions",
               R"({"accountId":"work","permissions":[true,false,false,true]})",
               failure("1", "account not found: work"));
    expect_ctl("accounts.set_permissions",
               R"({"accountId":")" + work.id + R"(","permissions":{"read":true,"send":false}})",
               failure("1", "missing field `modify`"));
    expect_ctl("accounts.set_permissions",
               R"({"accountId":")" + work.id + R"(","permissions":[true,false,false,true]})",
               success(R"({"account":)" + work_json + "}"));
    expect_ctl("audit.list", R"({"limit":0})", success(R"({"events":[]})"));

    const ProcessResult accounts = ctl("accounts.list");
    EXPECT_EQ(accounts.status, 0);
    EXPECT_NE(accounts.out.find(work_json), std::string::npos) << accounts.out;
    EXPECT_TRUE(accounts.out.starts_with(R"({"id":1,"jsonrpc":"2.0","result":{"accounts":[{)"));

    const ProcessResult audit = ctl("audit.list", R"({"limit":5})");
    const auto reply = json::parse(audit.out);
    ASSERT_TRUE(reply.has_value()) << audit.out;
    const json::Value& events = (*reply)["result"]["events"];
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["action"], "permissions_changed");
    EXPECT_EQ(events[0]["accountAlias"], "work");

    EXPECT_EQ(stop_and_read_errors(*daemon), "");
}

TEST_F(DaemonTest, CtlFailsAroundTheCauseWithoutADaemonOrWithBadParams) {
    const std::string connecting = "Error: connecting to " + socket_path().string() +
                                   " \xE2\x80\x94 is `corvale serve` running?\n\nCaused by:\n    ";
    const ProcessResult missing = ctl("ping");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, connecting + "No such file or directory (os error 2)\n");

    // A daemon killed outright leaves its socket file behind: nobody answers there.
    auto killed = serve();
    killed->stop(SIGKILL);
    ASSERT_TRUE(std::filesystem::exists(socket_path()));
    const ProcessResult stale = ctl("ping");
    EXPECT_EQ(stale.status, 1);
    EXPECT_EQ(stale.err, connecting + "Connection refused (os error 111)\n");

    auto daemon = serve();
    const ProcessResult bad = ctl("ping", "{\"limit\":");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err,
              "Error: --params must be valid JSON\n\nCaused by:\n    parse error at line 1, column "
              "10: syntax error while parsing value - unexpected end of input; expected '[', '{', "
              "or a literal\n");
    expect_ctl("audit.list", "[1,2]", success(R"({"events":[]})"));
    expect_ctl("ping", "\"text\"", success(R"({"ok":true})"));
    EXPECT_EQ(stop_and_read_errors(*daemon), "");
}

TEST_F(DaemonTest, CtlReportsASocketPathTooLongForAnAddress) {
    const std::filesystem::path home = env.home() / std::string(100, 'h');
    ProcessOptions options = env.options({"ctl", "ping"});
    options.env["HOME"] = home.string();
    const ProcessResult result = CorvaleEnv::run(options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: connecting to " + (home / ".corvale/control.sock").string() +
                              " \xE2\x80\x94 is `corvale serve` running?\n\nCaused by:\n    "
                              "socket path is too long\n");
    options.args = {"serve"};
    const ProcessResult serve = CorvaleEnv::run(options);
    EXPECT_EQ(serve.status, 1);
    EXPECT_EQ(serve.err, "Error: socket path is too long\n");
}

// `corvale ctl` used to print whatever came before the connection ended and succeed, so a script
// took a cut reply for a whole one. A reply without its line feed is now a failure.
TEST_F(DaemonTest, CtlFailsWhenTheReplyIsCutBeforeItsLineFeed) {
    std::filesystem::create_directories(socket_path().parent_path());
    const platform::UniqueFd listener = platform::listen_unix(socket_path());
    const std::string whole = success(R"({"ok":true})");
    const std::string cut =
        "Error: the control daemon closed the connection before its reply was complete\n";
    struct Case {
        std::string sent;  // what the daemon sends before it closes the connection
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"", 1, "", cut},
        {whole.substr(0, 20), 1, "", cut},
        {whole, 1, "", cut},
        {whole + " \r\n", 0, whole + "\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("daemon sends \"" + c.sent + "\"");
        std::thread daemon([&] {
            try {
                const platform::UniqueFd client = platform::accept_unix(listener);
                json::FdSource source(client.get());
                json::LineReader reader(source);
                std::string request;
                reader.next_line(request);
                json::FdSink sink(client.get());
                json::write_all(sink, c.sent);
            } catch (const Error& e) {
                ADD_FAILURE() << e.text();
            }
        });
        const ProcessResult result = ctl("ping");
        daemon.join();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

TEST_F(DaemonTest, ASecondDaemonTakesTheSocketOver) {
    auto first = serve();
    auto second = serve();
    expect_ctl("ping", std::nullopt, success(R"({"ok":true})"));
    // New clients reach the second daemon: without it nobody answers, though the first runs on.
    second->stop(SIGKILL);
    EXPECT_EQ(ctl("ping").status, 1);
    auto third = serve();
    expect_ctl("ping", std::nullopt, success(R"({"ok":true})"));
    EXPECT_EQ(stop_and_read_errors(*first), "");
}

TEST_F(DaemonTest, ASilentClientHoldsUpNoOther) {
    auto daemon = serve();
    Client silent(socket_path());
    Client half(socket_path());
    half.send(R"({"id":1,"meth)");
    expect_ctl("ping", std::nullopt, success(R"({"ok":true})"));

    Client talker(socket_path());
    talker.send("{\"id\":\"a\",\"method\":\"ping\"}\n");
    EXPECT_EQ(talker.reply(), R"({"id":"a","jsonrpc":"2.0","result":{"ok":true}})");
    // The unfinished line is dropped at the end of the input, without a reply.
    half.finish_sending();
    EXPECT_EQ(half.reply(), std::nullopt);
    EXPECT_EQ(stop_and_read_errors(*daemon), "");
}

TEST_F(DaemonTest, BadRequestLinesGetTheProtocolsAnswerAndTheConnectionGoesOn) {
    auto daemon = serve();
    Client client(socket_path());
    struct Case {
        std::string line;
        std::optional<std::string> reply;
    };
    const std::vector<Case> cases = {
        {"not json", std::nullopt},
        {"{", std::nullopt},
        {"[{\"id\":1,\"method\":\"ping\"}]", std::nullopt},
        {"42", std::nullopt},
        {"\"ping\"", std::nullopt},
        {"   \t", std::nullopt},
        {R"({"method":"ping"})", std::nullopt},
        {R"({"id":2,"method":"confirmations.resolve"})", failure("2", "missing params")},
        {R"({"id":3,"method":7})", failure("3", "unknown control method: ")},
        {R"({"id":123456789012345678901234567890,"method":"ping"})",
         R"({"id":1.2345678901234568e+29,"jsonrpc":"2.0","result":{"ok":true}})"},
        {R"({"id":null,"method":"status","params":{}})",
         R"({"id":null,"jsonrpc":"2.0","result":{"accounts":0,"pendingConfirmations":0,)"
         R"("version":"0.0.1"}})"},
        {"{\"id\":4,\"method\":\"accounts.set_permissions\",\"params\":{\"accountId\":\"x\"}}\r",
         failure("4", "permissions is required")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A ping after every line shows whether the line itself got a reply.
        client.send(c.line + "\n{\"id\":\"next\",\"method\":\"ping\"}\n");
        if (c.reply) {
            EXPECT_EQ(client.reply(), c.reply);
        }
        EXPECT_EQ(client.reply(), R"({"id":"next","jsonrpc":"2.0","result":{"ok":true}})");
    }
    // The last line is answered even without its line feed.
    client.send(R"({"id":5,"method":"ping"})");
    client.finish_sending();
    EXPECT_EQ(client.reply(), R"({"id":5,"jsonrpc":"2.0","result":{"ok":true}})");
    EXPECT_EQ(client.reply(), std::nullopt);

    Client invalid(socket_path());
    invalid.send(
        "{\"id\":1,\"method\":\"ping\"}\n{\"id\":\"\xFF\"}\n{\"id\":2,\"method\":\"ping\"}\n");
    EXPECT_EQ(invalid.reply(), R"({"id":1,"jsonrpc":"2.0","result":{"ok":true}})");
    EXPECT_EQ(invalid.reply(), std::nullopt);
    expect_ctl("ping", std::nullopt, success(R"({"ok":true})"));
    EXPECT_EQ(stop_and_read_errors(*daemon),
              "control connection error: stream did not contain valid UTF-8\n");
}

TEST_F(DaemonTest, AThousandClientsAtOnceLeaveNoDescriptorOrThreadBehind) {
    auto daemon = serve();
    const std::filesystem::path fds = proc(daemon->pid(), "fd");
    const std::filesystem::path tasks = proc(daemon->pid(), "task");
    // Before the first client no connection thread can exist: this is the count at rest.
    const std::size_t tasks_before = entries_in(tasks);
    expect_ctl("ping", std::nullopt, success(R"({"ok":true})"));
    // The ping's thread closes its descriptor before it ends; once the threads are back to their
    // count at rest, so are the descriptors (a first request may open some for good).
    ASSERT_TRUE(eventually([&] { return entries_in(tasks) == tasks_before; }))
        << entries_in(tasks) << " threads, " << tasks_before << " at rest";
    const std::size_t fds_before = entries_in(fds);

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 1000; ++i) {
        clients.push_back(std::make_unique<Client>(socket_path()));
        if (i % 3 == 1) {
            clients.back()->send("{\"id\":1,\"method\":\"status\"}\n");
        } else if (i % 3 == 2) {
            clients.back()->send("{\"id\":1,\"meth");
        }
    }
    clients.clear();

    EXPECT_TRUE(eventually([&] { return entries_in(fds) == fds_before; }))
        << entries_in(fds) << " descriptors, " << fds_before << " before";
    EXPECT_TRUE(eventually([&] { return entries_in(tasks) == tasks_before; }))
        << entries_in(tasks) << " threads, " << tasks_before << " before";
    expect_ctl("status", std::nullopt,
               success(R"({"accounts":0,"pendingConfirmations":0,"version":"0.0.1"})"));
    expect_only_departures(*daemon);
}

// With the usual soft limit of 1024 descriptors, a thousand idle clients used to take every one
// and the next client waited; one endless line grew the daemon without end; clients that asked
// for the whole audit log and never read it held it all in memory, over a gigabyte for 40 of them.
// Here 3,000 idle clients, a line that never ends and clients that never read (a dozen of them
// asking for 3 MB each, others pipelining pings) are connected while another client pings.
TEST_F(DaemonTest, IdleClientsAnEndlessLineAndClientsThatNeverReadLeaveRoomForAPing) {
    constexpr std::size_t k_idle = 3000;
    constexpr int k_whole_audit_readers = 12;
    constexpr int k_ping_pipeliners = 20;
    // This process holds the clients' ends.
    const std::unique_ptr<ScopedRlimit> restore = raise_descriptor_limit(k_idle + 200);
    if (!restore) {
        GTEST_SKIP() << "the hard limit on descriptors is too low";
    }
    fill_audit_log(env.db_path(), 20000);

    auto daemon = serve("ulimit -Sn 1024 &&");
    EXPECT_EQ(soft_descriptor_limit(daemon->pid()), hard_descriptor_limit(daemon->pid()));
    const std::filesystem::path tasks = proc(daemon->pid(), "task");
    const std::size_t tasks_at_rest = entries_in(tasks);

    std::vector<std::unique_ptr<Client>> idle;
    for (std::size_t i = 0; i < k_idle; ++i) {
        std::optional<platform::UniqueFd> fd = connect_or_give_up(socket_path());
        ASSERT_TRUE(fd.has_value()) << "client " << i << " could not connect";
        idle.push_back(std::make_unique<Client>(std::move(*fd)));
    }

    // The endless line: sent until the daemon cuts it off, or far past any bound it could have.
    std::optional<platform::UniqueFd> endless_fd = connect_or_give_up(socket_path());
    ASSERT_TRUE(endless_fd.has_value());
    Client endless(std::move(*endless_fd));
    endless.set_read_timeout(std::chrono::seconds(60));
    const std::string chunk(64 * 1024, 'x');
    std::size_t sent = 0;
    int send_error = 0;
    while (sent < std::size_t{64} * 1024 * 1024) {
        const ssize_t n = ::send(endless.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            send_error = errno;
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    ASSERT_TRUE(send_error == EPIPE || send_error == ECONNRESET)
        << "the line was never cut off: " << sent << " bytes sent, error " << send_error;
    const std::optional<std::string> cut_off = endless.reply();
    EXPECT_EQ(cut_off,
              R"({"error":{"code":-32700,"message":"Parse error: line longer than 65536 bytes"},)"
              R"("id":null,"jsonrpc":"2.0"})");
    EXPECT_TRUE(endless.closed());

    std::vector<platform::UniqueFd> never_reading;
    for (int i = 0; i < k_whole_audit_readers + k_ping_pipeliners; ++i) {
        const bool whole_audit = i < k_whole_audit_readers;
        std::optional<platform::UniqueFd> fd = never_reading_client(
            socket_path(),
            whole_audit ? "{\"id\":1,\"method\":\"audit.list\",\"params\":{\"limit\":20000}}\n"
                        : "{\"id\":1,\"method\":\"ping\"}\n",
            whole_audit ? 1 : 4000);
        ASSERT_TRUE(fd.has_value()) << "client " << i << " could not connect";
        never_reading.push_back(std::move(*fd));
    }

    // Another client, and the first idle one, are answered while all the others stay connected.
    // The bound is for a daemon that never answers, not a measure of speed (the benchmark has it).
    expect_ping_answered();
    expect_ctl("ping", std::nullopt, success(R"({"ok":true})"));
    idle.front()->send("{\"id\":\"first\",\"method\":\"ping\"}\n");
    EXPECT_EQ(idle.front()->reply(), R"({"id":"first","jsonrpc":"2.0","result":{"ok":true}})");

    // The clients that never read stay while the daemon has room, each on one thread with at most
    // a page of its reply built; the idle clients stay served.
    EXPECT_TRUE(eventually([&] {
        return entries_in(tasks) <=
               tasks_at_rest + k_idle + k_whole_audit_readers + k_ping_pipeliners;
    })) << entries_in(tasks)
        << " threads, " << tasks_at_rest << " at rest";
    if (k_memory_is_measured) {
        const std::size_t peak = peak_resident_bytes(daemon->pid());
        EXPECT_LT(peak, std::size_t{300} * 1024 * 1024) << peak << " bytes resident at the most";
    }
    idle.back()->send("{\"id\":\"last\",\"method\":\"ping\"}\n");
    EXPECT_EQ(idle.back()->reply(), R"({"id":"last","jsonrpc":"2.0","result":{"ok":true}})");

    // Their writes fail once they leave.
    idle.clear();
    never_reading.clear();
    EXPECT_TRUE(eventually([&] { return entries_in(tasks) == tasks_at_rest; }))
        << entries_in(tasks) << " threads, " << tasks_at_rest << " at rest";
    const std::vector<std::string> errors = lines_of(stop_and_read_errors(*daemon));
    EXPECT_EQ(errors.size(), std::size_t{k_whole_audit_readers + k_ping_pipeliners + 1});
    EXPECT_EQ(std::count(errors.begin(), errors.end(),
                         "control connection error: line longer than 65536 bytes"),
              1);
    for (const std::string& line : errors) {
        EXPECT_TRUE(line == "control connection error: line longer than 65536 bytes" ||
                    line == "control connection error: Broken pipe (os error 32)" ||
                    line == "control connection error: Connection reset by peer (os error 104)")
            << line;
    }
}

// Clients that send requests and never read the replies used to leave their threads blocked in a
// write while the connections counted as gone: with 64 descriptors the daemon took clients until
// it had no descriptor left, then accepted and answered nobody. A connection that gives way is now
// closed both ways and counted until its thread is done. A connection whose replies go unread is
// not closed on a clock while the daemon has room, but it is the first to go when newcomers need
// its place, even newcomers that are idle themselves.
TEST_F(DaemonTest, ClientsThatNeverReadGiveWayAndAreClosedWhenTheirPlacesAreNeeded) {
    auto daemon = serve("ulimit -n 64 &&");
    const std::filesystem::path tasks = proc(daemon->pid(), "task");
    const std::filesystem::path fds = proc(daemon->pid(), "fd");
    const std::size_t tasks_at_rest = entries_in(tasks);
    // Served once before the clients pile up (see MoreClientsThanItHoldsMakeTheQuietestGiveWay).
    expect_ctl("ping", std::nullopt, success(R"({"ok":true})"));
    ASSERT_TRUE(eventually([&] { return entries_in(tasks) == tasks_at_rest; }));
    const std::size_t fds_at_rest = entries_in(fds);

    constexpr int k_clients = 100;
    constexpr std::size_t k_places = 32;  // with this limit
    std::vector<platform::UniqueFd> never_reading;
    for (int i = 0; i < k_clients; ++i) {
        std::optional<platform::UniqueFd> fd =
            never_reading_client(socket_path(), "{\"id\":1,\"method\":\"ping\"}\n", 4000);
        ASSERT_TRUE(fd.has_value()) << "client " << i << " could not connect";
        never_reading.push_back(std::move(*fd));
    }
    expect_ping_answered();
    // Each connection is counted until its thread is done.
    EXPECT_TRUE(eventually([&] { return entries_in(tasks) <= tasks_at_rest + k_places; }))
        << entries_in(tasks) << " threads, " << tasks_at_rest << " at rest";

    // Newcomers come one at a time, each answered once it has its place, until every client that
    // never reads is closed. A client still busy with its requests on a slow machine is not yet
    // quiet, so a few newcomers may take each other's places first.
    auto never_readers_left = [&] {
        return std::count_if(never_reading.begin(), never_reading.end(), [](const auto& fd) {
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                    return false;
                }
                if (n < 0) {
                    return true;
                }
            }
        });
    };
    std::vector<std::unique_ptr<Client>> newcomers;
    while (never_readers_left() > 0 && newcomers.size() < 10 * k_places) {
        std::optional<platform::UniqueFd> fd = connect_or_give_up(socket_path());
        ASSERT_TRUE(fd.has_value()) << "newcomer " << newcomers.size() << " could not connect";
        newcomers.push_back(std::make_unique<Client>(std::move(*fd)));
        newcomers.back()->set_read_timeout(std::chrono::seconds(60));
        newcomers.back()->send("{\"id\":\"new\",\"method\":\"ping\"}\n");
        EXPECT_EQ(newcomers.back()->reply(),
                  R"({"id":"new","jsonrpc":"2.0","result":{"ok":true}})");
    }
    EXPECT_EQ(never_readers_left(), 0) << "after " << newcomers.size() << " newcomers";
    EXPECT_TRUE(eventually([&] { return entries_in(tasks) <= tasks_at_rest + k_places; }))
        << entries_in(tasks) << " threads, " << tasks_at_rest << " at rest";

    newcomers.clear();
    EXPECT_TRUE(eventually([&] { return entries_in(tasks) == tasks_at_rest; }))
        << entries_in(tasks) << " threads, " << tasks_at_rest << " at rest";
    EXPECT_TRUE(eventually([&] { return entries_in(fds) == fds_at_rest; }))
        << entries_in(fds) << " descriptors, " << fds_at_rest << " at rest";
    never_reading.clear();
    // Those that gave way while writing saw their connections shut.
    const std::vector<std::string> errors = lines_of(stop_and_read_errors(*daemon));
    EXPECT_LE(errors.size(), std::size_t{k_clients});
    for (const std::string& line : errors) {
        EXPECT_EQ(line, "control connection error: Broken pipe (os error 32)");
    }
}

// Replies that wait for readers who never come are held within 32 MiB over all connections: once
// more wait, the connections among them quiet the longest are closed. Here 800 clients ask for
// the audit log and never read it; each waits with a page of 512 events of at least 130 bytes, so
// 32 MiB hold 504 of them at the most.
TEST_F(DaemonTest, RepliesThatGoUnreadAreHeldWithinTheirBudget) {
    constexpr int k_clients = 800;
    constexpr std::size_t k_held = 504;
    const std::unique_ptr<ScopedRlimit> restore = raise_descriptor_limit(k_clients + 200);
    if (!restore) {
        GTEST_SKIP() << "the hard limit on descriptors is too low";
    }
    fill_audit_log(env.db_path(), 20000);
    auto daemon = serve();
    const std::filesystem::path tasks = proc(daemon->pid(), "task");
    const std::size_t tasks_at_rest = entries_in(tasks);

    std::vector<platform::UniqueFd> never_reading;
    ASSERT_NO_FATAL_FAILURE(connect_whole_audit_readers(k_clients, never_reading));
    expect_ping_answered();
    EXPECT_TRUE(eventually([&] { return entries_in(tasks) <= tasks_at_rest + k_held; }))
        << entries_in(tasks) << " threads, " << tasks_at_rest << " at rest";
    never_reading.clear();
    EXPECT_TRUE(eventually([&] { return entries_in(tasks) == tasks_at_rest; }))
        << entries_in(tasks) << " threads, " << tasks_at_rest << " at rest";
    expect_only_departures(*daemon);
}

// When more clients connect than the daemon holds (here the process may open 64 descriptors), the
// one that has been quiet the longest is closed for the newcomer instead of the newcomer waiting.
TEST_F(DaemonTest, MoreClientsThanItHoldsMakeTheQuietestGiveWay) {
    auto daemon = serve("ulimit -n 64 &&");
    // Served once before the clients pile up: the sanitizers' type check probes memory through a
    // pipe the first time it meets a type, and would report a fault where it cannot make one.
    expect_ctl("ping", std::nullopt, success(R"({"ok":true})"));
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 100; ++i) {
        held.push_back(std::make_unique<Client>(socket_path()));
    }
    // The time-out only keeps a daemon that does not answer from hanging the test.
    std::optional<platform::UniqueFd> pinger_fd = connect_or_give_up(socket_path());
    ASSERT_TRUE(pinger_fd.has_value());
    Client pinger(std::move(*pinger_fd));
    pinger.set_read_timeout(std::chrono::seconds(60));
    pinger.send("{\"id\":\"new\",\"method\":\"ping\"}\n");
    EXPECT_EQ(pinger.reply(), R"({"id":"new","jsonrpc":"2.0","result":{"ok":true}})");
    EXPECT_LE(entries_in(proc(daemon->pid(), "fd")), 64u);

    // The oldest was closed without a reply; the newest is still served.
    EXPECT_EQ(held[0]->reply(), std::nullopt);
    held.back()->send("{\"id\":\"last\",\"method\":\"ping\"}\n");
    EXPECT_EQ(held.back()->reply(), R"({"id":"last","jsonrpc":"2.0","result":{"ok":true}})");
    held.clear();
    expect_ctl("ping", std::nullopt, success(R"({"ok":true})"));
    EXPECT_EQ(stop_and_read_errors(*daemon), "");
}

// The audit log grows with use and is never trimmed. A reply longer than what the daemon let wait
// for readers used to be given up at its first full socket, though its reader kept reading:
// 300,000 events (45 MB) reached `corvale ctl` as 219 kB. A reply is now made as its reader takes
// it, so its length costs the daemon no memory.
TEST_F(DaemonTest, AnAuditListLongerThanTheBudgetsReachesCtlWhole) {
    constexpr int k_events = 300000;
    fill_audit_log(env.db_path(), k_events);
    auto daemon = serve();

    // The events differ only in their ids: the newest shows what every one looks like.
    const std::string opening = R"({"id":1,"jsonrpc":"2.0","result":{"events":[)";
    const std::string closing = "]}}\n";
    const ProcessResult newest = ctl("audit.list", R"({"limit":1})");
    ASSERT_TRUE(newest.out.starts_with(opening) && newest.out.ends_with(closing)) << newest.out;
    const std::string event =
        newest.out.substr(opening.size(), newest.out.size() - opening.size() - closing.size());
    const std::string newest_id = "\"id\":" + std::to_string(k_events) + ",";
    const std::size_t id_at = event.find(newest_id);
    ASSERT_NE(id_at, std::string::npos) << event;
    std::string expected = opening;
    for (int id = k_events; id >= 1; --id) {
        if (id != k_events) {
            expected += ',';
        }
        expected += event.substr(0, id_at) + "\"id\":" + std::to_string(id) + "," +
                    event.substr(id_at + newest_id.size());
    }
    expected += closing;

    const ProcessResult all = ctl("audit.list", R"({"limit":300001})");
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.err, "");
    ASSERT_EQ(all.out.size(), expected.size());
    const auto differ = std::mismatch(all.out.begin(), all.out.end(), expected.begin());
    EXPECT_EQ(differ.first, all.out.end()) << "differs at byte " << differ.first - all.out.begin();
    if (k_memory_is_measured) {
        const std::size_t peak = peak_resident_bytes(daemon->pid());
        EXPECT_LT(peak, expected.size() / 2) << peak << " bytes resident at the most";
    }
    EXPECT_EQ(stop_and_read_errors(*daemon), "");
}

// A reader's progress used to be judged by whether the socket could be written within 5 seconds;
// the kernel frees room only once a reader has taken a large part of it, so clients taking 1 to 4
// kB a second, and a `corvale ctl` stopped for 6 seconds, had their replies cut. Now a reply waits
// for its reader as long as the daemon has room: here one client takes a kilobyte 25 times a
// second from the first byte of a reply of 290 kB to the last, while the daemon waits for room
// many times over, and another stops reading for 7 seconds with most of the reply still to come.
TEST_F(DaemonTest, SlowAndStoppedReadersGetWholeReplies) {
    fill_audit_log(env.db_path(), 2000);
    auto daemon = serve();
    const std::string request =
        "{\"id\":1,\"method\":\"audit.list\",\"params\":{\"limit\":2000}}\n";
    const ProcessResult taken_at_once = ctl("audit.list", R"({"limit":2000})");
    ASSERT_EQ(taken_at_once.status, 0);
    // Beyond what a socket holds, so the daemon waits for room.
    ASSERT_GT(taken_at_once.out.size(), std::size_t{250000});

    struct Reader {
        std::string name;
        std::function<void(int fd, std::string& reply)> read;
    };
    const std::vector<Reader> readers = {
        {"a kilobyte 25 times a second throughout",
         [](int fd, std::string& reply) {
             char buffer[1024];
             while (reply.empty() || reply.back() != '\n') {
                 const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                 if (n <= 0) {
                     return;
                 }
                 reply.append(buffer, static_cast<std::size_t>(n));
                 std::this_thread::sleep_for(std::chrono::milliseconds(40));
             }
         }},
        {"stopped for 7 seconds",
         [](int fd, std::string& reply) {
             char buffer[16384];
             const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
             if (n > 0) {
                 reply.append(buffer, static_cast<std::size_t>(n));
             }
             std::this_thread::sleep_for(std::chrono::seconds(7));
             read_rest_of_reply(fd, reply);
         }},
    };
    std::vector<std::string> replies(readers.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        threads.emplace_back([&, i] {
            Client client(socket_path());
            client.send(request);
            readers[i].read(client.fd(), replies[i]);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(readers[i].name);
        EXPECT_EQ(replies[i].size(), taken_at_once.out.size());
        EXPECT_TRUE(replies[i] == taken_at_once.out);
    }
    EXPECT_EQ(stop_and_read_errors(*daemon), "");
}

// What a client takes of its reply used to count for nothing: a client reading a long reply was
// as quiet as when it sent its request, so idle clients that came after it outlasted it when
// newcomers needed places. Here one client reads a 3 MB reply while 31 idle clients hold the
// other places (the process may open 64 descriptors); 31 newcomers then close the idle ones, and
// the reader gets its whole reply.
TEST_F(DaemonTest, AClientTakingItsReplyOutlastsIdleClientsWhenPlacesAreNeeded) {
    constexpr std::size_t k_places = 32;
    fill_audit_log(env.db_path(), 20000);
    auto daemon = serve("ulimit -n 64 &&");
    const ProcessResult whole = ctl("audit.list", R"({"limit":20000})");
    ASSERT_EQ(whole.status, 0);

    Client reader(socket_path());
    reader.send("{\"id\":1,\"method\":\"audit.list\",\"params\":{\"limit\":20000}}\n");
    std::string reply;
    auto read_until = [&](std::size_t size) {
        char buffer[16384];
        while (reply.size() < size) {
            const ssize_t n = ::recv(reader.fd(), buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0) << "the reply ended after " << reply.size() << " bytes";
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    };
    read_until(64 * 1024);
    auto pinged = [&] {
        std::optional<platform::UniqueFd> fd = connect_or_give_up(socket_path());
        EXPECT_TRUE(fd.has_value());
        auto client = std::make_unique<Client>(fd ? std::move(*fd) : platform::UniqueFd());
        client->set_read_timeout(std::chrono::seconds(60));
        client->send("{\"id\":\"p\",\"method\":\"ping\"}\n");
        EXPECT_EQ(client->reply(), R"({"id":"p","jsonrpc":"2.0","result":{"ok":true}})");
        return client;
    };
    std::vector<std::unique_ptr<Client>> idle;
    for (std::size_t i = 1; i < k_places; ++i) {
        idle.push_back(pinged());
    }
    // More than a socket holds: the daemon has sent some of this since the idle clients came.
    read_until(reply.size() + 512 * 1024);

    std::vector<std::unique_ptr<Client>> newcomers;
    for (std::size_t i = 1; i < k_places; ++i) {
        newcomers.push_back(pinged());
    }
    for (std::size_t i = 0; i < idle.size(); ++i) {
        EXPECT_TRUE(idle[i]->closed()) << "idle client " << i;
    }
    read_rest_of_reply(reader.fd(), reply);
    EXPECT_EQ(reply.size(), whole.out.size());
    EXPECT_TRUE(reply == whole.out);
    EXPECT_EQ(stop_and_read_errors(*daemon), "");
}

// A list request whose method failed kept its list place, and the connection's next list request
// took another: with the store's accounts table gone, one client that asked for the accounts four
// times left every later list of every client waiting for ever, though pings were answered. A
// place now goes back however its request ends. Here, after that client, clients that each saw one
// list fail and then sat idle ask for every list, as do the first and a newcomer.
TEST_F(DaemonTest, AFailedListRequestGivesItsPlaceBack) {
    auto daemon = serve();
    sqlite3* store = nullptr;
    ASSERT_EQ(sqlite3_open(env.db_path().c_str(), &store), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(store, "DROP TABLE accounts", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(store);
    sqlite3_close(store);

    const std::string accounts = "{\"id\":\"a\",\"method\":\"accounts.list\"}\n";
    const std::string accounts_failed = failure(R"("a")", "no such table: accounts");
    // The time-out only keeps a daemon that never answers from hanging the test.
    auto connected = [&] {
        std::optional<platform::UniqueFd> fd = connect_or_give_up(socket_path());
        EXPECT_TRUE(fd.has_value());
        auto client = std::make_unique<Client>(fd ? std::move(*fd) : platform::UniqueFd());
        client->set_read_timeout(std::chrono::seconds(30));
        return client;
    };
    auto reply_of = [](Client& client) -> std::string {
        try {
            return client.reply().value_or("(connection closed)");
        } catch (const Error& e) {
            return "(no reply within 30 seconds: " + e.text() + ")";
        }
    };

    std::vector<std::unique_ptr<Client>> clients;
    clients.push_back(connected());
    clients[0]->send(accounts + accounts + accounts + accounts);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(reply_of(*clients[0]), accounts_failed) << "request " << i;
    }
    for (int i = 1; i <= 5; ++i) {
        clients.push_back(connected());
        clients.back()->send(accounts);
        ASSERT_EQ(reply_of(*clients.back()), accounts_failed) << "client " << i;
    }
    clients.push_back(connected());

    struct Request {
        std::string line;
        std::string reply;
    };
    const std::vector<Request> requests = {
        {accounts, accounts_failed},
        {"{\"id\":\"b\",\"method\":\"audit.list\",\"params\":{\"limit\":0}}\n",
         R"({"id":"b","jsonrpc":"2.0","result":{"events":[]}})"},
        {"{\"id\":\"c\",\"method\":\"confirmations.list\"}\n",
         R"({"id":"c","jsonrpc":"2.0","result":{"confirmations":[]}})"},
    };
    for (std::size_t i = 0; i < clients.size(); ++i) {
        for (const Request& request : requests) {
            SCOPED_TRACE("client " + std::to_string(i) + ": " + request.line);
            clients[i]->send(request.line);
            ASSERT_EQ(reply_of(*clients[i]), request.reply);
        }
    }
    expect_ping_answered();
    clients.clear();
    EXPECT_EQ(stop_and_read_errors(*daemon), "");
}

// Clients that ask for a long list and never read it cost the daemon far more than the replies
// it counted: between pieces, and while it waited for a list place, each connection kept the room
// of its last piece of text and of its last page of events, some 180 kB, and pieces just built
// waited while every waiter for a place was woken, so 3,000 of them took the daemon past 700 MB.
// A connection now holds only the piece it is sending, and thousands of them keep the daemon below
// 300 MB. Its resident size is sampled, since the kernel's peak may miss a short rise.
TEST_F(DaemonTest, ThousandsOfClientsThatNeverReadTheirListsKeepTheDaemonSmall) {
    constexpr int k_clients = 3000;
    // A page of 512 events of at least 130 bytes each waits within 32 MiB.
    constexpr std::size_t k_held = 504;
    constexpr std::size_t k_promised = std::size_t{300} * 1000 * 1000;
    const std::unique_ptr<ScopedRlimit> restore = raise_descriptor_limit(k_clients + 200);
    if (!restore) {
        GTEST_SKIP() << "the hard limit on descriptors is too low";
    }
    fill_audit_log(env.db_path(), 20000);
    auto daemon = serve();
    const std::filesystem::path tasks = proc(daemon->pid(), "task");
    const std::size_t tasks_at_rest = entries_in(tasks);
    const ResidentSampler resident(daemon->pid());

    std::vector<platform::UniqueFd> never_reading;
    ASSERT_NO_FATAL_FAILURE(connect_whole_audit_readers(k_clients, never_reading));
    // Once every client has its reply waiting, or has given way for others, few threads remain.
    EXPECT_TRUE(eventually([&] { return entries_in(tasks) <= tasks_at_rest + k_held; }))
        << entries_in(tasks) << " threads, " << tasks_at_rest << " at rest";
    expect_ping_answered();
    if (k_memory_is_measured) {
        EXPECT_LT(resident.most(), k_promised) << resident.most() << " bytes resident at the most";
        const std::size_t peak = peak_resident_bytes(daemon->pid());
        EXPECT_LT(peak, k_promised) << peak << " bytes resident at the most, as the kernel says";
    }
    never_reading.clear();
    EXPECT_TRUE(eventually([&] { return entries_in(tasks) == tasks_at_rest; }))
        << entries_in(tasks) << " threads, " << tasks_at_rest << " at rest";
    expect_only_departures(*daemon);
}

}  // namespace
}  // namespace corvale::testing
