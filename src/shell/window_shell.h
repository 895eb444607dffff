#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace corvale::shell {

// One file served to the page from memory, Brotli-compressed.
struct EmbeddedAsset {
    std::string_view path;       // "/index.html"
    std::string_view mime_type;  // "text/html; charset=utf-8"
    std::span<const std::uint8_t> brotli;
};

// The one window the shell opens at start-up.
struct WindowSettings {
    std::string label;
    std::string title;
    std::string page;  // the asset shown, "/index.html"
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focused = true;
    std::span<const std::uint8_t> icon_png;  // the window icon, a PNG file's bytes
};

// What the shell reads at start-up; fixed at build time.
struct ShellConfig {
    std::string product_name;
    std::string identifier;
    std::string version;
    WindowSettings window;
    std::vector<EmbeddedAsset> assets;
    // Windows whose page may use the updater and the process facility.
    std::vector<std::string> privileged_labels;
};

// Answers one page call exactly once; later answers are ignored. Any thread.
class Responder {
  public:
    virtual ~Responder() = default;
    // Resolves the page's promise with this JSON text.
    virtual void resolve(std::string json_text) = 0;
    // Rejects the page's promise with this JSON text (a JSON string holding the error's text).
    virtual void reject(std::string json_text) = 0;
};

// Receives every page call that is not the shell's own: returns false, without answering, for a
// name it does not handle. Called on the window's thread.
using InvokeHandler = std::function<bool(const std::string& name, const json::Value& args,
                                         std::shared_ptr<Responder> responder)>;

// Runs a task on the shell's worker threads.
using Spawn = std::function<void(std::function<void()> task)>;

// The desktop window host: one configured window showing embedded pages, a bridge from the page
// to an invoke handler, worker threads, the updater and relaunch.
class WindowShell {
  public:
    virtual ~WindowShell() = default;
    // Returns a function that runs tasks on the shell's worker threads; any thread.
    virtual Spawn spawner() = 0;
    // Opens the configured window and runs the event loop until the application quits (after a
    // relaunch the page asked for, once the new program runs); throws Error when the window
    // system cannot be used; main thread only.
    virtual void run(const ShellConfig& config, InvokeHandler handler) = 0;
};

}  // namespace corvale::shell
