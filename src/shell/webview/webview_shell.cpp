#include "shell/webview/webview_shell.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/error.h"
#include "shell/bridge.h"
#include "shell/brotli.h"
#include "shell/page_restarts.h"
#include "shell/relaunch.h"
#include "shell/task_pool.h"

namespace corvale::shell {
namespace {

constexpr const char* k_scheme = "corvale";
constexpr const char* k_handler_name = "corvale";
constexpr const char* k_automation_variable = "CORVALE_DESKTOP_AUTOMATION";

// Blocks every load that is not one of the embedded pages, so the page can show no remote content.
constexpr const char* k_content_rules = R"([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^corvale:"}, "action": {"type": "ignore-previous-rules"}}
])";

std::string random_token() {
    std::random_device device;
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 8; ++i) {
        std::uint32_t word = device();
        for (int j = 0; j < 8; ++j) {
            token += k_hex[word & 0xf];
            word >>= 4;
        }
    }
    return token;
}

bool automation_allowed() {
    const char* value = std::getenv(k_automation_variable);
    return value != nullptr && std::string_view(value) == "1";
}

// What GTK callbacks reach; lives as long as run() plus any answer still queued for the window.
struct Session {
    ShellConfig config;
    std::unique_ptr<Bridge> bridge;
    std::map<std::string, std::pair<std::string, std::string>> assets;  // path -> (mime, body)
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;  // null once the window is gone
    // The document the shell itself loads is in the view: no other may replace it from now on.
    bool page_shown = false;
    std::string loading;  // the address the shell itself loads, until its document is in the view
    PageRestarts restarts;
    std::string error;  // why the window could not be set up
    std::weak_ptr<Session> self;
};

gboolean run_task(gpointer data) {
    std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
    (*task)();
    return G_SOURCE_REMOVE;
}

void post_to_window(std::function<void()> task) {
    g_main_context_invoke(nullptr, run_task, new std::function<void()>(std::move(task)));
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* session = static_cast<Session*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    const auto found = is_page_address(uri) ? session->assets.find(path) : session->assets.end();
    if (found == session->assets.end()) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const std::string& body = found->second.second;
    GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), body.size(), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()),
                                     found->second.first.c_str());
    g_object_unref(stream);
}

void message_received(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* session = static_cast<Session*>(data);
    if (session->view == nullptr) {
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        return;
    }
    gchar* text = jsc_value_to_string(value);
    const std::string message = text;
    g_free(text);
    const char* uri = webkit_web_view_get_uri(session->view);
    std::weak_ptr<Session> weak = session->self;
    session->bridge->receive(
        session->config.window.label, uri != nullptr ? uri : "", message,
        [weak](std::int64_t id, bool ok, const std::string& json_text) {
            const std::shared_ptr<Session> alive = weak.lock();
            if (!alive || alive->view == nullptr) {
                return;
            }
            const std::string script = "window.__CORVALE_SETTLE__(" + std::to_string(id) + "," +
                                       (ok ? "true" : "false") + "," + json_text + ");";
            webkit_web_view_evaluate_javascript(alive->view, script.c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
        });
}

// Once a new document is in the view, the earlier one's calls must find no page to answer.
void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) {
        auto* session = static_cast<Session*>(data);
        session->page_shown = true;
        session->loading.clear();
        session->bridge->page_started();
        session->restarts.document_shown(std::chrono::steady_clock::now());
    }
}

// Lets frames go only to the embedded pages, and the window's own document nowhere once the page
// is shown: the page lives as long as the window, since a new document (a reload, a step back or
// forward, another address) would start its calls afresh while the old one's still run. Only the
// shell itself loads another, once the page's process has ended. No new window either.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
    const auto* session = static_cast<const Session*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
        const bool own_load =
            uri != nullptr && !session->loading.empty() && uri == session->loading;
        if (own_load ||
            (uri != nullptr && is_page_address(uri) && kind != WEBKIT_NAVIGATION_TYPE_RELOAD &&
             kind != WEBKIT_NAVIGATION_TYPE_BACK_FORWARD)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // A navigation action cannot tell the window's own document from a frame's, its response
    // can; frames may still load (the bridge is not theirs).
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE && session->page_shown &&
        webkit_response_policy_decision_is_main_frame_main_resource(
            WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// What the menu keeps of WebKit's own: working with text. Back, Forward, Stop and Reload would
// replace the page while its calls run, opening and downloading lead out of it, and the page has
// no inspector.
bool kept_in_menu(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
            return true;
        default:
            return false;
    }
}

// Keeps the menu's text items, with a separator only between two of them; shows no menu when
// none is left.
gboolean trim_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                           gpointer) {
    std::vector<WebKitContextMenuItem*> items;
    for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
        items.push_back(WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(item->data)));
    }
    webkit_context_menu_remove_all(menu);
    bool separate = false;
    for (WebKitContextMenuItem* item : items) {
        if (webkit_context_menu_item_is_separator(item)) {
            separate = webkit_context_menu_get_n_items(menu) > 0;
        } else if (kept_in_menu(webkit_context_menu_item_get_stock_action(item))) {
            if (separate) {
                webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
                separate = false;
            }
            webkit_context_menu_append(menu, item);
        }
    }
    for (WebKitContextMenuItem* item : items) {
        g_object_unref(item);
    }
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Session*>(data)->view;
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* automation, gpointer data) {
    auto* session = static_cast<Session*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, session->config.product_name.c_str());
    webkit_automation_session_set_application_info(automation, info);
    webkit_application_info_unref(info);
    g_signal_connect(automation, "create-web-view", G_CALLBACK(automation_view), session);
}

