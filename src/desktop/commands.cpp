/*
 * Serves the page's calls by name: handle_invoke looks the name up in k_commands and runs the
 * entry at once or as a spawned task, and answer turns the result or the exception into a reply.
 * Command bodies read their arguments through Args and then work through the CommandContext, whose
 * facade does the account work. SignInAddresses and WaitingSignIns hold the state shared by
 * commands that run side by side, each behind its own mutex. Two scope objects tie entries there
 * to the life of one command, so they go away on return and on exception alike.
 */
#include "desktop/commands.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "core/cli_link.h"
#include "core/installers.h"
#include "desktop/config.h"
#include "platform/process_runner.h"
#include "types/account.h"

namespace corvale::desktop {
namespace {

// Reads a command's named arguments; a missing or mistyped one is refused before the body runs.
class Args {
  public:
    // Keeps a view and a reference, not copies, so the command's name and the JSON value must
    // outlive this object.
    Args(std::string_view command, const json::Value& args) : m_command(command), m_args(args) {}

    std::string text(std::string_view key) const {
        // On a value that is not a JSON object, find gives end(), so arguments of the wrong shape
        // are reported as a missing field.
        const auto found = m_args.find(key);
        if (found == m_args.end()) {
            // fail does not return, so the iterator is known to be valid when it is dereferenced
            // below.
            fail(key, json::missing_field(key));
        }
        if (!found->is_string()) {
            fail(key, json::invalid_type(*found, "a string"));
        }
        return found->get<std::string>();
    }

    std::optional<std::string> optional_text(std::string_view key) const {
        const auto found = m_args.find(key);
        // An absent key and an explicit null both mean that no value was given; a value of another
        // type is still refused.
        if (found == m_args.end() || found->is_null()) {
            return std::nullopt;
        }
        if (!found->is_string()) {
            fail(key, json::invalid_type(*found, "a string"));
        }
        return found->get<std::string>();
    }

    types::Permissions permissions(std::string_view key) const {
        const auto found = m_args.find(key);
        if (found == m_args.end()) {
            fail(key, json::missing_field(key));
        }
        try {
            return types::read_permissions(*found);
        } catch (const std::exception& e) {
            // The reader's own text becomes the reason, so a bad permissions value is reported
            // with its key and command like the other argument errors.
            fail(key, error_text(e));
        }
    }

  private:
    // For add_account with the alias 5 the text is: invalid args `alias` for command
    // `add_account`: invalid type: integer `5`, expected a string.
    [[noreturn]] void fail(std::string_view key, const std::string& reason) const {
        throw Error("invalid args `" + std::string(key) + "` for command `" +
                    std::string(m_command) + "`: " + reason);
    }

    std::string_view m_command;
    const json::Value& m_args;
};

// Offers a sign-in's consent address to the page from the moment the sign-in has one until the
// command ends, however it ends.
class AddressWhileWaiting {
  public:
    AddressWhileWaiting(SignInAddresses& addresses, std::optional<std::string> provider,
                        std::optional<std::string> account)
        : m_addresses(addresses), m_provider(std::move(provider)), m_account(std::move(account)) {}
    ~AddressWhileWaiting() {
        if (m_number) {
            m_addresses.forget(*m_number);
        }
    }
    // Not copyable, because the sink holds a pointer to this object and the destructor gives up
    // the number it stands for.
    AddressWhileWaiting(const AddressWhileWaiting&) = delete;
    AddressWhileWaiting& operator=(const AddressWhileWaiting&) = delete;

    // The sink handed to the sign-in; valid while this object lives.
    auth::ConsentUrlSink sink() {
        return [this](const std::string& url) {
            m_number = m_addresses.show(m_provider, m_account, url);
        };
    }

  private:
    SignInAddresses& m_addresses;
    std::optional<std::string> m_provider;
    std::optional<std::string> m_account;
    // Empty until the sink is called, so a sign-in that fails before it has an address leaves
    // nothing to forget.
    std::optional<std::uint64_t> m_number;
};

// Holds a reconnect's place among the waiting sign-ins from the start of its sign-in to its end.
class WaitingSignIn {
  public:
    WaitingSignIn(WaitingSignIns& waiting, std::string key)
        : m_waiting(waiting), m_key(std::move(key)), m_ender(m_waiting.begin(m_key)) {}
    ~WaitingSignIn() { m_waiting.finish(m_key, m_ender); }
    WaitingSignIn(const WaitingSignIn&) = delete;
    WaitingSignIn& operator=(const WaitingSignIn&) = delete;

    // The ender handed to the sign-in; valid while this object lives.
    const auth::WaitEnder* ender() const { return m_ender.get(); }

