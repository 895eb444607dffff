// Throughput and latency of the control daemon as its clients see it: requests per second for
// "ping" and "status" over one connection and over 8 connections at once (one per benchmark
// thread), and the p50/p99 time of one whole `corvale ctl status` process.
// Run: build/bench/bench_control_bench (needs build/corvale; starts its own `corvale serve`).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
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
    if (!millis.empty()) {
        std::sort(millis.begin(), millis.end());
        auto at = [&millis](double fraction) {
            return millis[static_cast<std::size_t>(fraction *
                                                   static_cast<double>(millis.size() - 1))];
        };
        state.counters["p50_ms"] = at(0.50);
        state.counters["p99_ms"] = at(0.99);
    }
} catch (const std::exception& e) {
    state.SkipWithError(e.what());
}
BENCHMARK(BM_CtlStatusProcess)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
