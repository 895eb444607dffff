#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/quillmark.h"
#include "json/json.h"
#include "shell/window_shell.h"

namespace corvale::desktop {

// What the commands reach outside their arguments; tests replace the operating-system parts.
struct CommandContext {
    std::shared_ptr<const core::QuillMark> facade;
    // Returns the running program's path; throws Error with the system's text.
    std::function<std::filesystem::path()> current_program;
    // Links the command-line program into the system; throws Error.
    std::function<void(const std::filesystem::path&)> install_cli;
    std::function<bool()> cli_installed;
    // Runs a program with the arguments (the first names it) and waits; any outcome is ignored.
    std::function<void(const std::vector<std::string>&)> run_ignoring_outcome;
};

// Returns the context of the real program around the facade; never throws.
CommandContext default_context(std::shared_ptr<const core::QuillMark> facade);

// How a command is run: on a worker thread, or to its end inside the invoke handler.
enum class Mode { Worker, Inline };

struct Command {
    std::string_view name;
    Mode mode;
    // Reads the arguments, runs and returns the result; throws Error with the text the page shows.
    json::Ordered (*run)(const json::Value& args, const CommandContext& context);
};

// The eight commands the page calls.
std::span<const Command> commands();

// The invoke handler: returns false, without answering, for a name outside the table (matched
// exactly); otherwise answers through the responder, at once for Inline commands and from a task
// given to spawn for Worker commands. Window's thread.
bool handle_invoke(const std::string& name, const json::Value& args,
                   const std::shared_ptr<shell::Responder>& responder,
                   const CommandContext& context, const shell::Spawn& spawn);

}  // namespace corvale::desktop