  private:
    WaitingSignIns& m_waiting;
    std::string m_key;
    // Declared last because its initializer calls begin on m_waiting with m_key, and members are
    // initialized in the order of their declaration.
    std::shared_ptr<const auth::WaitEnder> m_ender;
};

// The key of a reconnect among the waiting sign-ins.
std::string reconnect_key(const std::string& account) {
    // reconnect_account and remove_account both build their key here, so a removal ends a
    // reconnect only when the page names the account by the same text in both calls.
    return "account:" + account;
}

json::Ordered accounts_json(const std::vector<types::ConnectedAccount>& accounts) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    json::Ordered list = json::Ordered::array();
    for (const types::ConnectedAccount& account : accounts) {
        list.push_back(types::to_json(account));
    }
    return list;
}

json::Ordered get_accounts(const json::Value&, const CommandContext& context) {
    return accounts_json(context.facade->list_accounts());
}

json::Ordered add_account(const json::Value& raw, const CommandContext& context) {
    const Args args("add_account", raw);
    const std::string provider = args.text("provider");
    std::optional<std::string> alias = args.optional_text("alias");
    // The provider is matched exactly, so "Gmail" falls through to the error at the end.
    if (provider == "gmail") {
        // Must outlive the sign-in call below, since the sink passed to it refers to this object.
        AddressWhileWaiting shown(*context.sign_ins, provider, std::nullopt);
        return types::to_json(context.facade->add_gmail_account(std::move(alias), shown.sink()));
    }
    if (provider == "microsoft") {
        AddressWhileWaiting shown(*context.sign_ins, provider, std::nullopt);
        return types::to_json(
            context.facade->add_microsoft_account(std::move(alias), shown.sink()));
    }
    throw Error("unsupported provider: " + provider);
}

json::Ordered remove_account(const json::Value& raw, const CommandContext& context) {
    const std::string account = Args("remove_account", raw).text("account");
    // If the removal throws, the reconnects are left waiting, because end is then not reached.
    context.facade->remove_account(account);
    // Nothing is left to reconnect: its reconnects need not wait for the browser any longer.
    context.waiting->end(reconnect_key(account));
    return nullptr;
}

json::Ordered reconnect_account(const json::Value& raw, const CommandContext& context) {
    const std::string account = Args("reconnect_account", raw).text("account");
    // Registered before the facade looks the account up, so a removal that comes while the sign-in
    // waits finds the ender. Both scope objects outlive the call, which uses the sink and a plain
    // pointer to the ender.
    const WaitingSignIn waiting(*context.waiting, reconnect_key(account));
    AddressWhileWaiting shown(*context.sign_ins, std::nullopt, account);
    return types::to_json(
        context.facade->reconnect_account(account, shown.sink(), waiting.ender()));
}

json::Ordered set_permissions(const json::Value& raw, const CommandContext& context) {
    const Args args("set_permissions", raw);
    const std::string account_id = args.text("accountId");
    // Both arguments are read before the facade is called, so a malformed value changes nothing.
    const types::Permissions permissions = args.permissions("permissions");
    return types::to_json(context.facade->set_account_permissions(account_id, permissions));
}

json::Ordered install_cli(const json::Value&, const CommandContext& context) {
    const std::filesystem::path program = context.current_program();
    const std::filesystem::path folder = program.parent_path();
    const std::filesystem::path helper = folder / "corvale";
    std::error_code error;
    // A program path without a folder part would turn the helper into a name looked up in the
    // working directory, so it is refused. The error_code form of exists returns false instead of
    // throwing when the path cannot be examined, which gives the same error as an absent helper.
    // For /opt/app/corvale-desktop the helper is /opt/app/corvale.
    if (folder.empty() || !std::filesystem::exists(helper, error)) {
        throw Error("corvale helper not found next to the app");
    }
    context.install_cli(helper);
    return nullptr;
}

json::Ordered cli_installed(const json::Value&, const CommandContext& context) {
    return context.cli_installed();
}

json::Ordered sign_in_addresses(const json::Value&, const CommandContext& context) {
    return context.sign_ins->list();
}

json::Ordered restart_serve_daemon(const json::Value&, const CommandContext& context) {
    // The page gets null whether or not the service restarted, since the outcome is dropped.
    context.run_ignoring_outcome(
        {"systemctl", "--user", "restart", std::string(k_identifier) + ".service"});
    return nullptr;
}

// Commands that go through the facade run on a worker: a sign-in waits for the browser and would
// otherwise hold the window's thread. sign_in_addresses can be inline because it only copies a
// map, which lets the page poll it while a sign-in is still waiting.
constexpr std::array k_commands{
    Command{"get_accounts", Mode::Worker, get_accounts},
    Command{"add_account", Mode::Worker, add_account},
    Command{"remove_account", Mode::Worker, remove_account},
    Command{"reconnect_account", Mode::Worker, reconnect_account},
    Command{"set_permissions", Mode::Worker, set_permissions},
    Command{"install_cli", Mode::Worker, install_cli},
    Command{"cli_installed", Mode::Inline, cli_installed},
    Command{"restart_serve_daemon", Mode::Inline, restart_serve_daemon},
    Command{"sign_in_addresses", Mode::Inline, sign_in_addresses},
};

void answer(const Command& command, const json::Value& args, shell::Responder& responder,
            const CommandContext& context) {
    try {
        responder.resolve(json::write_compact(command.run(args, context)));
    } catch (const std::exception& e) {
        // The text is sent as a JSON string with quotes and escapes. Text that is not valid UTF-8
        // still gets through, because the writer replaces the bad bytes.
        responder.reject(json::write_compact(json::Value(error_text(e))));
    }
}

}  // namespace

