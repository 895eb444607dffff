#include "core/installers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "core/paths.h"
#include "json/json.h"
#include "providers/text.h"
#include "types/error.h"

namespace corvale::core {
namespace {

constexpr std::string_view k_link_path = "/usr/local/bin/corvale";

// One shell word that the shell takes literally: a single quote inside is closed, escaped and
// reopened.
std::string shell_quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::filesystem::path client_config_path(const std::string& home) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base = xdg != nullptr && std::filesystem::path(xdg).is_absolute()
                                     ? std::filesystem::path(xdg)
                                     : std::filesystem::path(home) / ".config";
    return base / "Claude" / "claude_desktop_config.json";
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return text;
}

// Writes beside the target and renames over it, so a reader never sees half a file.
void replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    std::string temp = (path.parent_path() / (path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        throw os_error(errno);
    }
    auto fail = [&](int code) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw os_error(code);
    };
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
        fail(errno);
    }
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        throw os_error(code);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        throw os_error(code);
    }
}

}  // namespace

std::string link_command(const std::filesystem::path& program) {
    return "mkdir -p /usr/local/bin && ln -sf -- " + shell_quote(program.native()) + " " +
           shell_quote(k_link_path);
}

void install_cli(const std::filesystem::path& program) {
    install_cli(program, platform::system_process_runner());
}

void install_cli(const std::filesystem::path& program, const platform::ProcessRunner& runner) {
    struct stat status {};
    if (::stat(program.c_str(), &status) != 0) {
        throw Error("binary not found at " + program.string());
    }
    const std::optional<int> exit_status =
        runner.run("pkexec", {"/bin/sh", "-c", link_command(program)});
    if (exit_status != 0) {
        throw Error("command-line tool install was cancelled");
    }
}

std::filesystem::path install_mcp_client(std::string_view client,
                                         const std::filesystem::path& program) {
    if (client != "claude" && client != "claude-desktop") {
        throw Error("unsupported client '" + std::string(client) + "' (try: claude)");
    }
    const std::optional<std::string> home = home_dir();
    if (!home) {
        throw Error("HOME is not set");
    }
    const std::filesystem::path path = client_config_path(*home);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        throw os_error(ec.value());
    }

    json::Value config = json::Value::object();
    mode_t mode = 0644;
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        mode = status.st_mode & 07777;
        std::filesystem::path backup = path;
        backup.replace_extension("json.bak");
        std::error_code copy_error;
        std::filesystem::copy_file(path, backup, std::filesystem::copy_options::overwrite_existing,
                                   copy_error);
        const std::optional<std::string> text = read_text(path);
        std::optional<json::Value> parsed = text ? json::parse(*text) : std::nullopt;
        if (parsed && parsed->is_object()) {
            config = std::move(*parsed);
        } else if (copy_error) {
            // Replacing the file would lose what it holds, with no copy left anywhere.
            try {
                throw os_error(copy_error.value());
            } catch (const Error&) {
                std::throw_with_nested(Error("cannot back up " + path.string() +
                                             ", which is not a JSON object; it was left as it is"));
            }
        }
    }

    if (!config.contains("mcpServers")) {
        config["mcpServers"] = json::Value::object();
    }
    json::Value& servers = config["mcpServers"];
    if (!servers.is_object()) {
        throw Error("mcpServers in config is not an object");
    }
    servers["corvale"] = json::Value{{"command", providers::to_valid_utf8(program.native())},
                                     {"args", json::Value::array({"mcp"})}};
    replace_file(path, json::write_pretty(config) + "\n", mode);
    return path;
}

}  // namespace corvale::core
