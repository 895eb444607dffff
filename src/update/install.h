#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "platform/unix_socket.h"
#include "update/unpack.h"

namespace corvale::update {

// The file that marks a folder as Corvale's application folder, made by the install (the
// install rules in CMakeLists.txt write it) and carried by every update package. The updater
// replaces only a folder that holds it, since it replaces the folder whole.
inline constexpr std::string_view k_app_folder_marker = "corvale-app-folder";

// The work folder of an update: beside the application folder, on the same file system, hidden,
// named after it.
std::filesystem::path staging_folder(const std::filesystem::path& app_folder);

// Removes the work folder that an update killed before or after its swap left beside the
// application folder (after the swap it holds the whole old version), when the application
// folder holds the marker and no update, of this process or another, is under way; what cannot
// be removed now is left for the next update to remove. Never throws beyond allocation failure.
// Any thread.
void remove_leftover_staging(const std::filesystem::path& app_folder);

// One update of the application folder, from the downloaded package to the swap. The package is
// downloaded into the work folder and unpacked there; the unpacked folder is exchanged with the
// application folder in one rename, so the folder holds the old or the new version whole, never
// a mix, also after a crash or a power loss. One update at a time: a second waits.
// Any thread.
class Staging {
  public:
    // Refuses, with an Error that says why, an application folder without the marker; otherwise
    // waits for any other update of this process, or of another process in the same parent
    // folder, to end, then makes a fresh work folder (removing one an interrupted update left).
    // Throws Error with the operating system's text when the folder cannot be found or its parent
    // cannot be written. The application folder is never changed.
    explicit Staging(const std::filesystem::path& app_folder);
    // Removes the work folder with all it holds: the package, and the old version after a swap.
    ~Staging();
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    // Where the package is to be downloaded; no file is there yet.
    const std::filesystem::path& package_file() const { return m_package; }

    // Unpacks the package file within the limits, checks that it holds "corvale-desktop",
    // "corvale" and the marker at its top as files (not links, the rule the marker is held to
    // above), gives programs and folders mode 0755 and other files 0644, flushes every file and
    // folder to disk, swaps the folders and flushes their parent. Throws Error naming what
    // failed; the application folder is then unchanged.
    void install(const UnpackLimits& limits = {});

  private:
    std::unique_lock<std::mutex> m_lock;
    platform::UniqueFd m_updates_lock;
    std::filesystem::path m_app;
    std::filesystem::path m_work;
    std::filesystem::path m_package;
};

}  // namespace corvale::update
