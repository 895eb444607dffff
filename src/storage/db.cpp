#include "storage/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace corvale::storage {
namespace {

constexpr const char* k_settings = "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;";
constexpr auto k_busy_timeout = std::chrono::milliseconds(5000);
constexpr auto k_busy_pause = std::chrono::milliseconds(5);

constexpr const char* k_schema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    alias TEXT NOT NULL,
    email TEXT NOT NULL,
    display_name TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    perm_read INTEGER NOT NULL DEFAULT 1,
    perm_modify INTEGER NOT NULL DEFAULT 0,
    perm_send INTEGER NOT NULL DEFAULT 0,
    perm_attachments INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'connected',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS local_ids (
    seq INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    provider TEXT NOT NULL,
    account_id TEXT NOT NULL,
    provider_id TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(kind, account_id, provider_id)
);
CREATE TABLE IF NOT EXISTS audit_log (
    id INTEGER PRIMARY KEY,
    at TEXT NOT NULL DEFAULT (datetime('now')),
    account_alias TEXT,
    provider TEXT,
    action TEXT NOT NULL,
    success INTEGER NOT NULL,
    error_category TEXT
);
CREATE TABLE IF NOT EXISTS confirmations (
    id INTEGER PRIMARY KEY,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    account_id TEXT,
    action TEXT NOT NULL,
    detail TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    resolved_at TEXT
);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

bool is_uri_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

// URI file names are on, so a plain path such as "file:x", ":memory:" or one holding
// "?mode=ro" would not name the file it spells. Spelling every path as an absolute
// file: URI with each other byte percent-encoded makes SQLite open exactly that file.
std::string to_sqlite_uri(const std::filesystem::path& path) {
    const std::string& native = path.native();
    if (native.find('\0') != std::string::npos) {
        throw Error("path contains a NUL byte");
    }
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) {
        throw Error(ec.message());
    }
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char ch : absolute.native()) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_uri_unreserved(c)) {
            uri += ch;
        } else {
            uri += '%';
            uri += k_hex[c >> 4];
            uri += k_hex[c & 0x0F];
        }
    }
    return uri;
}

// What every SQLite database file begins with.
constexpr std::string_view k_sqlite_header{"SQLite format 3\0", 16};

// Opens a file without blocking on a FIFO and without becoming its terminal; holds -1 when that
// fails.
platform::UniqueFd open_file(const std::string& path, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
        if (fd >= 0 || errno != EINTR) {
            return platform::UniqueFd(fd);
        }
    }
}

// A regular file of ours that others may read or write.
bool open_to_others(const struct stat& info) {
    return S_ISREG(info.st_mode) && (info.st_mode & 077) != 0 && info.st_uid == ::geteuid();
}

bool has_sqlite_header(int fd) {
    char header[k_sqlite_header.size()];
    ssize_t n = 0;
    do {
        n = ::pread(fd, header, sizeof header, 0);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof header) &&
           std::string_view(header, sizeof header) == k_sqlite_header;
}

// The store holds every address, alias and the audit log. SQLite would create its file 0644 less
// the umask, and gives the -wal and -shm files the mode of the main file; creating the main file
// 0600 first keeps all of them the owner's alone. A link at the path is left for SQLite
// to follow (a store kept elsewhere), so nothing is created through it here.
void create_store_file(const std::filesystem::path& path) {
    (void)open_file(path.native(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

// Closing any ordinary descriptor of a file drops every lock this process holds on it, SQLite's
// included; a descriptor opened with O_PATH reads no byte but drops no lock either. Narrows the
// file it leads to (a file of ours open to others, with no other name when single is set), by
// its /proc name, which is that very file whatever happens at its path meanwhile.
void narrow_through_path_descriptor(const std::string& path, int flags, bool single) {
    const platform::UniqueFd fd = open_file(path, O_PATH | flags);
    struct stat info {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &info) == 0 && open_to_others(info) &&
        (!single || info.st_nlink == 1)) {
        ::chmod(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), info.st_mode & 07700);
    }
}

// SQLite keeps the -wal and -shm files beside the file the links at the path lead to. They are
// narrowed there only when they are plain files of their own (no link, no second name).
void narrow_side_files(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (ec) {
        return;
    }
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        narrow_through_path_descriptor(real.native() + suffix, O_NOFOLLOW, true);
    }
}

