#include "core/installers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <optional>
#include <system_error>

#include "base/error.h"
#include "core/cli_link.h"
#include "json/json.h"
#include "platform/home_dir.h"
#include "providers/text.h"

namespace corvale::core {
namespace {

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

// Returns the file's bytes, or the errno value of the failure.
std::expected<std::string, int> read_bytes(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            return std::unexpected(code);
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Writes all bytes; returns 0 or the errno value of the failure.
int write_all(int fd, std::string_view text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

// Replaces the copy with the bytes; returns 0 or the errno value of the failure.
int write_copy(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return errno;
    }
    int code = write_all(fd, text);
    if (::close(fd) != 0 && code == 0) {
        code = errno;
    }
    return code;
}

// Writes beside the target and renames over it, so a reader never sees half a file.
void replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    std::string temp = (path.parent_path() / (path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        throw os_error(errno);
    }
    int code = write_all(fd, text);
    if (code == 0 && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) {
        code = errno;
    }
    if (::close(fd) != 0 && code == 0) {
        code = errno;
    }
    if (code == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
        code = errno;
    }
    if (code != 0) {
        ::unlink(temp.c_str());
        throw os_error(code);
    }
}

}  // namespace

std::string link_command(const std::filesystem::path& program) {
    return "mkdir -p " + k_cli_link_path.parent_path().native() + " && ln -sf -- " +
           shell_quote(program.native()) + " " + shell_quote(k_cli_link_path.native());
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
    const std::optional<std::string> home = platform::home_dir();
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
        // The copy comes first: what cannot be read cannot be copied either.
        const std::expected<std::string, int> text = read_bytes(path);
        const int copy_error = text ? write_copy(backup, *text, mode) : text.error();
        std::optional<json::Value> parsed = text ? json::parse(*text) : std::nullopt;
        if (parsed && parsed->is_object()) {
            config = std::move(*parsed);
        } else if (copy_error != 0) {
            // Replacing the file would lose what it holds, with no copy left anywhere.
            try {
                throw os_error(copy_error);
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
