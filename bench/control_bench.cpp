// Throughput and latency of the control daemon as its clients see it: requests per second for
// "ping" and "status" over one connection and over 8 connections at once (one per benchmark
// thread), the p50/p99 time of one whole `corvale ctl status` process, a ping's time and the
// daemon's memory beside 3,000 idle clients and an endless line, a ping's time with the daemon's
// memory, threads and descriptors beside thousands of clients that never read, and the time and
// memory of one reply of 45 MB, and the daemon's memory beside thousands of clients that ask for
// that reply and never read it.
// Run: build/bench/bench_control_bench (needs build/corvale; starts its own `corvale serve`).
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "json/rpc_lines.h"
#include "platform/unix_socket.h"
#include "storage/db.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using corvale::testing::BackgroundProcess;
using corvale::testing::ProcessOptions;
using Clock = std::chrono::steady_clock;

// One daemon on a throwaway HOME for the whole run.
struct Daemon {
    corvale::testing::TempDir home;
    std::unique_ptr<BackgroundProcess> process;

    Daemon() {
        process = std::make_unique<BackgroundProcess>(CORVALE_BINARY, options({"serve"}));
        if (!process->read_err_line()) {
            throw std::runtime_error("corvale serve did not start");
        }
    }
    ProcessOptions options(std::vector<std::string> args) const {
        ProcessOptions result;
        result.args = std::move(args);
        result.env["HOME"] = home.path().string();
        return result;
    }
    std::filesystem::path socket() const { return home.path() / ".corvale" / "control.sock"; }
};

Daemon& daemon() {
    static Daemon instance;
    return instance;
}

// Lets this process hold as many descriptors as its hard limit allows, for thousands of clients.
void lift_descriptor_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Starts `corvale serve` on the home, under the shell's `ulimit` with these words when given;
// throws when it does not start.
std::unique_ptr<BackgroundProcess> serve_on(const corvale::testing::TempDir& home,
                                            const std::string& ulimit = "") {
    ProcessOptions options;
    options.args = {"-c", (ulimit.empty() ? "" : "ulimit " + ulimit + " && ") + "exec \"$0\" serve",
                    CORVALE_BINARY};
    options.env["HOME"] = home.path().string();
    auto serve = std::make_unique<BackgroundProcess>("/bin/sh", options);
    if (!serve->read_err_line()) {
        throw std::runtime_error("corvale serve did not start");
    }
    return serve;
}

void requests(benchmark::State& state, const std::string& method) try {
    const std::string request = R"({"id":1,"jsonrpc":"2.0","method":")" + method + "\"}\n";
    corvale::platform::UniqueFd socket = corvale::platform::connect_unix(daemon().socket());
    corvale::json::FdSink sink(socket.get());
    corvale::json::FdSource source(socket.get());
    corvale::json::LineReader reader(source);
    std::string line;
    for (auto _ : state) {
        corvale::json::write_all(sink, request);
        if (!reader.next_line(line)) {
            state.SkipWithError("connection closed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
} catch (const std::exception& e) {
    state.SkipWithError(e.what());
}

void BM_Ping(benchmark::State& state) {
    requests(state, "ping");
}
void BM_Status(benchmark::State& state) {
    requests(state, "status");
}
BENCHMARK(BM_Ping)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Status)->Threads(1)->Threads(8)->UseRealTime();

// Sorts the latencies and reports their median and 99th percentile as counters.
void report_latencies(benchmark::State& state, std::vector<double>& millis) {
    if (millis.empty()) {
        return;
    }
    std::sort(millis.begin(), millis.end());
    auto at = [&millis](double fraction) {
        return millis[static_cast<std::size_t>(fraction * static_cast<double>(millis.size() - 1))];
    };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
}

void BM_CtlStatusProcess(benchmark::State& state) try {
    const ProcessOptions options = daemon().options({"ctl", "status"});
    std::vector<double> millis;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto result = corvale::testing::run_process(CORVALE_BINARY, options);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        if (result.status != 0) {
            state.SkipWithError("ctl status failed");
            break;
        }
        millis.push_back(elapsed * 1000);
    }
    report_latencies(state, millis);
} catch (const std::exception& e) {
    state.SkipWithError(e.what());
}
BENCHMARK(BM_CtlStatusProcess)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// The daemon's resident and peak memory in bytes, from /proc.
std::pair<double, double> daemon_memory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    double rss = 0;
    double peak = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            rss = std::stod(line.substr(6)) * 1024;
        } else if (line.starts_with("VmHWM:")) {
            peak = std::stod(line.substr(6)) * 1024;
        }
    }
    return {rss, peak};
}

