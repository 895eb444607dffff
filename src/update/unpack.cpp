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

// The disk writer's failure: its own text, which rarely says why, and the system's cause where a
// call of the system failed, such as "No space left on device".
[[noreturn]] void refuse_write(archive* writer, const std::string& what) {
    std::string cause = archive_text(writer);
    if (const int code = archive_errno(writer); code > 0) {
        cause += ": " + std::error_code(code, std::generic_category()).message();
    }
    throw Error("cannot unpack " + what + ": " + cause);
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

// The folders that unpacking the entry makes on its way, which the package need not list.
std::uint64_t folders_made_for(const fs::path& top, const fs::path& relative) {
    std::uint64_t count = 0;
    std::error_code missing;
    for (fs::path folder = relative.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        if (fs::symlink_status(top / folder, missing).type() != fs::file_type::not_found) {
            break;
        }
        ++count;
    }
    return count;
}

// What the package has made so far, against its ceilings.
class Tally {
  public:
    explicit Tally(const UnpackLimits& limits) : m_limits(limits) {}

    void add_entries(std::uint64_t count) {
        if (count > m_limits.entries - m_entries) {
            throw Error("update package holds more than the " + std::to_string(m_limits.entries) +
                        " files, folders and links an update may take");
        }
        m_entries += count;
    }

    // A file's size reaches `end` bytes: counted once however often its blocks, its header or
    // its holes say so.
    void extend_file(std::uint64_t end) {
        if (end <= m_file_end) {
            return;
        }
        if (end - m_file_end > m_limits.size - m_bytes) {
            throw Error("update package unpacks to more than the " + std::to_string(m_limits.size) +
                        " bytes an update may take");
        }
        m_bytes += end - m_file_end;
        m_file_end = end;
    }

    void next_file() { m_file_end = 0; }

  private:
    UnpackLimits m_limits;
    std::uint64_t m_entries = 0;
    std::uint64_t m_bytes = 0;
    std::uint64_t m_file_end = 0;
};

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

void unpack_package(const fs::path& package, const fs::path& into, const UnpackLimits& limits) {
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
    Tally tally(limits);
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
        tally.add_entries(1 + folders_made_for(into, *relative));
        tally.next_file();
        // The disk writer makes a file as long as its header says, holes and all, even when less
        // data follows.
        if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_size_is_set(entry) != 0 &&
            archive_entry_size(entry) > 0) {
            tally.extend_file(static_cast<std::uint64_t>(archive_entry_size(entry)));
        }
        archive_entry_copy_pathname(entry, (into / *relative).c_str());
        if (!is_symlink) {
            const bool program = archive_entry_filetype(entry) == AE_IFREG &&
                                 (archive_entry_perm(entry) & 0111) != 0;
            archive_entry_set_perm(
                entry, program || archive_entry_filetype(entry) == AE_IFDIR ? 0755 : 0644);
        }
        // A warning from the disk writer means a file that is not what the package holds: a
        // write that fell short on a full disk, a file cut at its header's size. Installing it
        // would swap in a broken program, so any status but OK fails the update.
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            refuse_write(writer.get(), name);
        }
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int read_status = ARCHIVE_OK;
        while ((read_status = archive_read_data_block(reader.get(), &block, &size, &offset)) ==
               ARCHIVE_OK) {
            if (offset < 0) {
                throw Error("update package is not a gzip'd tar: " + name +
                            " has a negative offset");
            }
            tally.extend_file(static_cast<std::uint64_t>(offset) + size);
            if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                refuse_write(writer.get(), name);
            }
        }
        if (read_status != ARCHIVE_EOF) {
            throw Error("update package is not a gzip'd tar: " + archive_text(reader.get()));
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            refuse_write(writer.get(), name);
        }
        // Checked again once every link is on disk, as a link may lead through later ones.
        if (is_symlink && !link_stays_inside(into, *relative)) {
            refuse_link(name, archive_entry_symlink(entry));
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        refuse_write(writer.get(), "the update package");
    }
    check_links_on_disk(into);
}

}  // namespace corvale::update
