#pragma once

#include <cstdint>
#include <filesystem>

namespace corvale::update {

// The most an update package may unpack to, whatever its headers say: far above a real release
// (a few hundred files, well under a gigabyte), far below what would fill a disk or its inodes.
inline constexpr std::uint64_t k_max_unpacked_size = std::uint64_t{4} << 30;
inline constexpr std::uint64_t k_max_unpacked_entries = 100'000;

// The ceilings one unpacking is held to.
struct UnpackLimits {
    std::uint64_t size = k_max_unpacked_size;        // bytes of all files together
    std::uint64_t entries = k_max_unpacked_entries;  // files, folders and links made
};

// Unpacks the gzip'd tar file, reading it piece by piece, into an existing empty folder, with
// mode 0755 for folders and for files with an execute bit in the package, 0644 for other files.
// Refuses, with an Error naming the entry, absolute paths, ".." components, links that point
// outside the folder and anything but files, folders and links; refuses, with an Error naming the
// ceiling, a package that would go past the limits, counting sizes as written and folders a path
// makes on its own; throws Error naming the file and the cause when any write falls short, such
// as on a full disk. The folder may hold part of the package when it throws. Any thread.
void unpack_package(const std::filesystem::path& package, const std::filesystem::path& into,
                    const UnpackLimits& limits = {});

}  // namespace corvale::update
