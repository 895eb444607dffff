#include "update/install.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include <fcntl.h>

#include "base/error.h"
#include "update/unpack.h"

namespace corvale::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_required_files[] = {"corvale-desktop", "corvale"};

std::mutex g_install_mutex;

[[noreturn]] void throw_os_error(const std::string& what, const std::error_code& error) {
    throw Error(what + ": " + error.message());
}

// Removes the folder with everything in it, also where the package or the old version made
// folders read-only, which would otherwise block every later update.
std::error_code remove_tree(const fs::path& folder) {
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
    }
    fs::remove_all(folder, error);
    return error;
}

// Removes what an earlier, interrupted or finished, install left in the staging folder.
void clear_staging(const fs::path& staging) {
    if (const std::error_code error = remove_tree(staging)) {
        throw_os_error("cannot remove " + staging.string(), error);
    }
}

void swap_folders(const fs::path& staging, const fs::path& app_folder) {
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, app_folder.c_str(), RENAME_EXCHANGE) !=
        0) {
        throw_os_error("cannot swap in the new version",
                       std::error_code(errno, std::generic_category()));
    }
}

}  // namespace

fs::path staging_folder(const fs::path& app_folder) {
    return app_folder.parent_path() / ("." + app_folder.filename().string() + ".update");
}

void install_package(std::string_view package, const fs::path& app_folder) {
    const std::lock_guard lock(g_install_mutex);
    std::error_code error;
    const fs::path app = fs::canonical(app_folder, error);
    if (error) {
        throw_os_error("cannot find the application folder " + app_folder.string(), error);
    }
    const fs::path staging = staging_folder(app);
    clear_staging(staging);
    fs::create_directory(staging, error);
    if (error) {
        throw_os_error("cannot create " + staging.string(), error);
    }
    try {
        unpack_package(package, staging);
        for (const std::string_view file : k_required_files) {
            if (!fs::is_regular_file(staging / file)) {
                throw Error("update package has no " + std::string(file) + " at its top");
            }
        }
        fs::permissions(staging, fs::status(app).permissions());
        swap_folders(staging, app);
    } catch (const fs::filesystem_error& e) {
        remove_tree(staging);
        throw_os_error("cannot unpack the update into " + staging.string(), e.code());
    } catch (...) {
        remove_tree(staging);
        throw;
    }
    // The staging folder now holds the old version; the running program keeps its open files.
    // What cannot be removed now is removed before the next update.
    remove_tree(staging);
}

}  // namespace corvale::update