// What a file that is not a plain file is, in words.
std::string kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    return "not a plain file";
}

// SQLite writes the store's pages into whatever file it finds at the -wal and -shm places beside
// the store, so a user's file with another name there would be overwritten; a link there is
// followed for a new store, and fails an existing one without a word of which file is at fault.
// Anything there but a plain file fares worse: SQLite takes a named pipe at -wal for an empty log
// and deletes it, and fails on the others with a bare I/O error; a named pipe at -journal keeps
// the opening waiting for ever for a writer. None of these is the store's own: the store is not
// opened while one is there, and nothing is changed. (A plain -journal is at most removed, never
// written into.) After a crash the -wal may hold saved rows the store file lacks, so the advice
// keeps its bytes where the store will look for them. Nothing here opens the files, so a pipe
// cannot block the check; SQLite opens them a moment later, by name, so only what is put there in
// that moment (in a folder that is normally the user's alone) escapes it. Throws Error naming the
// file.
void refuse_side_files_of_others(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
    if (ec) {
        return;  // SQLite reports a path it cannot reach
    }
    for (const std::string_view suffix : {"-wal", "-shm", "-journal"}) {
        const std::string side = real.native() + std::string(suffix);
        // SQLite only reads a -journal, or removes the name: a link there matters only for
        // what it leads to.
        const bool journal = suffix == "-journal";
        struct stat info {};
        if ((journal ? ::stat(side.c_str(), &info) : ::lstat(side.c_str(), &info)) != 0) {
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            // There is no file to copy for a link that leads nowhere, nor anything of the store.
            struct stat target {};
            if (::stat(side.c_str(), &target) != 0 &&
                (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) {
                throw Error(side +
                            " is a symbolic link that leads nowhere; it holds nothing of the "
                            "store, so remove it first");
            }
            throw Error(side +
                        " is a symbolic link; the store would write through it, so first put a "
                        "copy of the file it leads to in its place: copy that file beside it and "
                        "rename the copy over the link, which keeps what it holds and leaves that "
                        "file as it is");
        }
        if (!S_ISREG(info.st_mode)) {
            throw Error(side + " is " + kind_of(info.st_mode) +
                        "; the store needs a plain file of its own there, so move it away first");
        }
        if (!journal && info.st_nlink > 1) {
            throw Error(side + " has " + std::to_string(info.st_nlink) +
                        " names (hard links); the store would overwrite it, so first close every "
                        "Corvale program, then make it a file of its own: copy it beside it and "
                        "rename the copy over it, which keeps what it holds and leaves its other "
                        "names as they are");
        }
    }
}

// SQLite writes the store's pages into its file in place, so under every other name of that file
// too: a copy made with hard links (cp -al) shares it, and once either store is used the other
// holds its rows, or no longer matches its own -wal and reads as malformed. The store is not opened
// while its file has a second name, and nothing is changed. The path may be a link to a store kept
// elsewhere; the file it leads to is the one that counts, and the one named. This is checked before
// the -wal and -shm, which such a copy shares too, so that one refusal covers all three files; a
// program that still has the store open goes on writing them, hence closing every one comes first.
// Throws Error naming the file.
void refuse_store_file_with_other_names(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink <= 1) {
        return;  // a new store, or one SQLite reports
    }
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
    throw Error((ec ? path : real).native() + " has " + std::to_string(info.st_nlink) +
                " names (hard links); the store writes into it in place, under every one of its "
                "names, so first close every Corvale program, then make it and any -wal and -shm "
                "beside it files of their own: copy each beside it and rename the copy over it, "
                "which keeps what they hold and leaves the other names as they are");
}

