#include "update/install.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/error.h"
#include "platform/unique_fd.h"
#include "update/unpack.h"
#include "update/work_folder.h"

namespace corvale::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_required_files[] = {"corvale-desktop", "corvale", k_app_folder_marker};

std::mutex g_install_mutex;

// A regular file itself, not a link to one: a marker that is a link would tell the staged
// folder and the installed one apart, and where a program is a link the running program's own
// path, and so the folder it updates, is the link's target.
bool is_plain_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(path, error));
}

[[noreturn]] void throw_os_error(const std::string& what, const std::error_code& error) {
    throw Error(what + ": " + error.message());
}

std::error_code last_os_error() {
    return {errno, std::generic_category()};
}

// Writes the file's or folder's data and entries to disk before anything depends on them.
void flush(const fs::path& path, bool folder) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0);
    const platform::UniqueFd fd(::open(path.c_str(), flags));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        throw_os_error("cannot flush " + path.string() + " to disk", last_os_error());
    }
}

// Whatever modes the package gave: programs (any execute bit, which unpacking kept for the
// owner) and folders 0755, other files 0644; links have none of their own. Then every file and
// folder goes to disk, so that the swap that follows never exposes a folder whose files a power
// loss could still empty.
void settle(const fs::path& staged) {
    for (const auto& item : fs::recursive_directory_iterator(staged)) {
        const fs::file_status status = item.symlink_status();
        if (fs::is_directory(status)) {
            fs::permissions(item.path(), fs::perms(0755));
            flush(item.path(), true);
        } else if (fs::is_regular_file(status)) {
            const bool program = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
            fs::permissions(item.path(), fs::perms(program ? 0755 : 0644));
            flush(item.path(), false);
        }
    }
    flush(staged, true);
}

bool exchange(const fs::path& staged, const fs::path& app_folder) {
    return ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, app_folder.c_str(), RENAME_EXCHANGE) ==
           0;
}

// The refusal, naming the application folder, when the folder read holds anything the record
// does not list: the marker came along when the application's files were copied among the user's
// own, as with `cp -a lib/corvale/. ~/bin/`, or the user put something there since, and a swap
// would throw it away.
std::optional<std::string> foreign_refusal(const fs::path& read, const fs::path& app_folder,
                                           const AppFolderRecord& record) {
    const std::vector<std::string> foreign = foreign_entries(read, record);
    if (foreign.empty()) {
        return std::nullopt;
    }
    return "will not replace " + app_folder.string() + ": it holds " + names_text(foreign) +
           ", which Corvale did not put there; moving " + (foreign.size() == 1 ? "it" : "them") +
           " out of the folder lets the update go on";
}

void refuse_foreign(const fs::path& read, const fs::path& app_folder,
                    const AppFolderRecord& record) {
    if (auto refusal = foreign_refusal(read, app_folder, record)) {
        throw Error(std::move(*refusal));
    }
}

// Refuses, naming them and where they are, while the work folder an earlier update left holds
// what no record names: a program working in the application folder wrote it into the old
// version as that was swapped out, and a fresh work folder would throw it away.
void refuse_left_over(const Leftover& left, const fs::path& app_folder, const fs::path& work) {
    if (!left.foreign.empty()) {
        throw Error("will not replace " + app_folder.string() + ": " + work.string() + " holds " +
                    names_text(left.foreign) + ", which Corvale did not put there; moving " +
                    (left.foreign.size() == 1 ? "it" : "them") +
                    " out of that folder lets the update go on");
    }
    if (left.error) {
        throw_os_error("cannot remove " + work.string(), left.error);
    }
    std::error_code error;
    if (fs::symlink_status(work, error).type() != fs::file_type::not_found) {
        throw_os_error("cannot remove " + work.string(),
                       std::make_error_code(std::errc::directory_not_empty));
    }
}

// An exclusive lock, shared by every process, on the updates of the application folders in this
// parent: one program must not remove the work folder of an update that another is running.
// Returns no descriptor while another holds it.
platform::UniqueFd lock_updates(const fs::path& app_folder) {
    const fs::path parent = app_folder.parent_path();
    platform::UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw_os_error("cannot open " + parent.string(), last_os_error());
    }
    int locked = 0;
    do {
        locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK) {
            return {};
        }
        throw_os_error("cannot lock " + parent.string(), last_os_error());
    }
    return fd;
}

}  // namespace

void remove_leftover_staging(const fs::path& app_folder) {
    std::error_code error;
    const fs::path app = fs::canonical(app_folder, error);
    if (error || !fs::is_regular_file(fs::symlink_status(app / k_app_folder_marker, error))) {
        return;
    }
    const std::unique_lock in_process(g_install_mutex, std::try_to_lock);
    if (!in_process.owns_lock()) {
        return;
    }
    try {
        const platform::UniqueFd across_processes = lock_updates(app);
        if (across_processes.get() >= 0) {
            // What stays (a file no record names, or one the user cannot delete) is named by the
            // next update, which refuses to start while it is there.
            (void)clear_work_folder(staging_folder(app), app.filename().string());
        }
    } catch (const Error&) {
        // A parent that cannot be opened or locked cannot be updated either; nothing to tidy.
    }
}

