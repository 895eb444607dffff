#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "update/app_folder_record.h"
#include "update/unpack.h"

namespace corvale::update {

// The refusal of an update while another, of this process or another, is under way.
inline constexpr std::string_view k_update_under_way =
    "another Corvale is installing an update; try again when it has finished";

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
// a mix, also after a crash or a power loss. One update at a time: a second is refused at once
// rather than left waiting for as long as the first takes. Any thread.
class Staging {
  public:
    // Refuses, with an Error that says why (and, for what the record does not list, that moving
    // it out lets the update go on), an application folder without the marker or holding
    // anything its record does not list, and refuses with k_update_under_way while another update
    // of this process, or of another process in the same parent folder, is under way; otherwise
    // makes a fresh work folder (removing one an interrupted update left). Throws Error with the
    // operating system's text when the folder cannot be found or read or its parent cannot be
    // written. The application folder is never changed.
    explicit Staging(const std::filesystem::path& app_folder);
    // Removes the work folder with all it holds: the package, and the old version after a swap.
    ~Staging();
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    // Where the package is to be downloaded; no file is there yet.
    const std::filesystem::path& package_file() const { return m_package; }
    // The version the application folder's marker records; none when it records none.
    const std::optional<std::string>& installed_version() const { return m_record.version; }

    // Unpacks the package file within the limits, checks that it holds "corvale-desktop",
    // "corvale" and the marker at its top as files (not links, the rule the marker is held to
    // above), records the version and everything the package put there in the marker, gives
    // programs and folders mode 0755 and other files 0644, flushes every file and folder to disk,
    // looks again for anything the record does not list (the user may have put something there
    // since), swaps the folders, swaps them back when something came in the moment between, and
    // flushes their parent. Throws Error naming what failed; the application folder is then
    // unchanged.
    void install(std::string_view version, const UnpackLimits& limits = {});

  private:
    std::unique_lock<std::mutex> m_lock;
    platform::UniqueFd m_updates_lock;
    std::filesystem::path m_app;
    std::filesystem::path m_work;
    std::filesystem::path m_package;
    AppFolderRecord m_record;
    bool m_keep_work = false;  // the old version could not be put back and stays in the work folder
};

}  // namespace corvale::update
