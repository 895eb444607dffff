// Throughput and latency of the control daemon as its clients see it: requests per second for
// "ping" and "status" over one connection and over 8 connections at once (one per benchmark
// thread), the p50/p99 time of one whole `corvale ctl status` process, and a ping's time and the
// daemon's memory beside 3,000 idle clients and an endless line.
// Run: build/bench/bench_control_bench (needs build/corvale; starts its own `corvale serve`).
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "json/rpc_lines.h"
#include "platform/unix_socket.h"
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
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    corvale::testing::TempDir home;
    ProcessOptions options;
    options.args = {"-c", "ulimit -Sn 1024 && exec \"$0\" serve", CORVALE_BINARY};
    options.env["HOME"] = home.path().string();
    BackgroundProcess serve("/bin/sh", options);
    if (!serve.read_err_line()) {
        state.SkipWithError("corvale serve did not start");
        return;
    }
    const std::filesystem::path socket = home.path() / ".corvale" / "control.sock";
    std::vector<corvale::platform::UniqueFd> idle;
    for (int i = 0; i < k_idle; ++i) {
        idle.push_back(corvale::platform::connect_unix(socket));
    }
    // Connected means taken by the daemon, not only queued at its socket.
    const std::filesystem::path fds = "/proc/" + std::to_string(serve.pid()) + "/fd";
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
    const auto [rss, peak] = daemon_memory(serve.pid());
    stop = true;
    endless.join();
    report_latencies(state, millis);
    if (!millis.empty()) {
        state.counters["max_ms"] = millis.back();
    }
    state.counters["rss_MB"] = rss / 1e6;
    state.counters["peak_rss_MB"] = peak / 1e6;
    state.counters["lines_cut_off"] = cut_off.load();
    serve.stop(SIGTERM);
} catch (const std::exception& e) {
    state.SkipWithError(e.what());
}
BENCHMARK(BM_PingBesideIdleClientsAndAnEndlessLine)
    ->UseManualTime()
    ->Iterations(500)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