// Gives each document that starts from now on the bridge's script, or none.
void inject_bridge(WebKitUserContentManager* content, const Bridge* bridge, bool restarted) {
    webkit_user_content_manager_remove_all_scripts(content);
    if (bridge == nullptr) {
        return;
    }
    WebKitUserScript* script = webkit_user_script_new(
        bridge->injected_script(restarted).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

void load_page(Session& session) {
    session.loading = std::string(k_page_origin) + session.config.window.page;
    webkit_web_view_load_uri(session.view, session.loading.c_str());
}

// The process that ran the page has ended (it crashed, or the system ended it): the view would
// keep the page's last picture, with buttons that do nothing. The page is started afresh, as a
// new document, once; if that one soon ends too, the window says so rather than loop.
void web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    auto* session = static_cast<Session*>(data);
    if (session->view == nullptr) {
        return;
    }
    // The ended page's calls still running must answer no document that follows it.
    session->bridge->page_started();
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    switch (session->restarts.page_ended(std::chrono::steady_clock::now())) {
        case AfterPageEnded::start_afresh:
            inject_bridge(content, session->bridge.get(), true);
            session->page_shown = false;
            load_page(*session);
            break;
        case AfterPageEnded::show_error: {
            // The error has no use for the bridge.
            inject_bridge(content, nullptr, false);
            session->page_shown = false;
            session->loading = "about:blank";
            const std::string page = stopped_page(session->config.product_name);
            webkit_web_view_load_html(view, page.c_str(), nullptr);
            break;
        }
        case AfterPageEnded::nothing:
            // The error page's own last picture still says what there is to say.
            break;
    }
}

void filter_saved(GObject* store, GAsyncResult* result, gpointer data) {
    auto* session = static_cast<Session*>(data);
    GError* error = nullptr;
    WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
        WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    if (filter == nullptr) {
        session->error = std::string("compiling the content rules: ") +
                         (error != nullptr ? error->message : "unknown error");
        if (error != nullptr) {
            g_error_free(error);
        }
        gtk_main_quit();
        return;
    }
    if (session->view != nullptr) {
        webkit_user_content_manager_add_filter(
            webkit_web_view_get_user_content_manager(session->view), filter);
        load_page(*session);
    }
    webkit_user_content_filter_unref(filter);
}

GdkPixbuf* decode_icon(std::span<const std::uint8_t> png) {
    if (png.empty()) {
        return nullptr;
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf != nullptr) {
            g_object_ref(pixbuf);
        }
    }
    g_object_unref(loader);
    return pixbuf;
}

// The page or the automation driver closed the view: the window goes with it.
void view_closed(WebKitWebView*, gpointer data) {
    auto* session = static_cast<Session*>(data);
    if (session->window != nullptr) {
        gtk_widget_destroy(session->window);
    }
}

void window_destroyed(GtkWidget*, gpointer data) {
    auto* session = static_cast<Session*>(data);
    session->view = nullptr;
    session->window = nullptr;
    gtk_main_quit();
}

// The running program's path, read at start-up: once an update has swapped the application
// folder, the running image's own link names the removed old copy.
std::filesystem::path running_program() {
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        throw Error("finding the running program: " + error.message());
    }
    return program;
}

// How long a relaunched program may take to open its window on a busy machine before it counts
// as failed.
constexpr std::chrono::seconds k_relaunch_limit{60};

