/*
 * Carries calls from the page's script to native code and their answers back. The injected script
 * posts a JSON message with a token, an id, a command and its arguments; receive checks it, wraps
 * the id in a responder and hands the call to shell_call or to the application's handler. Slow
 * shell commands run through the spawn function, and answers return through the window's thread,
 * where they are dropped if another document has started since. State that tasks need is held by
 * shared pointers, so it can outlive the bridge.
 */
#include "shell/bridge.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvale::shell {
namespace {

// Names with this prefix are handled by shell_call and are not offered to the application's
// handler.
constexpr std::string_view k_shell_prefix = "plugin:";

std::string json_string(const std::string& text) {
    return json::write_compact(json::Value(text));
}

}  // namespace

// The document of the page that is shown: its number goes up each time a new one starts. Read and
// written on the window's thread only.
struct PageState {
    // Starts at 0 and is raised by page_started; a responder keeps the value it saw at its
    // creation.
    std::uint64_t shown = 0;
};

namespace {

// Answers through the shell's Answer function, once, and only to the document that made the call.
class BridgeResponder : public Responder {
  public:
    // Reads the shown number without a lock, so a responder must be created on the window's
    // thread.
    BridgeResponder(std::int64_t id, Bridge::Answer answer, PostToWindow post_to_window,
                    std::shared_ptr<PageState> pages)
        : m_id(id),
          m_answer(std::move(answer)),
          m_post_to_window(std::move(post_to_window)),
          m_pages(std::move(pages)),
          m_page(m_pages->shown) {}

    void resolve(std::string json_text) override { settle(true, std::move(json_text)); }
    void reject(std::string json_text) override { settle(false, std::move(json_text)); }

  private:
    // exchange returns the earlier value, so when two threads settle the same call, just the first
    // gets false and goes on; the later answer is ignored.
    void settle(bool ok, std::string json_text) {
        if (m_answered.exchange(true)) {
            return;
        }
        // Whether the document is still shown is decided where documents change, on the window's
        // thread: a new one may start while the answer waits there.
        m_post_to_window([id = m_id, answer = m_answer, pages = m_pages, page = m_page, ok,
                          json_text = std::move(json_text)]() mutable {
            // A call made in document 3 is dropped once document 4 has started. The id alone would
            // not tell them apart, because the script counts from 1 again in each document.
            if (pages->shown == page) {
                answer(id, ok, std::move(json_text));
            }
        });
    }

    std::int64_t m_id;
    Bridge::Answer m_answer;
    PostToWindow m_post_to_window;
    std::shared_ptr<PageState> m_pages;
    std::uint64_t m_page;
    std::atomic<bool> m_answered{false};
};

}  // namespace

// The update found by the last check, shared with the worker tasks that may outlive the bridge.
struct UpdateState {
    // Set once in the bridge's constructor, before a task can be spawned, and read by tasks
    // without the mutex.
    std::shared_ptr<const Updater> updater;
    std::mutex mutex;
    // Guarded by mutex. A check that finds nothing empties it, while a check that throws leaves
    // the earlier find in place.
    std::optional<AvailableUpdate> found;
};

// The slash after the origin is required: the origin followed by ".other/" starts with the same
// characters but is refused, and so is the bare origin.
bool is_page_address(std::string_view address) {
    return address.starts_with(k_page_origin) && address.size() > k_page_origin.size() &&
           address[k_page_origin.size()] == '/';
}

Bridge::Bridge(ShellConfig config, InvokeHandler handler, Spawn spawn, PostToWindow post_to_window,
               std::unique_ptr<Updater> updater, Relaunch relaunch, std::string token)
    : m_config(std::move(config)),
      m_handler(std::move(handler)),
      m_spawn(std::move(spawn)),
      m_post_to_window(std::move(post_to_window)),
      m_pages(std::make_shared<PageState>()),
      m_updates(std::make_shared<UpdateState>()),
      m_relaunch(std::move(relaunch)),
      m_token(std::move(token)) {
    m_updates->updater = std::move(updater);
}

Bridge::~Bridge() = default;

// Builds the page's half of the protocol, whose member and command names must match those in
// receive and shell_call. The script does nothing in a subframe or without the message channel.
// Each call files its promise under a new id in pending, and __CORVALE_SETTLE__ removes the entry
// before settling it, so an unknown or already settled id has no effect. The token is written in
// as a JSON string, which is also a valid script literal.
std::string Bridge::injected_script(bool restarted) const {
    return R"JS((() => {
  if (window !== window.top || !window.webkit || !window.webkit.messageHandlers.corvale) {
    return;
  }
  const token = )JS" +
           json_string(m_token) +
           R"JS(;
  const channel = window.webkit.messageHandlers.corvale;
  const pending = new Map();
  let next = 1;
  const call = (cmd, args) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    channel.postMessage(JSON.stringify({ token, id, cmd, args: args === undefined ? {} : args }));
  });
  Object.defineProperty(window, "__CORVALE_SETTLE__", {
    value: (id, ok, value) => {
      const entry = pending.get(id);
      if (entry) {
        pending.delete(id);
        (ok ? entry.resolve : entry.reject)(value);
      }
    },
  });
  Object.defineProperty(window, "__CORVALE__", {
    value: Object.freeze({
      invoke: (name, args) => call(String(name), args),
      updater: Object.freeze({
        check: () => call("plugin:updater|check"),
        downloadAndInstall: () => call("plugin:updater|download_and_install"),
      }),
      process: Object.freeze({
        relaunch: () => call("plugin:process|relaunch"),
        exit: () => call("plugin:process|exit"),
      }),
      restarted: )JS" +
           (restarted ? "true" : "false") + R"JS(,
    }),
  });
})();
)JS";
}