// A daemon started under the usual soft limit of 1024 descriptors holds 3,000 idle clients while
// one client after another sends an endless line; each iteration is a new client's whole ping
// (connect, request, reply). Reports p50/p99/max of that time and the daemon's memory.
void BM_PingBesideIdleClientsAndAnEndlessLine(benchmark::State& state) try {
    constexpr int k_idle = 3000;
    lift_descriptor_limit();

    corvale::testing::TempDir home;
    const std::unique_ptr<BackgroundProcess> serve = serve_on(home, "-Sn 1024");
    const std::filesystem::path socket = home.path() / ".corvale" / "control.sock";
    std::vector<corvale::platform::UniqueFd> idle;
    for (int i = 0; i < k_idle; ++i) {
        idle.push_back(corvale::platform::connect_unix(socket));
    }
    // Connected means taken by the daemon, not only queued at its socket.
    const std::filesystem::path fds = "/proc/" + std::to_string(serve->pid()) + "/fd";
    for (;;) {
        const auto open = std::distance(std::filesystem::directory_iterator(fds),
                                        std::filesystem::directory_iterator());
        if (open >= k_idle) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::atomic<bool> stop = false;
    std::atomic<int> cut_off = 0;
    std::thread endless([&] {
        const std::string chunk(64 * 1024, 'x');
        while (!stop) {
            corvale::platform::UniqueFd fd = corvale::platform::connect_unix(socket);
            while (!stop && ::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
            }
            if (!stop) {
                ++cut_off;
            }
        }
    });

    const std::string request = "{\"id\":1,\"method\":\"ping\"}\n";
    std::vector<double> millis;
    std::string line;
    for (auto _ : state) {
        const auto start = Clock::now();
        corvale::platform::UniqueFd fd = corvale::platform::connect_unix(socket);
        corvale::json::FdSink sink(fd.get());
        corvale::json::FdSource source(fd.get());
        corvale::json::LineReader reader(source);
        corvale::json::write_all(sink, request);
        if (!reader.next_line(line)) {
            state.SkipWithError("connection closed");
            break;
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        millis.push_back(elapsed * 1000);
    }
    const auto [rss, peak] = daemon_memory(serve->pid());
    stop = true;
    endless.join();
    report_latencies(state, millis);
    if (!millis.empty()) {
        state.counters["max_ms"] = millis.back();
    }
    state.counters["rss_MB"] = rss / 1e6;
    state.counters["peak_rss_MB"] = peak / 1e6;
    state.counters["lines_cut_off"] = cut_off.load();
    serve->stop(SIGTERM);
} catch (const std::exception& e) {
    state.SkipWithError(e.what());
}
BENCHMARK(BM_PingBesideIdleClientsAndAnEndlessLine)
    ->UseManualTime()
    ->Iterations(500)
    ->Unit(benchmark::kMillisecond);

// The number of entries in a /proc folder of the daemon ("task" for threads, "fd" for descriptors).
std::size_t count_in(pid_t pid, const char* what) {
    std::error_code ec;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        ++count;
    }
    return count;
}

// Samples the daemon's threads, descriptors and resident memory every 20 ms and keeps the most
// of each. The kernel's own peak (VmHWM) may miss a short rise, so the resident size is sampled.
class UseSampler {
  public:
    explicit UseSampler(pid_t pid)
        : m_thread([this, pid] {
              while (!m_stop) {
                  m_threads = std::max(m_threads.load(), count_in(pid, "task"));
                  m_descriptors = std::max(m_descriptors.load(), count_in(pid, "fd"));
                  m_resident = std::max(m_resident.load(), daemon_memory(pid).first);
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~UseSampler() {
        m_stop = true;
        m_thread.join();
    }
    UseSampler(const UseSampler&) = delete;
    UseSampler& operator=(const UseSampler&) = delete;
    std::size_t threads() const { return m_threads; }
    std::size_t descriptors() const { return m_descriptors; }
    double resident() const { return m_resident; }

  private:
    std::atomic<bool> m_stop = false;
    std::atomic<double> m_resident = 0;
    std::atomic<std::size_t> m_threads = 0;
    std::atomic<std::size_t> m_descriptors = 0;
    std::thread m_thread;
};

// Stores this many audit events at once.
void fill_audit_log(const std::filesystem::path& db, int events) {
    std::filesystem::create_directories(db.parent_path());
    corvale::storage::Db::open(db);
    sqlite3* connection = nullptr;
    if (sqlite3_open(db.c_str(), &connection) != SQLITE_OK) {
        throw std::runtime_error("cannot open the store");
    }
    const std::string insert =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(events) +
        ") INSERT INTO audit_log (account_alias, provider, action, success) "
        "SELECT 'work', 'gmail', 'permissions_changed', 1 FROM n";
    const int status = sqlite3_exec(connection, insert.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(connection);
    if (status != SQLITE_OK) {
        throw std::runtime_error("cannot fill the audit log");
    }
}

// The daemon's resident memory in bytes once its clients' threads are done (a minute at most).
double idle_memory(pid_t pid, std::size_t threads_at_rest) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (count_in(pid, "task") > threads_at_rest && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return daemon_memory(pid).first;
}

// What the clients that never read send.
constexpr std::int64_t k_pipelined_pings = 0;  // 400 pings, or a whole audit log of 3 MB
constexpr std::int64_t k_long_lines = 1;       // 8 pings, each with an id of 60,000 bytes
constexpr std::int64_t k_unfinished_line = 2;  // 60,000 bytes of a line that never ends

// A daemon that may open 4,096 descriptors faces 4,240 clients that never read a reply, all
// connecting as fast as they can. With k_pipelined_pings, 4,200 clients each pipeline 400 pings
// (more replies than a socket holds) and 40 each ask for the whole audit log of 20,000 events
// (3 MB of text); with k_long_lines each sends pings whose replies echo a 60,000-byte id; with
// k_unfinished_line each sends a line it never finishes. Then each iteration is a new client's
// whole ping (connect, request, reply), given up after 5 s. Reports how long the flood took to
// find places in the daemon's queue (flood_s), the first new client's ping behind it
// (first_ping_ms, -1 when not answered within 60 s), p50/p99/max of the later pings, the pings
// given up, the daemon's memory (now, at its peak, and once the clients are gone: idle_rss_MB) and
// the most threads and descriptors it had.
void BM_PingBesideClientsThatNeverRead(benchmark::State& state) try {
    constexpr int k_pipeliners = 4200;
    constexpr int k_whole_audit_readers = 40;
    lift_descriptor_limit();

    corvale::testing::TempDir home;
    fill_audit_log(home.path() / ".corvale" / "corvale.sqlite", 20000);
    const std::unique_ptr<BackgroundProcess> serve = serve_on(home, "-n 4096");
    const std::size_t threads_at_rest = count_in(serve->pid(), "task");
    const UseSampler sampler(serve->pid());
    const std::filesystem::path socket = home.path() / ".corvale" / "control.sock";
    // Connects, waiting at most patience for a place in the daemon's queue; -1 when none came.
    auto connect = [&](time_t patience) {
        corvale::platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const timeval timeout{patience, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return corvale::platform::UniqueFd();
        }
        return fd;
    };
    // A new client's whole ping, given up after patience; the time taken, or none.
    const std::string request = "{\"id\":1,\"method\":\"ping\"}\n";
    auto ping = [&](time_t patience) -> std::optional<double> {
        const auto start = Clock::now();
        corvale::platform::UniqueFd fd = connect(patience);
        if (fd.get() < 0) {
            return std::nullopt;
        }
        corvale::json::FdSource source(fd.get());
        corvale::json::LineReader reader(source);
        std::string line;
        try {
            if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) <= 0 ||
                !reader.next_line(line)) {
                return std::nullopt;
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    };

    std::string pings;
    std::string whole_audit;
    if (state.range(0) == k_pipelined_pings) {
        for (int i = 0; i < 400; ++i) {
            pings += request;
        }
        whole_audit = "{\"id\":1,\"method\":\"audit.list\",\"params\":{\"limit\":20000}}\n";
    } else {
        const std::string opening = "{\"id\":\"" + std::string(60000, 'x');
        if (state.range(0) == k_long_lines) {
            for (int i = 0; i < 8; ++i) {
                pings += opening + "\",\"method\":\"ping\"}\n";
            }
        } else {
            pings = opening;
        }
        whole_audit = pings;
    }
    std::vector<corvale::platform::UniqueFd> never_reading;
    const auto flood_start = Clock::now();
    for (int i = 0; i < k_pipeliners + k_whole_audit_readers; ++i) {
        corvale::platform::UniqueFd fd = connect(60);
        if (fd.get() < 0) {
            state.SkipWithError("a client found no place in the daemon's queue within 60 s");
            return;
        }
        const std::string& bytes = i < k_whole_audit_readers ? whole_audit : pings;
        ::send(fd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        never_reading.push_back(std::move(fd));
    }
    const double flood_s = std::chrono::duration<double>(Clock::now() - flood_start).count();
    // The first new client comes behind every connection still queued.
    const std::optional<double> first = ping(60);

    std::vector<double> millis;
    int given_up = 0;
    for (auto _ : state) {
        const std::optional<double> elapsed = ping(5);
        state.SetIterationTime(elapsed.value_or(5));
        millis.push_back(elapsed.value_or(5) * 1000);
        if (!elapsed && ++given_up >= 3) {
            // Counters are not shown for a benchmark that fails, so the figures go in its error.
            const auto [rss, peak] = daemon_memory(serve->pid());
            const std::string figures =
                "three pings were not answered within 5 s; first ping " +
                (first ? std::to_string(*first * 1000) + " ms" : "not answered in 60 s") +
                ", peak_rss_MB=" + std::to_string(peak / 1e6) +
                " rss_MB=" + std::to_string(rss / 1e6) +
                " most_threads=" + std::to_string(sampler.threads()) +
                " most_fds=" + std::to_string(sampler.descriptors());
            state.SkipWithError(figures.c_str());
            break;
        }
    }
    const auto [rss, peak] = daemon_memory(serve->pid());
    report_latencies(state, millis);
    if (!millis.empty()) {
        state.counters["max_ms"] = millis.back();
    }
    state.counters["given_up"] = given_up;
    state.counters["rss_MB"] = rss / 1e6;
    state.counters["peak_rss_MB"] = peak / 1e6;
    state.counters["most_threads"] = static_cast<double>(sampler.threads());
    state.counters["most_fds"] = static_cast<double>(sampler.descriptors());
    state.counters["flood_s"] = flood_s;
    state.counters["first_ping_ms"] = first ? *first * 1000 : -1;
    // Once the clients are gone and their threads done, what the idle daemon keeps.
    never_reading.clear();
    state.counters["idle_rss_MB"] = idle_memory(serve->pid(), threads_at_rest) / 1e6;
    serve->stop(SIGTERM);
} catch (const std::exception& e) {
    state.SkipWithError(e.what());
}
BENCHMARK(BM_PingBesideClientsThatNeverRead)
    ->Arg(k_pipelined_pings)
    ->Arg(k_long_lines)
    ->Arg(k_unfinished_line)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// A daemon that may open 4,096 descriptors faces this many clients (the argument) that each ask
// for the whole audit log of 300,000 events (45 MB of text) and never read, all connecting as
// fast as they can. Once the daemon is done with them (no more threads than the budget of waiting
// replies holds, and their number still for 3 s), reports
// how long that took (settle_s), the connections still held (held), the daemon's memory then
// (rss_MB), the most it had resident, sampled every 20 ms or as the kernel reports it, whichever
// is more (peak_rss_MB), and what the idle daemon keeps once the clients are gone (idle_rss_MB).
void BM_UnreadWholeAuditLogs(benchmark::State& state) try {
    constexpr int k_events = 300000;
    const auto clients = static_cast<int>(state.range(0));
    lift_descriptor_limit();

    corvale::testing::TempDir home;
    fill_audit_log(home.path() / ".corvale" / "corvale.sqlite", k_events);
    const std::unique_ptr<BackgroundProcess> serve = serve_on(home, "-n 4096");
    const std::size_t threads_at_rest = count_in(serve->pid(), "task");
    const std::filesystem::path socket = home.path() / ".corvale" / "control.sock";
    const std::string request =
        "{\"id\":1,\"method\":\"audit.list\",\"params\":{\"limit\":" + std::to_string(k_events) +
        "}}\n";
    for (auto _ : state) {
        const UseSampler sampler(serve->pid());
        const auto start = Clock::now();
        std::vector<corvale::platform::UniqueFd> never_reading;
        for (int i = 0; i < clients; ++i) {
            never_reading.push_back(corvale::platform::connect_unix(socket));
            ::send(never_reading.back().get(), request.data(), request.size(),
                   MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        // Done once no more than the waiting replies' budget holds remain (32 MiB of pieces of
        // 512 events, at least 64 kB each) and their number stays still.
        constexpr std::size_t k_held_at_most = 504;
        std::size_t threads = count_in(serve->pid(), "task");
        auto still_since = Clock::now();
        while ((threads > threads_at_rest + k_held_at_most ||
                Clock::now() - still_since < std::chrono::seconds(3)) &&
               Clock::now() - start < std::chrono::seconds(300)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::size_t now = count_in(serve->pid(), "task");
            if (now != threads) {
                threads = now;
                still_since = Clock::now();
            }
        }
        const double settle_s = std::chrono::duration<double>(still_since - start).count();
        state.SetIterationTime(settle_s);
        const auto [rss, peak] = daemon_memory(serve->pid());
        state.counters["settle_s"] = settle_s;
        state.counters["held"] = static_cast<double>(threads - threads_at_rest);
        state.counters["rss_MB"] = rss / 1e6;
        state.counters["peak_rss_MB"] = std::max(peak, sampler.resident()) / 1e6;
        never_reading.clear();
        state.counters["idle_rss_MB"] = idle_memory(serve->pid(), threads_at_rest) / 1e6;
    }
    serve->stop(SIGTERM);
} catch (const std::exception& e) {
    state.SkipWithError(e.what());
}
BENCHMARK(BM_UnreadWholeAuditLogs)
    ->Arg(3000)
    ->Arg(4000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// One client asks for the whole audit log of 300,000 events (45 MB of text) and reads it as fast
// as it can. Reports the bytes that arrived (all of them unless the daemon cut the reply), the
// throughput and the daemon's peak memory.
void BM_WholeAuditLog(benchmark::State& state) try {
    constexpr int k_events = 300000;
    corvale::testing::TempDir home;
    fill_audit_log(home.path() / ".corvale" / "corvale.sqlite", k_events);
    const std::unique_ptr<BackgroundProcess> serve = serve_on(home);
    const std::filesystem::path socket = home.path() / ".corvale" / "control.sock";
    const std::string request =
        "{\"id\":1,\"method\":\"audit.list\",\"params\":{\"limit\":" + std::to_string(k_events) +
        "}}\n";
    std::size_t received = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        corvale::platform::UniqueFd fd = corvale::platform::connect_unix(socket);
        corvale::json::FdSink sink(fd.get());
        corvale::json::write_all(sink, request);
        std::vector<char> buffer(1 << 16);
        received = 0;
        for (;;) {
            const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                break;
            }
            received += static_cast<std::size_t>(n);
            if (buffer[static_cast<std::size_t>(n) - 1] == '\n') {
                break;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(received) * state.iterations());
    state.counters["received_MB"] = static_cast<double>(received) / 1e6;
    state.counters["peak_rss_MB"] = daemon_memory(serve->pid()).second / 1e6;
    serve->stop(SIGTERM);
} catch (const std::exception& e) {
    state.SkipWithError(e.what());
}
BENCHMARK(BM_WholeAuditLog)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