fs::path staging_folder(const fs::path& app_folder) {
    return app_folder.parent_path() / ("." + app_folder.filename().string() + ".update");
}

Staging::Staging(const fs::path& app_folder) {
    std::error_code error;
    m_app = fs::canonical(app_folder, error);
    if (error) {
        throw_os_error("cannot find the application folder " + app_folder.string(), error);
    }
    // The folder holding the running program may be ~/.local/bin or a build folder, full of files
    // that are not ours; a swap would throw them all away.
    if (!is_plain_file(m_app / k_app_folder_marker)) {
        throw Error("will not replace " + m_app.string() + ": it has no " +
                    std::string(k_app_folder_marker) +
                    " file, so Corvale's install did not make it and it may hold other files");
    }
    m_lock = std::unique_lock(g_install_mutex, std::try_to_lock);
    if (!m_lock.owns_lock()) {
        throw Error(std::string(k_update_under_way));
    }
    m_updates_lock = lock_updates(m_app);
    if (m_updates_lock.get() < 0) {
        throw Error(std::string(k_update_under_way));
    }
    // Read under the lock, so that no other update swaps the folder while it is looked at.
    m_record = read_app_folder_record(m_app / k_app_folder_marker);
    refuse_foreign(m_app, m_app, m_record);
    m_work = staging_folder(m_app);
    m_package = m_work / k_package_file;
    refuse_left_over(clear_work_folder(m_work, m_app.filename().string()), m_app, m_work);
    fs::create_directory(m_work, error);
    if (error) {
        throw_os_error("cannot create " + m_work.string(), error);
    }
}

Staging::~Staging() {
    // A tree that was the application folder, even for a moment, was cleaned by its record at
    // the swap; what stays of it, the next update names. One that never was is the update's
    // own.
    if (!m_swapped) {
        (void)remove_whole_tree(m_work / m_app.filename());
    }
    std::error_code error;
    fs::remove(m_package, error);
    fs::remove(m_work / k_marker_scratch, error);
    fs::remove(m_work, error);
}

void Staging::install(std::string_view version, const UnpackLimits& limits) {
    const fs::path staged = m_work / m_app.filename();
    try {
        fs::create_directory(staged);
        unpack_package(m_package, staged, limits);
        for (const std::string_view file : k_required_files) {
            if (fs::is_symlink(staged / file)) {
                throw Error("update package's " + std::string(file) +
                            " at its top is a link, not a file");
            }
            if (!is_plain_file(staged / file)) {
                throw Error("update package has no " + std::string(file) + " at its top");
            }
        }
        // What the package's marker records is the release build's; the record written here is
        // what this update put there, which the next update holds the folder to.
        m_staged_record = record_app_folder(staged, version, m_work / k_marker_scratch);
        // The package is no longer needed; dropping it before the flush saves writing it out.
        // While it is there the tree was never swapped in, so an update killed before this
        // point leaves a tree that the next one removes whole; after it, one with its record.
        fs::remove(m_package);
        settle(staged);
        fs::permissions(staged, fs::status(m_app).permissions());
        flush(staged, true);
    } catch (const fs::filesystem_error& e) {
        throw_os_error("cannot unpack the update into " + staged.string(), e.code());
    }
    // The download may have taken hours, all the while the folder was the user's to write to:
    // what came meanwhile must not go with the old version.
    refuse_foreign(m_app, m_app, m_record);
    if (!exchange(staged, m_app)) {
        throw_os_error("cannot swap in the new version", last_os_error());
    }
    m_swapped = true;
    // What came in the moment between that look and the swap is now among the old version's
    // files: swapped back, the folder is as it was.
    try {
        refuse_foreign(staged, m_app, m_record);
    } catch (const Error&) {
        if (!exchange(staged, m_app)) {
            throw_os_error("cannot put back " + m_app.string() + " after a file came into it; " +
                               "its old version is kept in " + staged.string(),
                           last_os_error());
        }
        // A program working in the folder may have written into the new version while it was
        // in place: that goes back beside the old version, and the refusal names all of it.
        std::optional<std::string> refusal;
        try {
            (void)clean_by_record(staged, m_staged_record, m_app);
            refusal = foreign_refusal(m_app, m_app, m_record);
        } catch (const Error&) {
        }
        if (refusal) {
            throw Error(std::move(*refusal));
        }
        throw;
    }
    // The swap is done: a failure to flush the parent now changes nothing the user could act
    // on, so it is not reported as a failed update. It goes to disk before any file of the old
    // version is removed.
    try {
        flush(m_app.parent_path(), true);
        flush(m_work, true);
    } catch (const Error&) {
    }
    // A program working in the folder keeps writing into the old version, now in the work
    // folder: only what the old version's record names goes; the rest comes back into the
    // folder, or, where the new version took its name, stays in the work folder. The next update
    // names either. The update itself is done all the same.
    try {
        (void)clean_by_record(staged, m_record, m_app);
    } catch (const Error&) {
    }
}

}  // namespace corvale::update
