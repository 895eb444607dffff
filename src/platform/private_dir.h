#pragma once

#include <filesystem>

namespace corvale::platform {

// Creates the folder at path, with any missing parents, so that only its owner may enter it
// (mode 0700, whatever the umask); an existing folder of ours that others may read or enter is
// narrowed to its owner's bits. Throws Error with the system's bare text ("Not a directory")
// when the folder cannot be made. Any thread.
void make_private_dir(const std::filesystem::path& path);

}  // namespace corvale::platform
