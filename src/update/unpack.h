#pragma once

#include <filesystem>

namespace corvale::update {

// Unpacks the gzip'd tar file, reading it piece by piece, into an existing empty folder, with
// mode 0755 for folders and for files with an execute bit in the package, 0644 for other files.
// Refuses, with an Error naming the entry, absolute paths, ".." components, links that point
// outside the folder and anything but files, folders and links; the folder may hold part of the
// package when it throws. Any thread.
void unpack_package(const std::filesystem::path& package, const std::filesystem::path& into);

}  // namespace corvale::update
