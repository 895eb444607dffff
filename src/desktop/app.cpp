/*
 * Starts the desktop program: it finds the database path, opens the facade on it, builds the
 * window and runs the window's loop with a handler that passes the page's calls to handle_invoke.
 * Each stage uses the result of the one before. A std::exception from a stage goes to fatal, which
 * names that stage and ends the process.
 */
#include "desktop/app.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "base/error_report.h"
#include "core/paths.h"
#include "core/quillmark.h"
#include "desktop/commands.h"
#include "desktop/config.h"
#include "desktop/shell_updater.h"
#include "shell/webview/webview_shell.h"
#include "update/updater.h"

namespace corvale::desktop {
namespace {

[[noreturn]] void fatal(const char* what, const std::exception& error) {
    constexpr std::string_view k_prefix = "Error: ";
    std::string report = error_report(error);
    // The caller's text already says what failed, so a leading "Error: " is cut: "Error: disk
    // full" is printed as "open quillmark store: disk full".
    if (report.starts_with(k_prefix)) {
        report.erase(0, k_prefix.size());
    }
    std::cerr << what << ": " << report << std::flush;
    // std::exit does not unwind the stack, so a facade already opened by main is not destroyed on
    // this path.
    std::exit(101);
}

}  // namespace

void main() {
    std::filesystem::path db_path;
    try {
        db_path = core::default_db_path();
    } catch (const std::exception& e) {
        fatal("resolve data dir", e);
    }
    std::shared_ptr<core::QuillMark> facade;
    try {
        facade = core::QuillMark::open(db_path);
    } catch (const std::exception& e) {
        fatal("open quillmark store", e);
    }
    try {
        const std::unique_ptr<shell::WindowShell> window =
            shell::make_webview_shell(shell_updater(update::default_updater()));
        const CommandContext context = default_context(facade);
        const shell::Spawn spawn = window->spawner();
        // The handler keeps its own copies of the context and the spawner; the copied context
        // still points at the same sign-in records.
        window->run(app_config(), [context, spawn](const std::string& name, const json::Value& args,
                                                   std::shared_ptr<shell::Responder> responder) {
            return handle_invoke(name, args, responder, context, spawn);
        });
    } catch (const std::exception& e) {
        fatal("error while running Corvale", e);
    }
}

}  // namespace corvale::desktop
