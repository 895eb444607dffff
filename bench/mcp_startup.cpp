// Start-up cost of `corvale mcp` as an AI client sees it, and of `corvale --version` as a script
// sees it, each against a floor measured in the same run: spawn to the initialize reply and to
// the tools/list reply for `corvale mcp` and for mcp_floor.c (a C program answering the same
// requests), the peak resident memory of both after tools/list, and spawn to exit for
// `corvale --version` and /bin/true. The four are measured interleaved, round after round, so a
// busy machine slows all of them alike; medians and their ratios are printed. Each round also
// times one `corvale search` against a local fake Gmail, from spawn to the printed results: the
// first mail call of a process, which pays for loading the network and keyring libraries.
//
// Run: bench/startup.sh [--rounds N] [--corvale PATH] [--baseline PATH]; --corvale measures another
// build, --baseline times another build's search in the same rounds (it has no floor of its own).
// It runs inside a private keyring session, which the search needs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/corvale_env.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using corvale::testing::ChildProcess;
using corvale::testing::ProcessOptions;
using Clock = std::chrono::steady_clock;

const std::string k_initialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";
const std::string k_initialized_and_tools_list =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
    "\n";

struct Handshake {
    double initialize_ms = 0;
    double tools_list_ms = 0;
    double peak_rss_mib = 0;
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Peak resident set size of a live process, from /proc: read while the process still runs, since
// a child's rusage after exec can still count the memory of the process that forked it.
double peak_rss_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::stod(line.substr(6)) / 1024;
        }
    }
    return 0;
}

Handshake handshake(const std::string& program, const ProcessOptions& options) {
    Handshake result;
    const auto start = Clock::now();
    ChildProcess child(program, options);
    child.write(k_initialize);
    if (!child.read_line()) {
        throw std::runtime_error(program + ": no initialize reply");
    }
    result.initialize_ms = ms_since(start);
    child.write(k_initialized_and_tools_list);
    if (!child.read_line()) {
        throw std::runtime_error(program + ": no tools/list reply");
    }
    result.tools_list_ms = ms_since(start);
    result.peak_rss_mib = peak_rss_mib(child.pid());
    child.finish();
    return result;
}

double run_to_exit_ms(const std::string& program, const ProcessOptions& options) {
    const auto start = Clock::now();
    const corvale::testing::ProcessResult result = corvale::testing::run_process(program, options);
    const double elapsed = ms_since(start);
    if (result.status != 0) {
        throw std::runtime_error(program + ": exit status " + std::to_string(result.status));
    }
    return elapsed;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void print_row(std::string_view what, double measured, double floor, std::string_view target) {
    std::printf("  %-22s %9.2f %9.2f %7.2fx   %s\n", std::string(what).c_str(), measured, floor,
                measured / floor, std::string(target).c_str());
}

}  // namespace

int main(int argc, char** argv) try {
    int rounds = 30;
    std::string corvale = CORVALE_BINARY;
    std::string floor = CORVALE_MCP_FLOOR;
    const std::string true_program = "/bin/true";
    std::string baseline;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--corvale") {
            corvale = argv[i + 1];
        } else if (option == "--baseline") {
            baseline = argv[i + 1];
        } else {
            std::cerr << "usage: " << argv[0]
                      << " [--rounds N] [--corvale PATH] [--baseline PATH]\n";
            return 2;
        }
    }

    corvale::testing::TempDir home;
    ProcessOptions mcp;
    mcp.args = {"mcp"};
    mcp.env["HOME"] = home.path().string();
    ProcessOptions version;
    version.args = {"--version"};
    version.env["HOME"] = home.path().string();

    std::vector<Handshake> server;
    std::vector<Handshake> floor_server;
    std::vector<double> version_ms;
    std::vector<double> true_ms;
    std::vector<double> search_ms;
    std::vector<double> baseline_search_ms;
    corvale::testing::CorvaleEnv mail;
    mail.serve_gmail();
    mail.add_account(mail.account(corvale::types::Provider::Gmail, "work", "work@example.com"),
                     "refresh");
    const ProcessOptions search = mail.options({"search", "--account", "work"});
    // One unmeasured round first, so that no program pays alone for a cold page cache.
    handshake(corvale, mcp);
    handshake(floor, {});
    run_to_exit_ms(corvale, version);
    run_to_exit_ms(true_program, {});
    run_to_exit_ms(corvale, search);
    for (int round = 0; round < rounds; ++round) {
        server.push_back(handshake(corvale, mcp));
        floor_server.push_back(handshake(floor, {}));
        version_ms.push_back(run_to_exit_ms(corvale, version));
        true_ms.push_back(run_to_exit_ms(true_program, {}));
        search_ms.push_back(run_to_exit_ms(corvale, search));
        if (!baseline.empty()) {
            baseline_search_ms.push_back(run_to_exit_ms(baseline, search));
        }
    }

    auto pick = [](const std::vector<Handshake>& runs, double Handshake::*field) {
        std::vector<double> values;
        for (const Handshake& run : runs) {
            values.push_back(run.*field);
        }
        return median(values);
    };
    std::printf("%s: medians of %d interleaved rounds\n", corvale.c_str(), rounds);
    std::printf("  %-22s %9s %9s %8s   %s\n", "corvale mcp", "corvale", "C floor", "ratio",
                "target");
    print_row("initialize reply (ms)", pick(server, &Handshake::initialize_ms),
              pick(floor_server, &Handshake::initialize_ms), "<= 2.5x");
    print_row("tools/list reply (ms)", pick(server, &Handshake::tools_list_ms),
              pick(floor_server, &Handshake::tools_list_ms), "<= 2.5x");
    print_row("peak RSS (MiB)", pick(server, &Handshake::peak_rss_mib),
              pick(floor_server, &Handshake::peak_rss_mib), "corvale <= 8 MiB");
    std::printf("  %-22s %9s %9s %8s   %s\n", "corvale --version", "corvale", "/bin/true", "ratio",
                "target");
    print_row("spawn to exit (ms)", median(version_ms), median(true_ms), "<= 3x");
    std::printf("  %-22s %9.2f   (spawn to results, one account, local fake server)\n",
                "corvale search (ms)", median(search_ms));
    if (!baseline.empty()) {
        std::printf("  %-22s %9.2f   %s; ratio %.2fx\n", "baseline search (ms)",
                    median(baseline_search_ms), baseline.c_str(),
                    median(search_ms) / median(baseline_search_ms));
    }
    return 0;
} catch (const std::exception& e) {
    std::cerr << "bench_mcp_startup: " << e.what() << "\n";
    return 1;
}
