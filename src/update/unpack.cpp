#include "update/unpack.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "base/error.h"

namespace corvale::update {
namespace {

namespace fs = std::filesystem;

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown libarchive error";
}

// The pieces of a relative path, "." and empty ones dropped.
std::deque<fs::path> pieces(const fs::path& path) {
    std::deque<fs::path> out;
    for (const fs::path& piece : path) {
        if (!piece.empty() && piece != ".") {
            out.push_back(piece);
        }
    }
    return out;
}

// The entry's path relative to the package's top: "./" and empty pieces dropped; none for the
// top itself. Throws for an absolute path or a ".." piece.
std::optional<fs::path> entry_path(std::string_view name) {
    if (name.starts_with('/')) {
        throw Error("update package entry has an absolute path: " + std::string(name));
    }
    fs::path relative;
    for (const fs::path& piece : pieces(name)) {
        if (piece == "..") {
            throw Error("update package entry leaves the package: " + std::string(name));
        }
        relative /= piece;
    }
    if (relative.empty()) {
        return std::nullopt;
    }
    return relative;
}

void refuse_link(std::string_view name, std::string_view target) {
    throw Error("update package link points outside the package: " + std::string(name) + " -> " +
                std::string(target));
}

// Follows the link at `link` (relative to the top) piece by piece as the system would, through
// the links unpacked beside it, and tells whether every step stays inside the top: a link
// "here" -> "." lets "here/../x" climb out although each text alone looks harmless.
bool link_stays_inside(const fs::path& top, const fs::path& link) {
    constexpr int k_max_links = 40;
    int links_followed = 0;
    const std::deque<fs::path> parent = pieces(link.parent_path());
    std::vector<fs::path> folder(parent.begin(), parent.end());
    std::deque<fs::path> pending = {link.filename()};
    while (!pending.empty()) {
        const fs::path piece = pending.front();
        pending.pop_front();
        if (piece == "..") {
            if (folder.empty()) {
                return false;
            }
            folder.pop_back();
            continue;
        }
        fs::path candidate = top;
        for (const fs::path& each : folder) {
            candidate /= each;
        }
        candidate /= piece;
        if (!fs::is_symlink(candidate)) {
            folder.push_back(piece);
            continue;
        }
        const fs::path target = fs::read_symlink(candidate);
        if (++links_followed > k_max_links || target.empty() || target.is_absolute()) {
            return false;
        }
        std::deque<fs::path> followed = pieces(target);
        pending.insert(pending.begin(), followed.begin(), followed.end());
    }
    return true;
}

void check_links_on_disk(const fs::path& top) {
    for (const auto& item : fs::recursive_directory_iterator(top)) {
        if (!item.is_symlink()) {
            continue;
        }
        const fs::path link = item.path().lexically_relative(top);
        if (!link_stays_inside(top, link)) {
            refuse_link(link.string(), fs::read_symlink(item.path()).string());
        }
    }
}

// The target of a hard link entry, relative to the top. A hard link is made through its target's
// path, so no folder on that path may be a link.
fs::path hardlink_target(const fs::path& top, std::string_view name, std::string_view target) {
    const std::deque<fs::path> parts = pieces(target);
    if (target.starts_with('/') || parts.empty() || std::ranges::count(parts, "..") != 0) {
        refuse_link(name, target);
    }
    fs::path relative;
    for (const fs::path& piece : parts) {
        if (fs::is_symlink(top / relative)) {
            refuse_link(name, target);
        }
        relative /= piece;
    }
    return relative;
}

}  // namespace

void unpack_package(const fs::path& package, const fs::path& into) {
    const std::unique_ptr<archive, ReadFree> reader(archive_read_new());
    const std::unique_ptr<archive, WriteFree> writer(archive_write_disk_new());
    if (!reader || !writer) {
        throw Error("libarchive could not start");
    }
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // No owners, set-id bits, ACLs or attributes from the package, and modes of our own choosing
    // (below) set as they are, whatever the umask.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    constexpr std::size_t k_read_block = 1 << 16;
    if (archive_read_open_filename(reader.get(), package.c_str(), k_read_block) != ARCHIVE_OK) {
        throw Error("update package is not a gzip'd tar: " + archive_text(reader.get()));
    }
    while (true) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status < ARCHIVE_WARN) {
            throw Error("update package is not a gzip'd tar: " + archive_text(reader.get()));
        }
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name != nullptr ? raw_name : "";
        const auto relative = entry_path(name);
        bool is_symlink = false;
        if (const char* target = archive_entry_hardlink(entry); target != nullptr) {
            archive_entry_copy_hardlink(entry,
                                        (into / hardlink_target(into, name, target)).c_str());
        } else if (const mode_t type = archive_entry_filetype(entry);
                   type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            throw Error("update package entry is not a file, folder or link: " + name);
        } else if (type == AE_IFLNK) {
            const char* raw_target = archive_entry_symlink(entry);
            const std::string_view target = raw_target != nullptr ? raw_target : "";
            if (!relative || target.empty() || target.starts_with('/')) {
                refuse_link(name, target);
            }
            is_symlink = true;
        }
        if (!relative) {
            continue;
        }
        archive_entry_copy_pathname(entry, (into / *relative).c_str());
        if (!is_symlink) {
            const bool program = archive_entry_filetype(entry) == AE_IFREG &&
                                 (archive_entry_perm(entry) & 0111) != 0;
            archive_entry_set_perm(
                entry, program || archive_entry_filetype(entry) == AE_IFDIR ? 0755 : 0644);
        }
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
        if (read_status != ARCHIVE_EOF) {
            throw Error("update package is not a gzip'd tar: " + archive_text(reader.get()));
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
            throw Error("cannot unpack " + name + ": " + archive_text(writer.get()));
        }
        // Checked again once every link is on disk, as a link may lead through later ones.
        if (is_symlink && !link_stays_inside(into, *relative)) {
            refuse_link(name, archive_entry_symlink(entry));
        }
    }
    if (archive_write_close(writer.get()) < ARCHIVE_WARN) {
        throw Error("cannot unpack the update package: " + archive_text(writer.get()));
    }
    check_links_on_disk(into);
}

}  // namespace corvale::update
