// Desktop program start-up on an X server (run it under xvfb-run): the time from starting the
// process to the first account list drawn on screen, and the resident memory with the window open,
// against the floor (desktop_floor.c: the least a GTK 3 + WebKitGTK program does to draw the same
// grey pixel). The two run in turn, round after round, so a busy machine slows both alike; the
// medians and their ratios are printed with the load average.
// Usage: bench_desktop_startup CORVALE_DESKTOP CORVALE [ROUNDS] [SCREENSHOT.ppm]
// It seeds a throwaway HOME with two accounts through the command-line program's store, then
// samples the screen every millisecond where the first row's grey "Remove" button appears.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "storage/db.h"
#include "types/account.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Whether the pixel where the first row's secondary button stands has its grey (#f1f3f4).
bool first_row_drawn(Display* display) {
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), 730, 100, 1, 60, AllPlanes, ZPixmap);
    if (image == nullptr) {
        return false;
    }
    bool found = false;
    for (int y = 0; y < 60 && !found; ++y) {
        found = (XGetPixel(image, 0, y) & 0xffffff) == 0xf1f3f4;
    }
    XDestroyImage(image);
    return found;
}

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        int parent = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            parent == pid) {
            children.push_back(std::stoi(name));
        }
    }
    return children;
}

void save_screenshot(Display* display, const std::string& path) {
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), 0, 0, 780, 620, AllPlanes, ZPixmap);
    std::ofstream out(path, std::ios::binary);
    out << "P6\n780 620\n255\n";
    for (int y = 0; y < 620; ++y) {
        for (int x = 0; x < 780; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            out.put(static_cast<char>((pixel >> 16) & 0xff));
            out.put(static_cast<char>((pixel >> 8) & 0xff));
            out.put(static_cast<char>(pixel & 0xff));
        }
    }
    XDestroyImage(image);
}

struct Sample {
    long ms = 0;
    long own_kib = 0;
    long total_kib = 0;
};

// Starts the program, waits for the first row on screen, reads its memory two seconds later and
// stops it; none when it cannot be started or never shows the row.
std::optional<Sample> measure(Display* display, const char* program,
                              const std::string& screenshot) {
    char* child_argv[] = {const_cast<char*>(program), nullptr};
    pid_t pid = 0;
    const auto start = Clock::now();
    if (::posix_spawn(&pid, program, nullptr, nullptr, child_argv, environ) != 0) {
        std::cerr << "cannot start " << program << "\n";
        return std::nullopt;
    }
    bool shown = false;
    while (Clock::now() - start < std::chrono::seconds(60)) {
        if (first_row_drawn(display)) {
            shown = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Sample sample;
    sample.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    sample.own_kib = rss_kib(pid);
    sample.total_kib = sample.own_kib;
    for (pid_t child : children_of(pid)) {
        sample.total_kib += rss_kib(child);
    }
    if (!screenshot.empty()) {
        save_screenshot(display, screenshot);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // Let the window and WebKit's processes go before the next program draws.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!shown) {
        std::cerr << program << ": the account list never appeared\n";
        return std::nullopt;
    }
    return sample;
}

template <typename Field>
double median(std::vector<Sample> samples, Field field) {
    std::sort(samples.begin(), samples.end(),
              [&](const Sample& a, const Sample& b) { return a.*field < b.*field; });
    const std::size_t n = samples.size();
    return n % 2 == 1 ? static_cast<double>(samples[n / 2].*field)
                      : (samples[n / 2 - 1].*field + samples[n / 2].*field) / 2.0;
}

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: " << argv[0] << " CORVALE_DESKTOP CORVALE [ROUNDS] [SCREENSHOT.ppm]\n";
        return 2;
    }
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const std::string screenshot = argc > 4 ? argv[4] : "";
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::cerr << "no X display: run under xvfb-run\n";
        return 1;
    }
    char home_template[] = "/tmp/corvale-bench-XXXXXX";
    const std::filesystem::path home = ::mkdtemp(home_template);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    {
        std::filesystem::create_directories(home / ".corvale");
        auto db = corvale::storage::Db::open(home / ".corvale" / "corvale.sqlite");
        corvale::types::ConnectedAccount ann{.id = "acct_gmail_ann_example_com",
                                             .alias = "ann",
                                             .email = "ann@example.com",
                                             .display_name = "Ann Lee",
                                             .permissions = {}};
        corvale::types::ConnectedAccount work{
            .id = "acct_microsoft_ann_work_example_com",
            .provider = corvale::types::Provider::Microsoft,
            .alias = "work",
            .email = "ann@work.example.com",
            .display_name = std::nullopt,
            .permissions = {},
            .status = corvale::types::AccountStatus::NeedsReconnect};
        db->upsert_account(ann);
        db->upsert_account(work);
    }

    std::cout << "load average at start: " << load_average() << "\n";
    std::vector<Sample> corvale;
    std::vector<Sample> floor;
    for (int round = 1; round <= rounds; ++round) {
        // Alternate which program goes first, so neither always follows the other's exit.
        const bool floor_first = round % 2 == 1;
        std::optional<Sample> a;
        std::optional<Sample> b;
        for (int turn = 0; turn < 2; ++turn) {
            const bool is_floor = (turn == 0) == floor_first;
            const std::string shot = !is_floor && round == rounds ? screenshot : "";
            std::optional<Sample> sample =
                measure(display, is_floor ? CORVALE_DESKTOP_FLOOR : argv[1], shot);
            if (!sample) {
                return 1;
            }
            (is_floor ? floor : corvale).push_back(*sample);
            std::cout << "round " << round << ": " << (is_floor ? "floor  " : "corvale")
                      << " first account row after " << sample->ms << " ms; RSS "
                      << sample->own_kib / 1024 << " MiB, with WebKit's processes "
                      << sample->total_kib / 1024 << " MiB\n";
        }
    }
    std::cout << "load average at end: " << load_average() << "\n";
    const double time_ratio = median(corvale, &Sample::ms) / median(floor, &Sample::ms);
    const double own_ratio = median(corvale, &Sample::own_kib) / median(floor, &Sample::own_kib);
    const double total_ratio =
        median(corvale, &Sample::total_kib) / median(floor, &Sample::total_kib);
    std::printf("median first row: corvale %.0f ms, floor %.0f ms, ratio %.2f\n",
                median(corvale, &Sample::ms), median(floor, &Sample::ms), time_ratio);
    std::printf(
        "median RSS: corvale %.0f MiB, floor %.0f MiB, ratio %.2f (with WebKit's processes %.2f)\n",
        median(corvale, &Sample::own_kib) / 1024, median(floor, &Sample::own_kib) / 1024, own_ratio,
        total_ratio);
    XCloseDisplay(display);
    std::filesystem::remove_all(home);
    return 0;
}
