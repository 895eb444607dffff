/*
 * Unpacks a gzip'd tar held in memory into a folder. Each entry's name, type and link target are
 * checked before libarchive writes it, with its path rebased onto the folder. Once all entries are
 * written, the links on disk are followed as a second check, since some escapes show only when
 * links combine. A failure throws and leaves what was already written in place, so only a normal
 * return means that the whole package was accepted.
 */
#include "platform/updater/unpack.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>

#include "types/error.h"

namespace corvale::platform::updater {
namespace {

namespace fs = std::filesystem;

// As deleters these free both archives on every way out of unpack_package, throws included.
struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

// libarchive may have no text for a failure, and building a std::string from null is undefined.
std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown libarchive error";
}

// The entry's path relative to the package's top: "./" and empty pieces dropped; none for the
// top itself. Throws for an absolute path or a ".." piece.
std::optional<fs::path> entry_path(std::string_view name) {
    if (name.starts_with('/')) {
        throw Error("update package entry has an absolute path: " + std::string(name));
    }
    fs::path relative;
    // "./bin//app" becomes "bin/app" and "./" becomes none. "a/../b" throws although it would end
    // up inside: a ".." is refused wherever it stands.
    for (const fs::path& piece : fs::path(name)) {
        if (piece == "..") {
            throw Error("update package entry leaves the package: " + std::string(name));
        }
        if (!piece.empty() && piece != ".") {
            relative /= piece;
        }
    }
    if (relative.empty()) {
        return std::nullopt;
    }
    return relative;
}

// Whether a link at `link` (relative to the top) with this target stays inside the top at every
// step of its path, so it cannot climb out and come back in under another name.
bool link_stays_inside(const fs::path& link, std::string_view target) {
    if (target.empty() || target.starts_with('/')) {
        return false;
    }
    // A symlink's target is read from the folder that holds the link, so counting starts at that
    // folder's depth. For "lib/a" the depth is 1: "../bin/x" goes 0, 1, 2 and passes, while
    // "../../x" goes 0, -1 and fails, whatever would follow.
    long depth = std::distance(link.parent_path().begin(), link.parent_path().end());
    for (const fs::path& piece : fs::path(target)) {
        if (piece == "..") {
            if (--depth < 0) {
                return false;
            }
        } else if (!piece.empty() && piece != ".") {
            ++depth;
        }
    }
    return true;
}

void refuse_link(std::string_view name, std::string_view target) {
    throw Error("update package link points outside the package: " + std::string(name) + " -> " +
                std::string(target));
}

// Every link, followed through the other links as unpacked, must land inside the top: a link
// through a link to "." followed by ".." would pass the check of each one alone.
void check_links_on_disk(const fs::path& top) {
    // Resolved first because the folder may itself be relative or reached through links, and the
    // comparison below needs both paths in the same form.
    const fs::path real_top = fs::canonical(top);
    // The iterator does not descend into linked folders by default, so a link is looked at as an
    // entry and a cycle of links cannot trap the walk.
    for (const auto& item : fs::recursive_directory_iterator(top)) {
        if (!item.is_symlink()) {
            continue;
        }
        std::error_code loop;
        // With the error code, links that lead round in a circle are reported as a refused link
        // instead of a filesystem exception.
        const fs::path resolved = fs::weakly_canonical(item.path(), loop);
        // Compared piece by piece, not as text: the link is inside only if all pieces of the top
        // were matched, so "/a/top2/x" does not count as inside "/a/top".
        const auto [top_end, unused] =
            std::mismatch(real_top.begin(), real_top.end(), resolved.begin(), resolved.end());
        if (loop || top_end != real_top.end()) {
            refuse_link(fs::relative(item.path(), top).string(),
                        fs::read_symlink(item.path()).string());
        }
    }
}

}  // namespace

void unpack_package(std::string_view package, const fs::path& into) {
    const std::unique_ptr<archive, ReadFree> reader(archive_read_new());
    const std::unique_ptr<archive, WriteFree> writer(archive_write_disk_new());
    if (!reader || !writer) {
        throw Error("libarchive could not start");
    }
    // No other archive format is registered, so libarchive will not recognise one.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // No owners, permissions beyond the umask, set-id bits, ACLs or attributes from the package.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    // The reader works on the package's bytes in place, so they must stay valid until unpacking
    // ends.
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
        throw Error("update package is not a gzip'd tar: " + archive_text(reader.get()));
    }
    while (true) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        // Status codes get lower as they get worse: warning is -20, failed -25, fatal -30. This
        // test, like those on the writer below, lets a warning pass and stops at the other two.
        if (status < ARCHIVE_WARN) {
            throw Error("update package is not a gzip'd tar: " + archive_text(reader.get()));
        }
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name != nullptr ? raw_name : "";
        const auto relative = entry_path(name);
        const mode_t type = archive_entry_filetype(entry);
        // Keeps devices, pipes and sockets from being created.
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            throw Error("update package entry is not a file, folder or link: " + name);
        }
        // A hard link names its target from the package's top, not from the entry's folder. It
        // therefore goes through the same check as an entry name and is rebased like one; left as
        // it was, it would be looked up from the process's working directory.
        if (const char* target = archive_entry_hardlink(entry); target != nullptr) {
            const auto linked = entry_path(target);
            if (!linked) {
                refuse_link(name, target);
            }
            archive_entry_copy_hardlink(entry, (into / *linked).c_str());
        }
        // The target is checked but left as written, because the system resolves it from the
        // link's own folder. A missing target counts as empty, which is refused, and the top
        // itself cannot be a link.
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            const std::string_view target_text = target != nullptr ? target : "";
            if (!relative || !link_stays_inside(*relative, target_text)) {
                refuse_link(name, target_text);
            }
        }
        // The entry for the top itself, such as "./", has nothing to write: the destination folder
        // stands in for it.
        if (!relative) {
            continue;
        }
        archive_entry_copy_pathname(entry, (into / *relative).c_str());
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
            throw Error("cannot unpack " + name + ": " + archive_text(writer.get()));
        }
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int read_status = ARCHIVE_OK;
        while ((read_status = archive_read_data_block(reader.get(), &block, &size, &offset)) ==
               ARCHIVE_OK) {
            if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
                throw Error("cannot unpack " + name + ": " + archive_text(writer.get()));
            }
        }
        // The data must end with end-of-file. Any other status, a warning included, throws, so a
        // package cut short within a file is not taken as complete.
        if (read_status != ARCHIVE_EOF) {
            throw Error("update package is not a gzip'd tar: " + archive_text(reader.get()));
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
            throw Error("cannot unpack " + name + ": " + archive_text(writer.get()));
        }
    }
    // Closing carries out work libarchive puts off to the end, such as setting folder times, so
    // its result counts too.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN) {
        throw Error("cannot unpack the update package: " + archive_text(writer.get()));
    }
    // Has to wait for the last entry, since a link may lead through another that is unpacked after
    // it.
    check_links_on_disk(into);
}

}  // namespace corvale::platform::updater