gboolean quit_loop(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

gboolean window_mapped(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<StartNotice*>(data)->send();
    return FALSE;
}

class WebviewShell : public WindowShell {
  public:
    explicit WebviewShell(std::unique_ptr<Updater> updater)
        : m_updater(std::move(updater)),
          m_program(running_program()),
          m_start_notice(StartNotice::take()) {}

    Spawn spawner() override {
        return [this](std::function<void()> task) { m_pool.spawn(std::move(task)); };
    }

    void run(const ShellConfig& config, InvokeHandler handler) override {
        if (!gtk_init_check(nullptr, nullptr)) {
            throw Error("cannot open the display");
        }
        auto session = std::make_shared<Session>();
        session->self = session;
        session->config = config;
        for (const EmbeddedAsset& asset : config.assets) {
            session->assets[std::string(asset.path)] = {std::string(asset.mime_type),
                                                        brotli_decompress(asset.brotli)};
        }
        session->bridge = std::make_unique<Bridge>(
            config, std::move(handler), spawner(), post_to_window, std::move(m_updater),
            [program = m_program] { start_and_await(program, k_relaunch_limit); }, random_token());
        // The page may ask from a worker thread; the loop is left on its own thread.
        session->bridge->on_quit([] { g_idle_add(quit_loop, nullptr); });

        const bool automation = automation_allowed();
        WebKitWebContext* context = webkit_web_context_new();
        webkit_web_context_register_uri_scheme(context, k_scheme, serve_asset, session.get(),
                                               nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(
            webkit_web_context_get_security_manager(context), k_scheme);
        webkit_web_context_set_automation_allowed(context, automation);
        if (automation) {
            g_signal_connect(context, "automation-started", G_CALLBACK(automation_started),
                             session.get());
        }

        // The page is loaded once its content rules are in place; compiling them first lets that
        // overlap with building the view and the window.
        WebKitUserContentFilterStore* filters = nullptr;
        gchar* filter_dir = g_dir_make_tmp("corvale-rules-XXXXXX", nullptr);
        if (filter_dir == nullptr) {
            session->error = "creating a folder for the content rules";
        } else {
            filters = webkit_user_content_filter_store_new(filter_dir);
            GBytes* rules = g_bytes_new_static(k_content_rules, std::strlen(k_content_rules));
            webkit_user_content_filter_store_save(filters, "remote", rules, nullptr, filter_saved,
                                                  session.get());
            g_bytes_unref(rules);
        }

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        g_signal_connect(content, "script-message-received::corvale", G_CALLBACK(message_received),
                         session.get());
        webkit_user_content_manager_register_script_message_handler(content, k_handler_name);
        inject_bridge(content, session->bridge.get(), false);

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        // One small page gains nothing from GPU compositing, while setting it up (a GL context,
        // and on machines without a GPU a software GL that compiles its shaders) delays the first
        // paint and costs the web process memory.
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                  "user-content-manager", content, "settings",
                                                  settings, "is-controlled-by-automation",
                                                  automation ? TRUE : FALSE, nullptr));
        g_object_unref(settings);
        g_object_unref(content);
        session->view = view;
        g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), session.get());
        g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), session.get());
        g_signal_connect(view, "context-menu", G_CALLBACK(trim_context_menu), nullptr);
        g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), nullptr);
        g_signal_connect(view, "close", G_CALLBACK(view_closed), session.get());
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_ended),
                         session.get());

        const WindowSettings& settings_of_window = config.window;
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        session->window = window;
        GtkWindow* gtk_window = GTK_WINDOW(window);
        gtk_window_set_title(gtk_window, settings_of_window.title.c_str());
        gtk_window_set_role(gtk_window, settings_of_window.label.c_str());
        gtk_window_set_default_size(gtk_window, settings_of_window.width,
                                    settings_of_window.height);
        GdkGeometry limits{};
        limits.min_width = settings_of_window.min_width;
        limits.min_height = settings_of_window.min_height;
        gtk_window_set_geometry_hints(gtk_window, nullptr, &limits, GDK_HINT_MIN_SIZE);
        gtk_window_set_resizable(gtk_window, settings_of_window.resizable);
        gtk_window_set_decorated(gtk_window, settings_of_window.decorations);
        gtk_window_set_deletable(gtk_window, settings_of_window.closable);
        gtk_window_set_focus_on_map(gtk_window, settings_of_window.focused);
        if (GdkPixbuf* icon = decode_icon(settings_of_window.icon_png)) {
            gtk_window_set_icon(gtk_window, icon);
            g_object_unref(icon);
        }
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "destroy", G_CALLBACK(window_destroyed), session.get());
        // A program that relaunched this one waits for its window before it closes its own.
        g_signal_connect(window, "map-event", G_CALLBACK(window_mapped), &m_start_notice);

        if (session->error.empty()) {
            if (settings_of_window.visible) {
                gtk_widget_show_all(window);
            }
            gtk_main();
        }

        session->view = nullptr;
        if (session->window != nullptr) {
            gtk_widget_destroy(session->window);
        }
        if (filters != nullptr) {
            g_object_unref(filters);
        }
        if (filter_dir != nullptr) {
            std::error_code ignored;
            std::filesystem::remove_all(filter_dir, ignored);
            g_free(filter_dir);
        }
        g_object_unref(context);
        if (!session->error.empty()) {
            throw Error(session->error);
        }
    }

  private:
    std::unique_ptr<Updater> m_updater;
    std::filesystem::path m_program;
    StartNotice m_start_notice;
    TaskPool m_pool;
};

}  // namespace

std::unique_ptr<WindowShell> make_webview_shell(std::unique_ptr<Updater> updater) {
    return std::make_unique<WebviewShell>(std::move(updater));
}

}  // namespace corvale::shell
