#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/updater.h"
#include "shell/window_shell.h"

namespace corvale::shell {

// The scheme and host the embedded pages are served under; their origin is the only one that may
// use the bridge.
inline constexpr std::string_view k_page_origin = "corvale://app";

// Returns true when the address lies under k_page_origin ("corvale://app/..."); never throws.
bool is_page_address(std::string_view address);

// Starts the program anew and returns once the new one runs; throws Error with the text the page
// shows. Blocks; called on a worker thread.
using Relaunch = std::function<void()>;

// The updater and the update its last check found.
struct UpdateState;

// Which document of the page is shown; shared with the answers still on their way.
struct PageState;

// Runs a task on the window's thread (at once when called there); any thread.
using PostToWindow = std::function<void(std::function<void()> task)>;

// Routes the page's calls: the shell's own facilities (updater, relaunch) and, for every other
// name, the invoke handler. Knows nothing of the window system: the shell hands it each message
// with the window's label and address, tells it when a new document of the page starts, and gets
// each answer back through `Answer`.
class Bridge {
  public:
    // Delivers the answer to call `id` to the page (ok: resolve, else reject) with a JSON text.
    // Called on the window's thread, and only while the document that made the call is shown:
    // call numbers start afresh in each document, so an answer must never reach another one.
    using Answer = std::function<void(std::int64_t id, bool ok, std::string json_text)>;

    // The token must be unguessable: it proves that a message comes from the injected script.
    Bridge(ShellConfig config, InvokeHandler handler, Spawn spawn, PostToWindow post_to_window,
           std::unique_ptr<Updater> updater, Relaunch relaunch, std::string token);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Returns the script injected at document start into the top frame: defines the global
    // `__CORVALE__` object (invoke, updater.check, updater.downloadAndInstall, process.relaunch,
    // process.exit) that posts to the "corvale" message handler, and `restarted`: whether the
    // window started this page afresh because the one before it stopped. Any thread.
    std::string injected_script(bool restarted) const;

    // Handles one message posted by a page shown in the window with that label at that address.
    // Messages without the token or from another origin are dropped unanswered. Window's thread.
    void receive(const std::string& label, std::string_view page_address, std::string_view message,
                 const Answer& answer);

    // A new document of the page has replaced the one shown, or the one shown has ended: the
    // calls made so far get no answer. Window's thread.
    void page_started();

    // Called when the application is to quit: at once when the page asks to exit, and once the
    // new program runs when it asks to relaunch; window's thread or a worker thread. Set before
    // the first message.
    void on_quit(std::function<void()> quit) { m_quit_loop = std::move(quit); }

  private:
    void shell_call(const std::string& label, const std::string& name,
                    std::shared_ptr<Responder> responder);

    ShellConfig m_config;
    InvokeHandler m_handler;
    Spawn m_spawn;
    PostToWindow m_post_to_window;
    std::shared_ptr<PageState> m_pages;
    std::shared_ptr<UpdateState> m_updates;
    Relaunch m_relaunch;
    std::string m_token;
    std::function<void()> m_quit_loop;
};

}  // namespace corvale::shell
