#pragma once

#include <filesystem>
#include <string_view>

namespace corvale::update {

// The folder the package is unpacked into before the swap: beside the application folder, on
// the same file system, hidden, named after it.
std::filesystem::path staging_folder(const std::filesystem::path& app_folder);

// Unpacks the package into a fresh staging folder (clearing one an interrupted update left),
// checks that it holds "corvale-desktop" and "corvale" at its top, and exchanges it with the
// application folder in one rename, so the folder holds the old or the new version whole,
// never a mix. Throws Error with the operating system's text when the folder's parent cannot
// be written; the application folder is then unchanged. One install at a time per process;
// any thread.
void install_package(std::string_view package, const std::filesystem::path& app_folder);

}  // namespace corvale::update
