#pragma once

#include <filesystem>
#include <string_view>

namespace corvale::update {

// Unpacks a gzip'd tar held in memory into an existing empty folder. Refuses, with an Error
// naming the entry, absolute paths, ".." components, links that point outside the folder and
// anything but files, folders and links; the folder may hold part of the package when it
// throws. Any thread.
void unpack_package(std::string_view package, const std::filesystem::path& into);

}  // namespace corvale::update
