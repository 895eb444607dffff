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

// Clears the work folder that an update killed before or after its swap left beside the
// application folder (after the swap it holds the whole old version), when the application
// folder holds the marker and no update, of this process or another, is under way: removes only
// what a record names (the package, the version unpacked or swapped out, by the marker inside
// it) and keeps everything else, which the next update names. Never throws beyond allocation
// failure. Any thread.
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
    // clears the work folder an interrupted update left as remove_leftover_staging does, refuses
    // in the same words, naming them there, while it holds anything no record names, and makes
    // a fresh one. Throws Error with the operating system's text when the folder cannot be found
    // or read or its parent cannot be written. The application folder is never changed.
    explicit Staging(const std::filesystem::path& app_folder);
    // Removes the package, and the unpacked version when it was never swapped in, then the work
    // folder when empty.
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
    // flushes their parent. Then removes of the version swapped out only what its record names;
    // everything else goes back into the application folder where its name is free there, and
    // otherwise stays in the work folder. Throws Error naming what failed; the application folder
    // then holds the old version, with anything written into the new one while it stood there
    // (the refusal names it).
    void install(std::string_view version, const UnpackLimits& limits = {});

  private:
    std::unique_lock<std::mutex> m_lock;
    platform::UniqueFd m_updates_lock;
    std::filesystem::path m_app;
    std::filesystem::path m_work;
    std::filesystem::path m_package;
    AppFolderRecord m_record;
    AppFolderRecord m_staged_record;  // what the update put into the version it unpacked
    bool m_swapped = false;           // the unpacked version was the application folder once
};

}  // namespace corvale::update
