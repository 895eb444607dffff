#pragma once

// A WebDriver session on the real desktop program in an X server, through WebKit's own WebDriver.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/url_codec.h"
#include "base/error.h"
#include "json/json.h"
#include "net/base64url.h"
#include "net/http_client.h"
#include "support/subprocess.h"

namespace corvale::testing {

constexpr const char* k_element_key = "element-6066-11e4-a52e-4f735466cecf";

// A loopback port that was free a moment ago.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Polls the condition every 100 ms until it holds or the time is up; returns whether it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

// The query value of one parameter of a URL, decoded; empty when absent.
inline std::string query_value(const std::string& url, const std::string& name) {
    const std::size_t query = url.find('?');
    std::istringstream parameters(query == std::string::npos ? "" : url.substr(query + 1));
    std::string parameter;
    while (std::getline(parameters, parameter, '&')) {
        if (parameter.starts_with(name + "=")) {
            return auth::urldecode(parameter.substr(name.size() + 1));
        }
    }
    return "";
}

// Where a screenshot named `name` is kept: {name}.png in the folder named by
// CORVALE_SCREENSHOTS, or nowhere when that is not set.
inline std::optional<std::filesystem::path> screenshot_file(const std::string& name) {
    const char* folder = std::getenv("CORVALE_SCREENSHOTS");
    if (folder == nullptr) {
        return std::nullopt;
    }
    return std::filesystem::path(folder) / (name + ".png");
}

// A WebDriver session on WebKitWebDriver, which starts the desktop program as its browser.
class WindowSession {
  public:
    // Starts the program at `binary` (the built corvale-desktop unless given) in the environment.
    explicit WindowSession(const ProcessOptions& program_env,
                           const std::string& binary = CORVALE_DESKTOP_BINARY)
        : m_port(free_port()), m_base("http://127.0.0.1:" + std::to_string(m_port)) {
        ProcessOptions driver = program_env;
        driver.args = {"--port=" + std::to_string(m_port)};
        m_driver.emplace("/usr/bin/WebKitWebDriver", driver);
        if (!eventually([&] { return m_http.get(m_base + "/status").has_value(); },
                        std::chrono::seconds(10))) {
            throw Error("WebKitWebDriver did not start");
        }
        const json::Value capabilities{
            {"capabilities",
             {{"alwaysMatch",
               {{"webkitgtk:browserOptions",
                 {{"binary", binary}, {"args", json::Value::array()}}}}}}}};
        m_session = send("POST", "/session", capabilities)["sessionId"].get<std::string>();
    }

    // Chooses the constructor that starts the program itself.
    struct Attached {};

    // Starts the program at `binary` itself, with WebKit's remote inspector on a loopback port, and
    // a WebKitWebDriver that attaches to it there. The program then outlives a session: when its
    // page's process ends, which ends the session, `reattach` begins another on it.
    WindowSession(Attached, const ProcessOptions& program_env,
                  const std::string& binary = CORVALE_DESKTOP_BINARY)
        : m_port(free_port()), m_base("http://127.0.0.1:" + std::to_string(m_port)) {
        const std::string inspector = "127.0.0.1:" + std::to_string(free_port());
        ProcessOptions program = program_env;
        program.env["WEBKIT_INSPECTOR_SERVER"] = inspector;
        m_program.emplace(binary, program);
        ProcessOptions driver = program_env;
        driver.args = {"--port=" + std::to_string(m_port), "--target=" + inspector};
        m_driver.emplace("/usr/bin/WebKitWebDriver", driver);
        if (!eventually([&] { return m_http.get(m_base + "/status").has_value(); },
                        std::chrono::seconds(10))) {
            throw Error("WebKitWebDriver did not start");
        }
        reattach();
    }

    ~WindowSession() {
        if (!m_session.empty()) {
            try {
                send("DELETE", "", std::nullopt);
            } catch (const std::exception&) {
                // Closing the window ends the program, which may answer no more.
            }
        }
        m_driver.reset();
        m_program.reset();
    }

