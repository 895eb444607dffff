#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "update/app_folder_record.h"

namespace corvale::update {

// The package file's name in the work folder; while it is there, the unpacked tree beside it has
// never been swapped in.
inline constexpr std::string_view k_package_file = "package.tar.gz";
// The name under which the marker is written in the work folder before it is renamed into place.
inline constexpr std::string_view k_marker_scratch = "corvale-app-folder.new";

// What a clean-up left in place.
struct Leftover {
    std::vector<std::string>
        foreign;            // sorted entries no record names, relative to what was cleaned
    std::error_code error;  // the first failure to remove an entry a record names
};

// Removes the folder with everything in it, also where folders were made read-only, its marker
// last; for a tree that no program but the update ever saw. Returns the first failure; never
// throws beyond allocation failure. Any thread.
std::error_code remove_whole_tree(const std::filesystem::path& folder);

// Removes from the tree the files and links the record names and, deepest first, the folders it
// names once they are empty, never following a link; the record's marker goes last, then the
// tree itself when empty. Each entry the record does not name is first moved to the same place
// under `back_to`, when that name is free there and the folders above it are folders, not links;
// what cannot go back stays where it is. Returns what stays that the record does not name,
// relative to the tree. Throws Error with the system's text when a folder cannot be read. Any
// thread.
Leftover clean_by_record(const std::filesystem::path& tree, const AppFolderRecord& record,
                         const std::optional<std::filesystem::path>& back_to);

// Clears the work folder an earlier update left: the package file, the marker's scratch file,
// the tree named `tree_name` whole while the package file is there, else by the record of the
// marker inside it (the entries of older installs when it has none), then the work folder itself
// when empty. Keeps everything else. Returns what stays that no record names, relative to the work
// folder. Throws Error with the system's text when the marker or a folder cannot be read. Any
// thread.
Leftover clear_work_folder(const std::filesystem::path& work, const std::string& tree_name);

}  // namespace corvale::update