// Until the address, the token and the id have passed, a bad message is dropped without an answer.
// From then on there is an id to answer to, so each refusal rejects the page's promise instead of
// leaving it pending.
void Bridge::receive(const std::string& label, std::string_view page_address,
                     std::string_view message, const Answer& answer) {
    if (!is_page_address(page_address)) {
        return;
    }
    const std::optional<json::Value> parsed = json::parse(message);
    if (!parsed || !parsed->is_object()) {
        return;
    }
    const json::Value& call = *parsed;
    const auto token = call.find("token");
    if (token == call.end() || !token->is_string() || token->get<std::string>() != m_token) {
        return;
    }
    const auto id = call.find("id");
    const auto cmd = call.find("cmd");
    if (id == call.end() || !id->is_number_integer()) {
        return;
    }
    auto responder = std::make_shared<BridgeResponder>(id->get<std::int64_t>(), answer,
                                                       m_post_to_window, m_pages);
    if (cmd == call.end() || !cmd->is_string()) {
        responder->reject(json_string("invalid command name"));
        return;
    }
    const std::string name = cmd->get<std::string>();
    const auto args_member = call.find("args");
    // Missing args count as an empty object, but an explicit null is kept and rejected below.
    const json::Value args = args_member == call.end() ? json::Value::object() : *args_member;
    if (!args.is_object()) {
        responder->reject(json_string("invalid args for command `" + name +
                                      "`: " + json::invalid_type(args, "a map")));
        return;
    }
    if (name.starts_with(k_shell_prefix)) {
        shell_call(label, name, responder);
        return;
    }
    // false means that the handler does not know the name. Should it have answered all the same,
    // this rejection is ignored, as the responder settles once.
    if (!m_handler(name, args, responder)) {
        responder->reject(json_string("command " + name + " not found"));
    }
}

// Must run on the window's thread as each new document starts, before that document's calls
// arrive; otherwise they would carry the old number and lose their answers.
void Bridge::page_started() {
    ++m_pages->shown;
}

void Bridge::shell_call(const std::string& label, const std::string& name,
                        std::shared_ptr<Responder> responder) {
    const auto& labels = m_config.privileged_labels;
    // The label is checked before the command name, so an unlisted window gets "not allowed" even
    // for a command that does not exist.
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) {
        responder->reject(json_string(name + " not allowed on window " + label));
        return;
    }
    if (name == "plugin:updater|check") {
        // Captures the shared update state rather than this, since the bridge may be gone when the
        // task runs.
        m_spawn([updates = m_updates, responder] {
            try {
                std::optional<AvailableUpdate> update = updates->updater->check();
                // Stays null when there is no update, so the page receives null rather than an
                // object with a version.
                json::Ordered result = nullptr;
                if (update) {
                    result = json::Ordered{{"version", update->version}};
                }
                {
                    // Held for the store alone, not during the check. The store comes before
                    // resolve, so a page that asks for the download as soon as it is answered
                    // finds the update.
                    std::lock_guard lock(updates->mutex);
                    updates->found = std::move(update);
                }
                responder->resolve(json::write_compact(result));
            } catch (const std::exception& e) {
                responder->reject(json_string(error_text(e)));
            }
        });
    } else if (name == "plugin:updater|download_and_install") {
        m_spawn([updates = m_updates, responder] {
            try {
                std::optional<AvailableUpdate> update;
                {
                    std::lock_guard lock(updates->mutex);
                    // Copied so that the lock is free during the download; a check that ends
                    // meanwhile may replace found without touching this copy.
                    update = updates->found;
                }
                if (!update) {
                    // Caught just below and turned into a rejection, like a failure of the updater
                    // itself.
                    throw Error("no update has been found");
                }
                updates->updater->download_and_install(*update);
                responder->resolve("null");
            } catch (const std::exception& e) {
                responder->reject(json_string(error_text(e)));
            }
        });
    } else if (name == "plugin:process|relaunch") {
        // This window stays until the new program runs, so a start that fails is reported here
        // and the user can try again.
        m_spawn([relaunch = m_relaunch, quit = m_quit_loop, responder] {
            try {
                relaunch();
            } catch (const std::exception& e) {
                responder->reject(json_string(error_text(e)));
                // Without this return, a failed start would go on to quit the running program.
                return;
            }
            responder->resolve("null");
            // A copy of m_quit_loop taken when the call came in; it may be empty, and calling an
            // empty std::function would throw.
            if (quit) {
                quit();
            }
        });
    } else if (name == "plugin:process|exit") {
        // Runs directly on the caller's thread, and the answer is posted before the loop is told
        // to quit.
        responder->resolve("null");
        if (m_quit_loop) {
            m_quit_loop();
        }
    } else {
        responder->reject(json_string("command " + name + " not found"));
    }
}

}  // namespace corvale::shell