    // Keeps the session on the program the driver attached to, or begins a new one there once
    // the driver has ended it: it ends the session at a script after the page's process ended.
    // Throws Error when there is none within a minute.
    void reattach() {
        const json::Value capabilities{{"capabilities", {{"alwaysMatch", json::Value::object()}}}};
        std::string failure;
        const bool attached = eventually(
            [&] {
                try {
                    if (!m_session.empty()) {
                        script("return null;");
                        return true;
                    }
                } catch (const Error& e) {
                    failure = e.what();
                    // A script may fail before the driver has seen that the page is gone.
                    if (failure.find("\"invalid session id\"") == std::string::npos) {
                        return false;
                    }
                    m_session.clear();
                }
                try {
                    m_session =
                        send("POST", "/session", capabilities)["sessionId"].get<std::string>();
                    return true;
                } catch (const Error& e) {
                    failure = e.what();
                    return false;
                }
            },
            std::chrono::seconds(60));
        if (!attached) {
            throw Error("no session on the program: " + failure);
        }
    }
    // The process id of the program, when it was started attached.
    pid_t program_pid() const { return m_program ? m_program->pid() : -1; }

    // Runs the script's body in the page and returns its value.
    json::Value script(const std::string& body) {
        return send("POST", "/execute/sync",
                    json::Value{{"script", body}, {"args", json::Value::array()}});
    }
    // Runs an asynchronous script: its body calls `done(value)` when finished.
    json::Value async_script(const std::string& body) {
        return send("POST", "/execute/async",
                    json::Value{{"script", "const done = arguments[arguments.length - 1];" + body},
                                {"args", json::Value::array()}});
    }
    std::string text(const std::string& selector) {
        return script("const e = document.querySelector(" +
                      json::write_compact(json::Value(selector)) +
                      "); return e ? e.textContent : null;")
            .dump();
    }
    void click(const std::string& selector) {
        const json::Value element =
            send("POST", "/element", json::Value{{"using", "css selector"}, {"value", selector}});
        send("POST", "/element/" + element[k_element_key].get<std::string>() + "/click",
             json::Value::object());
    }
    json::Value rect() { return send("GET", "/window/rect", std::nullopt); }
    json::Value set_rect(int width, int height) {
        return send("POST", "/window/rect", json::Value{{"width", width}, {"height", height}});
    }
    std::string url() { return send("GET", "/url", std::nullopt).get<std::string>(); }
    // The page as the window shows it, as PNG bytes.
    std::string screenshot() {
        const std::optional<std::string> png =
            net::decode_base64_padded(send("GET", "/screenshot", std::nullopt).get<std::string>());
        if (!png) {
            throw Error("WebDriver screenshot: not base64");
        }
        return *png;
    }
    // The process id of WebKitWebDriver, whose child the program is.
    pid_t driver_pid() const { return m_driver->pid(); }
    // The text of every account row.
    std::vector<std::string> rows() {
        return script(
                   R"(return [...document.querySelectorAll("#accounts .account")].map((e) => e.textContent);)")
            .get<std::vector<std::string>>();
    }

    // The sign-in address the page shows, once it shows one; empty when it shows none in time.
    std::string sign_in_address() {
        std::string address;
        eventually([&] {
            const json::Value shown = script(
                R"(const e = document.querySelector("#sign-in .address"); return e ? e.textContent : null;)");
            address = shown.is_string() ? shown.get<std::string>() : "";
            return !address.empty();
        });
        return address;
    }

  private:
    json::Value send(const std::string& method, const std::string& path,
                     const std::optional<json::Value>& body) {
        net::HttpRequest request;
        request.method = method;
        request.url = m_base + "/session" + (m_session.empty() ? "" : "/" + m_session + path);
        if (m_session.empty()) {
            request.url = m_base + path;
        }
        if (body) {
            request.headers = {{"Content-Type", "application/json"}};
            request.body = json::write_compact(*body);
        }
        const net::HttpResult reply = m_http.send(request);
        if (!reply) {
            throw Error("WebDriver " + path + ": " + reply.error().message);
        }
        const std::optional<json::Value> parsed = json::parse(reply->body);
        if (reply->status != 200 || !parsed || !parsed->contains("value")) {
            throw Error("WebDriver " + path + ": " + std::to_string(reply->status) + " " +
                        reply->body);
        }
        return (*parsed)["value"];
    }

    int m_port;
    std::string m_base;
    net::HttpClient m_http;
    std::optional<ChildProcess> m_driver;
    std::optional<ChildProcess> m_program;  // when started attached
    std::string m_session;
};

}  // namespace corvale::testing