std::uint64_t SignInAddresses::show(std::optional<std::string> provider,
                                    std::optional<std::string> account, std::string url) {
    json::Ordered entry = json::Ordered::object();
    if (provider) {
        entry["provider"] = std::move(*provider);
    }
    if (account) {
        entry["account"] = std::move(*account);
    }
    entry["url"] = std::move(url);
    // The entry is built before the lock is taken, so the mutex covers only the counter and the
    // map.
    const std::lock_guard lock(m_mutex);
    // Numbers only grow and the map is sorted by them, which gives list its order: after 0, 1 and
    // 2 are shown and 1 is forgotten, it returns 0 and then 2.
    const std::uint64_t number = m_next++;
    m_shown.emplace(number, std::move(entry));
    return number;
}

void SignInAddresses::forget(std::uint64_t number) {
    const std::lock_guard lock(m_mutex);
    m_shown.erase(number);
}

json::Ordered SignInAddresses::list() const {
    json::Ordered list = json::Ordered::array();
    const std::lock_guard lock(m_mutex);
    for (const auto& [number, entry] : m_shown) {
        // Entries are copied under the lock, so the returned list does not change when a sign-in
        // ends.
        list.push_back(entry);
    }
    return list;
}

std::shared_ptr<const auth::WaitEnder> WaitingSignIns::begin(const std::string& key) {
    // The map keeps a non-const pointer, through which end can signal the wait; the caller gets a
    // const one.
    auto ender = std::make_shared<auth::WaitEnder>();
    const std::lock_guard lock(m_mutex);
    m_waiting.emplace(key, ender);
    return ender;
}

void WaitingSignIns::end(const std::string& key) {
    const std::lock_guard lock(m_mutex);
    const auto [first, last] = m_waiting.equal_range(key);
    for (auto it = first; it != last; ++it) {
        it->second->end();
    }
    // Each WaitingSignIn holds its own pointer, so the erase does not destroy an ender still in
    // use. The finish that follows from its destructor finds no such entry and does nothing.
    m_waiting.erase(first, last);
}

void WaitingSignIns::finish(const std::string& key,
                            const std::shared_ptr<const auth::WaitEnder>& ender) {
    const std::lock_guard lock(m_mutex);
    const auto [first, last] = m_waiting.equal_range(key);
    for (auto it = first; it != last; ++it) {
        // Compared by pointer because the key may be shared: of two reconnects of one account,
        // each takes out its own entry and leaves the other waiting.
        if (it->second == ender) {
            // The erase invalidates the iterator, so the loop has to be left at once.
            m_waiting.erase(it);
            return;
        }
    }
}

CommandContext default_context(std::shared_ptr<const core::QuillMark> facade) {
    // sign_ins and waiting are not named here and take their default initializers, so each call
    // makes a fresh pair. Commands see one another's sign-ins only through copies of one context.
    return CommandContext{
        .facade = std::move(facade),
        .current_program = [] { return std::filesystem::path(platform::this_program_path()); },
        .install_cli = [](const std::filesystem::path& program) { core::install_cli(program); },
        .cli_installed = [] { return core::cli_installed(); },
        .run_ignoring_outcome =
            [](const std::vector<std::string>& command) {
                // Whether the service manager could be started, and what it said, does not
                // matter: the daemon may not be installed as a service at all.
                try {
                    // The first element is the program and the rest are its arguments, so the
                    // command must not be empty.
                    platform::system_process_runner().run(
                        command.front(),
                        std::vector<std::string>(command.begin() + 1, command.end()));
                } catch (const std::exception&) {
                }
            },
    };
}

std::span<const Command> commands() {
    return k_commands;
}

bool handle_invoke(const std::string& name, const json::Value& args,
                   const std::shared_ptr<shell::Responder>& responder,
                   const CommandContext& context, const shell::Spawn& spawn) {
    const auto found = std::find_if(k_commands.begin(), k_commands.end(),
                                    [&](const Command& command) { return command.name == name; });
    if (found == k_commands.end()) {
        // The responder has not been touched at this point, so the caller is free to answer in its
        // own way.
        return false;
    }
    if (found->mode == Mode::Inline) {
        answer(*found, args, *responder, context);
    } else {
        // The task may run after this call has returned, so it owns copies of the command, the
        // arguments and the context, and its shared pointer keeps the responder alive.
        spawn([command = *found, args, responder, context] {
            answer(command, args, *responder, context);
        });
    }
    return true;
}

}  // namespace corvale::desktop