// Narrows a store file that an older version or another umask left open to others, before this
// connection opens it, so the -wal and -shm files SQLite makes get the narrowed mode. Only a file
// that is a store is touched: the path may be a link to a store kept elsewhere, or to anything at
// all, and a file that does not begin as a database does is not ours to change. The check and the
// change go through one descriptor, so a file swapped in between is never the one changed; that
// ordinary descriptor is opened only for a file that needs narrowing, as closing it would drop
// the locks of any other connection of this process to the file. Best effort: what cannot be
// opened or changed is left for SQLite to report, and a file of another owner stays as it is.
void narrow_store_before_opening(const std::filesystem::path& path) {
    struct stat info {};
    {
        const platform::UniqueFd probe = open_file(path.native(), O_PATH);
        if (probe.get() < 0 || ::fstat(probe.get(), &info) != 0 || !open_to_others(info)) {
            return;
        }
    }
    bool narrowed = false;
    {
        const platform::UniqueFd fd = open_file(path.native(), O_RDONLY);
        if (fd.get() >= 0 && ::fstat(fd.get(), &info) == 0 && open_to_others(info) &&
            has_sqlite_header(fd.get())) {
            ::fchmod(fd.get(), info.st_mode & 07700);
            narrowed = true;
        }
    }
    if (narrowed) {
        narrow_side_files(path);
    }
}

sqlite::Connection open_connection(const std::string& uri) {
    sqlite3* raw = nullptr;
    const int code = sqlite3_open_v2(
        uri.c_str(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    sqlite::Connection connection(raw);
    if (code != SQLITE_OK) {
        sqlite::throw_error(connection.get(), code);
    }
    return connection;
}

// Two connections switching a new file to WAL at once can each hold the lock the
// other needs; SQLite then reports the file busy at once instead of waiting. Retrying
// for as long as the busy timeout lets both openers succeed.
void apply_settings(sqlite3* connection) {
    const auto deadline = std::chrono::steady_clock::now() + k_busy_timeout;
    for (;;) {
        const int code = sqlite3_exec(connection, k_settings, nullptr, nullptr, nullptr);
        if (code == SQLITE_OK) {
            return;
        }
        if ((code & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
            sqlite::throw_error(connection, code);
        }
        std::this_thread::sleep_for(k_busy_pause);
    }
}

}  // namespace

Db::Db(sqlite::Connection connection) : m_connection(std::move(connection)) {}

std::unique_ptr<Db> Db::open(const std::filesystem::path& path) {
    sqlite::Connection connection;
    try {
        const std::string uri = to_sqlite_uri(path);
        refuse_store_file_with_other_names(path);
        refuse_side_files_of_others(path);
        create_store_file(path);
        narrow_store_before_opening(path);
        connection = open_connection(uri);
    } catch (const Error&) {
        std::throw_with_nested(Error("opening database at " + path.string()));
    }
    std::unique_ptr<Db> db = from_conn(connection.release());
    // SQLite has now taken the file for a store (or made one of an empty file, or of one it
    // created where a link led), and made its -wal and -shm files; it holds its locks on them, so
    // only descriptors that keep those locks are used from here.
    narrow_through_path_descriptor(path.native(), 0, false);
    narrow_side_files(path);
    return db;
}

std::unique_ptr<Db> Db::from_conn(sqlite3* connection) {
    sqlite::Connection owned(connection);
    if (!owned) {
        throw Error("no database connection");
    }
    std::unique_ptr<Db> db(new Db(std::move(owned)));
    std::lock_guard lock(db->m_mutex);
    try {
        apply_settings(db->m_connection.get());
    } catch (const Error&) {
        std::throw_with_nested(Error("configuring sqlite pragmas"));
    }
    try {
        sqlite::exec(db->m_connection.get(), k_schema);
    } catch (const Error&) {
        std::throw_with_nested(Error("running schema migration"));
    }
    return db;
}

}  // namespace corvale::storage
