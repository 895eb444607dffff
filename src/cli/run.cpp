#include "cli/run.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <variant>

#include "base/error.h"
#include "base/error_report.h"
#include "cli/grammar.h"
#include "core/paths.h"
#include "core/quillmark.h"

namespace corvale::cli {
namespace {

int run_command(const Command& command) {
    const std::filesystem::path db_path = core::default_db_path();
    const std::shared_ptr<core::QuillMark> agent = core::QuillMark::open(db_path);
    dispatch(Context{*agent, db_path, std::cout, std::cerr, agent, ::isatty(STDOUT_FILENO) == 1},
             command);
    return 0;
}

}  // namespace

int run(int argc, char** argv) {
    // Every printed line reaches the system at its line feed, so output and error lines keep
    // their order when both streams go to one place; the error stream is never buffered.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    // A reader that goes away must show up as a write error, not end the process silently.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        auto parsed = parse_command_line(argc, argv, std::cout, std::cerr);
        if (const int* status = std::get_if<int>(&parsed)) {
            std::cout.flush();
            return *status;
        }
        try {
            return run_command(std::get<Command>(parsed));
        } catch (const std::runtime_error& e) {
            std::cout.flush();
            std::cerr << error_report(e);
            return 1;
        }
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "corvale: fatal internal error: " << error_text(e) << "\n";
        return 101;
    } catch (...) {
        std::cout.flush();
        std::cerr << "corvale: fatal internal error\n";
        return 101;
    }
}

}  // namespace corvale::cli
