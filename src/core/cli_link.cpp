/*
 * Checks a path by stat'ing its target, without opening or running it.
 */
#include "core/cli_link.h"

#include <sys/stat.h>

namespace corvale::core {

bool cli_installed(const std::filesystem::path& link) {
    struct stat metadata {};
    return ::stat(link.c_str(), &metadata) == 0;
}

}  // namespace corvale::core
