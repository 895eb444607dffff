#include "update/work_folder.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace corvale::update {
namespace {

namespace fs = std::filesystem;

std::error_code last_os_error() {
    return {errno, std::generic_category()};
}

// The folder at the relative path below the open folder, opened without following a link on the
// way, so that a folder replaced by a link never leads a removal or a move out of the tree; -1
// when a piece is missing or no folder.
platform::UniqueFd open_below(int base, std::string_view relative) {
    platform::UniqueFd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    while (current.get() >= 0 && !relative.empty()) {
        const std::size_t slash = relative.find('/');
        const std::string piece(relative.substr(0, slash));
        relative = slash == std::string_view::npos ? "" : relative.substr(slash + 1);
        current = platform::UniqueFd(::openat(current.get(), piece.c_str(),
                                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return current;
}

// The entry's folder, relative to the tree, and its own name.
std::pair<std::string_view, std::string> split(std::string_view entry) {
    const std::size_t slash = entry.rfind('/');
    if (slash == std::string_view::npos) {
        return {"", std::string(entry)};
    }
    return {entry.substr(0, slash), std::string(entry.substr(slash + 1))};
}

// Gives the owner write and search rights on every folder the record names, top first, so that
// a folder the package or an older install made read-only does not keep its files.
void make_folders_writable(int tree, const AppFolderRecord& record) {
    struct stat status {};
    if (::fstat(tree, &status) == 0 && (status.st_mode & S_IRWXU) != S_IRWXU) {
        (void)::fchmod(tree, (status.st_mode & 07777) | S_IRWXU);
    }
    for (const std::string& entry : record.entries) {
        const auto [folder, name] = split(entry);
        const platform::UniqueFd parent = open_below(tree, folder);
        if (parent.get() >= 0 &&
            ::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(status.st_mode) && (status.st_mode & S_IRWXU) != S_IRWXU) {
            (void)::fchmodat(parent.get(), name.c_str(), (status.st_mode & 07777) | S_IRWXU, 0);
        }
    }
}

// Removes the entry when it is there: a folder only when it is empty, anything else by its name.
// Notes the first failure, a folder that still holds something aside.
void remove_entry(int tree, std::string_view entry, bool folders_only, std::error_code& error) {
    const auto [folder, name] = split(entry);
    const platform::UniqueFd parent = open_below(tree, folder);
    struct stat status {};
    if (parent.get() < 0 ||
        ::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    const bool is_folder = S_ISDIR(status.st_mode);
    if (folders_only && !is_folder) {
        return;
    }
    if (::unlinkat(parent.get(), name.c_str(), is_folder ? AT_REMOVEDIR : 0) != 0 &&
        errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST && !error) {
        error = last_os_error();
    }
}

// Removes what the record names but its marker, deepest first: "a/b" sorts after "a".
void remove_recorded(int tree, const AppFolderRecord& record, bool folders_only,
                     std::error_code& error) {
    for (auto entry = record.entries.rbegin(); entry != record.entries.rend(); ++entry) {
        if (*entry != k_app_folder_marker) {
            remove_entry(tree, *entry, folders_only, error);
        }
    }
}

// Moves the entry to the same place under the other folder when the name is free there; a name
// taken meanwhile is never replaced.
void move_back(int tree, int back_to, const std::string& entry) {
    const auto [folder, name] = split(entry);
    const platform::UniqueFd from = open_below(tree, folder);
    const platform::UniqueFd to = open_below(back_to, folder);
    if (from.get() >= 0 && to.get() >= 0) {
        (void)::renameat2(from.get(), name.c_str(), to.get(), name.c_str(), RENAME_NOREPLACE);
    }
}

}  // namespace

std::error_code remove_whole_tree(const fs::path& folder) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(folder, error);
    if (status.type() == fs::file_type::not_found) {
        return {};
    }
    if (fs::is_directory(status)) {
        const fs::perms writable = fs::perms::owner_write | fs::perms::owner_exec;
        fs::permissions(folder, writable, fs::perm_options::add, error);
        for (auto item = fs::recursive_directory_iterator(folder, error);
             !error && item != fs::recursive_directory_iterator(); item.increment(error)) {
            if (item->is_directory() && !item->is_symlink()) {
                fs::permissions(item->path(), writable, fs::perm_options::add, error);
            }
        }
        // The marker goes last: a removal cut short leaves a tree that the next update still
        // clears by its record, rather than one whose rest it takes for the user's files.
        error.clear();
        for (auto item = fs::directory_iterator(folder, error);
             !error && item != fs::directory_iterator(); item.increment(error)) {
            if (item->path().filename() != k_app_folder_marker) {
                fs::remove_all(item->path(), error);
            }
        }
        if (error) {
            return error;
        }
    }
    fs::remove_all(folder, error);
    return error;
}

Leftover clean_by_record(const fs::path& tree, const AppFolderRecord& record,
                         const std::optional<fs::path>& back_to) {
    Leftover left;
    const platform::UniqueFd root(
        ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) {
        if (errno != ENOENT) {
            left.error = last_os_error();
        }
        return left;
    }
    make_folders_writable(root.get(), record);
    remove_recorded(root.get(), record, false, left.error);
    if (back_to) {
        const platform::UniqueFd to(
            ::open(back_to->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (to.get() >= 0) {
            for (const std::string& entry : foreign_entries(tree, record)) {
                move_back(root.get(), to.get(), entry);
            }
        }
        // Folders that held only what went back are empty now.
        remove_recorded(root.get(), record, true, left.error);
    }
    // The marker goes last: until then, an update killed half-way through leaves a tree that the
    // next one still clears by its record.
    if (record.entries.contains(std::string(k_app_folder_marker))) {
        remove_entry(root.get(), k_app_folder_marker, false, left.error);
    }
    if (::rmdir(tree.c_str()) == 0 || errno == ENOENT) {
        return left;
    }
    if (errno != ENOTEMPTY && errno != EEXIST && !left.error) {
        left.error = last_os_error();
    }
    left.foreign = foreign_entries(tree, record);
    return left;
}

Leftover clear_work_folder(const fs::path& work, const std::string& tree_name) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(work, error);
    if (status.type() == fs::file_type::not_found) {
        return {};
    }
    if (!fs::is_directory(status)) {
        // Not a folder, yet at the work folder's name, which is the update's own.
        fs::remove(work, error);
        return {{}, error};
    }
    Leftover left;
    const fs::path package = work / k_package_file;
    const fs::path tree = work / tree_name;
    if (fs::symlink_status(package, error).type() != fs::file_type::not_found) {
        // The package is removed only once the tree it unpacked to is complete and recorded, so
        // this tree was never the application folder.
        left.error = remove_whole_tree(tree);
    } else {
        const fs::path marker = tree / k_app_folder_marker;
        const AppFolderRecord record = fs::is_regular_file(fs::symlink_status(marker, error))
                                           ? read_app_folder_record(marker)
                                           : record_of_older_installs();
        Leftover in_tree = clean_by_record(tree, record, std::nullopt);
        left.error = in_tree.error;
        for (const std::string& entry : in_tree.foreign) {
            left.foreign.push_back(tree_name + "/" + entry);
        }
    }
    for (const fs::path& named : {package, work / k_marker_scratch}) {
        fs::remove(named, error);
        if (error && !left.error) {
            left.error = error;
        }
    }
    for (auto item = fs::directory_iterator(work, error);
         !error && item != fs::directory_iterator(); item.increment(error)) {
        const std::string name = item->path().filename().string();
        if (name != tree_name) {
            left.foreign.push_back(name);
        }
    }
    if (error) {
        throw Error("cannot read " + work.string() + ": " + error.message());
    }
    std::ranges::sort(left.foreign);
    if (!fs::remove(work, error) && error && error != std::errc::directory_not_empty &&
        error != std::errc::file_exists && !left.error) {
        left.error = error;
    }
    return left;
}

}  // namespace corvale::update
