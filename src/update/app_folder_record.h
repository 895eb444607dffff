#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::update {

// The file that marks a folder as Corvale's application folder and records what is Corvale's in
// it, made by the install (the install rules in CMakeLists.txt write it) and carried by every
// update package. The updater replaces only a folder that holds it and nothing it does not
// record, since it replaces the folder whole.
inline constexpr std::string_view k_app_folder_marker = "corvale-app-folder";

// What the application folder's marker says the install or the last update put into the folder.
// The marker is a text for people, an empty line, "version: " and the installed version, then
// every file, folder and link of the folder, one path a line relative to it ('/' between pieces,
// "\\" and "\n" for a backslash and a line break in a name).
struct AppFolderRecord {
    std::optional<std::string> version;  // none when the marker names no version
    std::set<std::string> entries;       // sorted paths relative to the folder
};

// Returns the record of the marker at the path. A marker without a readable record was written
// by the install of before, which put only the two programs, the marker and the icons there:
// those entries stand as its record, without a version. Throws Error with the system's text when
// the marker cannot be read. Any thread.
AppFolderRecord read_app_folder_record(const std::filesystem::path& marker);

// Returns the record that stands for a marker without one: the entries every install put there
// before markers recorded anything, without a version. Never throws beyond allocation failure.
AppFolderRecord record_of_older_installs();

// Returns what the folder holds beyond the record, sorted: each path outside the record, without
// what lies inside it. Links are not followed. Throws Error with the system's text when a folder
// cannot be read. Any thread.
std::vector<std::string> foreign_entries(const std::filesystem::path& folder,
                                         const AppFolderRecord& record);

// Returns the names for an error text, escaped as the record escapes them and with every other
// control character escaped too ("\t", "\r", "\x1b"): all of them joined by ", " when there are
// at most five, else the first five and how many more. Never throws beyond allocation failure.
std::string names_text(const std::vector<std::string>& names);

// Rewrites the folder's marker so that it records the version and every file, folder and link
// the folder now holds, keeping the marker's text for people. Writes the new marker into
// `scratch` first, a file path on the same file system, and renames it into place, so that a
// marker hard-linked to another file never changes that file. Returns the record written. Throws
// Error with the system's text when any step fails. Any thread.
AppFolderRecord record_app_folder(const std::filesystem::path& folder, std::string_view version,
                                  const std::filesystem::path& scratch);

}  // namespace corvale::update
