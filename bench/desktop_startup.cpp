// Desktop program start-up on an X server (run it under xvfb-run): the time from starting the
// process to the first account list drawn on screen, and the resident memory with the window open.
// Usage: bench_desktop_startup CORVALE_DESKTOP CORVALE [RUNS] [SCREENSHOT.ppm]
// It seeds a throwaway HOME with two accounts through the command-line program's store, then
// samples the screen every millisecond where the first row's grey "Remove" button appears.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: " << argv[0] << " CORVALE_DESKTOP CORVALE [RUNS] [SCREENSHOT.ppm]\n";
        return 2;
    }
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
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

    for (int run = 1; run <= runs; ++run) {
        char* child_argv[] = {argv[1], nullptr};
        pid_t pid = 0;
        const auto start = Clock::now();
        if (::posix_spawn(&pid, argv[1], nullptr, nullptr, child_argv, environ) != 0) {
            std::cerr << "cannot start " << argv[1] << "\n";
            return 1;
        }
        bool shown = false;
        while (Clock::now() - start < std::chrono::seconds(60)) {
            if (first_row_drawn(display)) {
                shown = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long own = rss_kib(pid);
        long total = own;
        for (pid_t child : children_of(pid)) {
            total += rss_kib(child);
        }
        if (run == runs && argc > 4) {
            save_screenshot(display, argv[4]);
        }
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        if (!shown) {
            std::cout << "run " << run << ": the account list never appeared\n";
            return 1;
        }
        std::cout << "run " << run << ": first account list on screen after " << elapsed
                  << " ms; RSS " << own / 1024 << " MiB, with WebKit's processes " << total / 1024
                  << " MiB\n";
    }
    XCloseDisplay(display);
    std::filesystem::remove_all(home);
    return 0;
}
