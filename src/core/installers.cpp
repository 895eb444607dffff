#include "core/installers.h"

#include <fcntl.h>
#include <sys/random.h>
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
#include "platform/unique_fd.h"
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

// Follows a chain of symbolic links to the path it ends at, which need not exist: a
// configuration kept in a dotfiles folder is written there, and the link stays a link.
std::filesystem::path resolve_links(std::filesystem::path path) {
    // As many links as the system itself follows before it gives up with ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
            return path;
        }
        const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
        if (ec) {
            throw os_error(ec.value());
        }
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    throw os_error(ELOOP);
}

// What is found at the configuration's path before it is rewritten.
struct Existing {
    // The bytes, or the errno value of the failure to read them.
    std::expected<std::string, int> text;
    mode_t mode = 0644;
};

Error not_regular(const std::filesystem::path& path) {
    return Error(path.string() + " is not a regular file; it was left as it is");
}

// Returns the file's bytes, or the errno value of the failure.
std::expected<std::string, int> read_all(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(errno);
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Returns none when nothing is at the path; throws not_regular for anything but a regular file
// (a FIFO would block the read, a device would never end it).
std::optional<Existing> read_existing(const std::filesystem::path& path) {
    // Opening without blocking: a FIFO's open would otherwise wait for a writer.
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (fd.get() < 0) {
        const int code = errno;
        if (code == ENOENT) {
            return std::nullopt;
        }
        // A socket cannot be opened at all; it is refused like any other odd file.
        if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            throw not_regular(path);
        }
        return Existing{std::unexpected(code)};
    }
    if (::fstat(fd.get(), &status) != 0) {
        return Existing{std::unexpected(errno)};
    }
    if (!S_ISREG(status.st_mode)) {
        throw not_regular(path);
    }
    return Existing{read_all(fd.get()), static_cast<mode_t>(status.st_mode & 07777)};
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

// Opens a file of a new name beside the path ("{name}.XXXXXX") for writing, created with the mode
// given to open, so the umask and a default ACL of the folder apply as to any new file; sets the
// name. Returns the descriptor, or -1 with errno set.
int create_beside(const std::filesystem::path& path, mode_t mode, std::string& name) {
    static constexpr char k_letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::string stem = (path.parent_path() / (path.filename().string() + ".")).string();
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        name = stem;
        for (const unsigned char r : random) {
            name += k_letters[r % (sizeof k_letters - 1)];
        }
        const int fd =
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || (errno != EEXIST && errno != EINTR)) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// Writes a new file beside the path and renames it over the path, so a reader never sees half a
// file and whatever was at the path (a link to some other file included) is replaced, never
// written through. A file that takes the place of another gets its mode; a file new at the path
// gets the usual mode of a new file, 0666 less the umask. Returns 0 or the errno value of the
// failure.
int replace_file(const std::filesystem::path& path, std::string_view text,
                 std::optional<mode_t> mode) {
    std::string temp;
    // Created private when it is to get another file's mode: the copy of a private file stays
    // private, and its mode is set before any byte is written.
    const int fd = create_beside(path, mode ? 0600 : 0666, temp);
    if (fd < 0) {
        return errno;
    }
    int code = mode && ::fchmod(fd, *mode) != 0 ? errno : write_all(fd, text);
    if (code == 0 && ::fsync(fd) != 0) {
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
    }
    return code;
}

// Throws the errno value's error beneath a context that names the path.
[[noreturn]] void fail_at(int code, const std::string& context) {
    try {
        throw os_error(code);
    } catch (const Error&) {
        std::throw_with_nested(Error(context));
    }
}

}  // namespace

std::string link_command(const std::filesystem::path& program) {
    return "mkdir -p " + k_cli_link_path.parent_path().native() + " && ln -sfn -- " +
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
        fail_at(ec.value(), "cannot create the folder " + path.parent_path().string());
    }

    // The backup sits beside the path the client reads; the configuration itself is written
    // where a link there leads.
    std::filesystem::path target;
    try {
        target = resolve_links(path);
    } catch (const Error&) {
        std::throw_with_nested(Error("cannot follow the link at " + path.string()));
    }
    json::Value config = json::Value::object();
    std::optional<mode_t> mode;
    if (std::optional<Existing> existing = read_existing(target)) {
        mode = existing->mode;
        std::filesystem::path backup = path;
        backup.replace_extension("json.bak");
        // The copy comes first: what cannot be read cannot be copied either.
        const int copy_error =
            existing->text ? replace_file(backup, *existing->text, *mode) : existing->text.error();
        std::optional<json::Value> parsed =
            existing->text ? json::parse(*existing->text) : std::nullopt;
        if (parsed && parsed->is_object()) {
            config = std::move(*parsed);
        } else if (copy_error != 0) {
            // Replacing the file would lose what it holds, with no copy left anywhere.
            fail_at(copy_error, "cannot back up " + path.string() +
                                    ", which is not a JSON object; it was left as it is");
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
    if (const int code = replace_file(target, json::write_pretty(config) + "\n", mode); code != 0) {
        fail_at(code, "cannot write " + target.string());
    }
    return path;
}

}  // namespace corvale::core
