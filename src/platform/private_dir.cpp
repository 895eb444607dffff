#include "platform/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/error.h"

namespace corvale::platform {
namespace {

[[noreturn]] void fail(std::error_code ec) {
    throw Error(ec.message());
}

}  // namespace

void make_private_dir(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            fail(ec);
        }
    }
    // Made 0700 from the start: with a umask of 022 it would otherwise be open to everyone for
    // as long as it takes to narrow it.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        fail(std::error_code(errno, std::system_category()));
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        fail(std::error_code(errno, std::system_category()));
    }
    if (!S_ISDIR(info.st_mode)) {
        fail(std::make_error_code(std::errc::not_a_directory));
    }
    // A folder made by an older version or under another umask holds the same data; narrowing
    // it is best effort, as the store's files are narrowed on their own when they are opened.
    if ((info.st_mode & 077) != 0 && info.st_uid == ::geteuid()) {
        ::chmod(path.c_str(), info.st_mode & 07700);
    }
}

}  // namespace corvale::platform
