// Start-up cost of `corvale mcp` as an AI client sees it: from starting the process to the
// initialize reply and to the tools/list reply, and the server's peak resident memory after
// tools/list. Run: build/bench/bench_mcp_startup (20 runs each, medians reported).
#include <chrono>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using corvale::testing::ChildProcess;
using corvale::testing::ProcessOptions;
using Clock = std::chrono::steady_clock;

const std::string k_initialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";
const std::string k_initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                  "\n";
const std::string k_tools_list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                                 "\n";

ProcessOptions mcp_options(const corvale::testing::TempDir& home) {
    ProcessOptions options;
    options.args = {"mcp"};
    options.env["HOME"] = home.path().string();
    return options;
}

// Peak resident set size of a live process in KiB, from /proc.
double peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6));
        }
    }
    return 0;
}

void BM_StartToInitializeReply(benchmark::State& state) try {
    corvale::testing::TempDir home;
    for (auto _ : state) {
        const auto start = Clock::now();
        ChildProcess child(CORVALE_BINARY, mcp_options(home));
        child.write(k_initialize);
        if (!child.read_line()) {
            state.SkipWithError("no initialize reply");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        child.finish();
    }
} catch (const std::exception& e) {
    state.SkipWithError(e.what());
}

void BM_StartToToolsListReply(benchmark::State& state) try {
    corvale::testing::TempDir home;
    for (auto _ : state) {
        const auto start = Clock::now();
        ChildProcess child(CORVALE_BINARY, mcp_options(home));
        child.write(k_initialize);
        child.read_line();
        child.write(k_initialized + k_tools_list);
        if (!child.read_line()) {
            state.SkipWithError("no tools/list reply");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["peak_rss_KiB"] = peak_rss_kib(child.pid());
        child.finish();
    }
} catch (const std::exception& e) {
    state.SkipWithError(e.what());
}

}  // namespace

BENCHMARK(BM_StartToInitializeReply)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToToolsListReply)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
