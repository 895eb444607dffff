#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/redirect_listener.h"
#include "core/quillmark.h"
#include "json/json.h"
#include "shell/window_shell.h"

namespace corvale::desktop {

// The consent addresses of the sign-ins under way. The browser may not open at all (no
// xdg-open, or one that opens nothing), and then the address on the page is the only way on.
class SignInAddresses {
  public:
    // Records a sign-in's address, with the provider of an addition or the account of a
    // reconnect; returns the number that forget() takes; any thread.
    std::uint64_t show(std::optional<std::string> provider, std::optional<std::string> account,
                       std::string url);
    // Drops the address once its sign-in has ended; any thread.
    void forget(std::uint64_t number);
    // Returns [{"provider" or "account", "url"}, ...] in the order the sign-ins began; any thread.
    json::Ordered list() const;

  private:
    mutable std::mutex m_mutex;
    std::uint64_t m_next = 0;
    std::map<std::uint64_t, json::Ordered> m_shown;
};

// The reconnects waiting for the browser, under their account as the page names it; any number
// of them side by side. The account's removal ends them all: nothing is left to reconnect.
class WaitingSignIns {
  public:
    // Records a sign-in under the key beside any already there; returns its ender; throws Error
    // when no ender can be made; any thread.
    std::shared_ptr<const auth::WaitEnder> begin(const std::string& key);
    // Ends every sign-in waiting under the key; any thread.
    void end(const std::string& key);
    // Forgets a sign-in that has ended; any thread.
    void finish(const std::string& key, const std::shared_ptr<const auth::WaitEnder>& ender);

  private:
    std::mutex m_mutex;
    std::multimap<std::string, std::shared_ptr<auth::WaitEnder>> m_waiting;
};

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
    // Shared by every copy of the context, so the page's poll sees what a sign-in task shows.
    std::shared_ptr<SignInAddresses> sign_ins = std::make_shared<SignInAddresses>();
    // Shared likewise, so that an account's removal ends the reconnects its Reconnect started.
    std::shared_ptr<WaitingSignIns> waiting = std::make_shared<WaitingSignIns>();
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

// The commands the page calls.
std::span<const Command> commands();

// The invoke handler: returns false, without answering, for a name outside the table (matched
// exactly); otherwise answers through the responder, at once for Inline commands and from a task
// given to spawn for Worker commands. Window's thread.
bool handle_invoke(const std::string& name, const json::Value& args,
                   const std::shared_ptr<shell::Responder>& responder,
                   const CommandContext& context, const shell::Spawn& spawn);

}  // namespace corvale::desktop
