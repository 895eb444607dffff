/*
 * Produces signed update packages for tests and records folder trees for comparison. Archives are
 * built in memory with libarchive, while keys and signatures come from running the external
 * minisign program. Each key object owns a temporary directory that holds its key pair and the
 * files its signing calls write, so all of them disappear with the object. The bytes from
 * make_package can be handed straight to sign, whose default comment comes from release_comment.
 */
#include "support/update_packages.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/sysmacros.h>

#include "base/error.h"
#include "support/subprocess.h"

namespace corvale::testing {
namespace {

namespace fs = std::filesystem;

std::string minisign_program() {
    const char* path = std::getenv("PATH");
    // Folders are tried in PATH order and the first match wins; with PATH unset only /usr/bin is
    // searched.
    std::stringstream folders(path != nullptr ? path : "/usr/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        // Taking an error code makes a folder that cannot be examined count as a miss, so the
        // search moves on to the next one instead of throwing.
        std::error_code unreadable;
        if (fs::exists(fs::path(folder) / "minisign", unreadable)) {
            return fs::path(folder) / "minisign";
        }
    }
    throw Error("minisign is not installed (scripts/install-deps.sh installs it)");
}

void run_minisign(std::vector<std::string> args) {
    ProcessOptions options;
    options.args = std::move(args);
    const ProcessResult result = run_process(minisign_program(), options);
    if (result.status != 0) {
        throw Error("minisign failed: " + result.err);
    }
}

}  // namespace

MinisignKey::MinisignKey() {
    // -W leaves the secret key without a password, so the later signing runs have nothing to
    // prompt for.
    run_minisign({"-G", "-W", "-p", m_dir.path() / "key.pub", "-s", m_dir.path() / "key.sec"});
}

MinisignKey::MinisignKey(const fs::path& key_folder) {
    // The copies get the same names as a generated pair, so the other methods need not know which
    // constructor ran. copy_file throws if either file is missing.
    for (const char* file : {"key.pub", "key.sec"}) {
        fs::copy_file(key_folder / file, m_dir.path() / file);
    }
}

std::string MinisignKey::public_key_file() const {
    return read_file(m_dir.path() / "key.pub");
}

std::string MinisignKey::public_key_setting() const {
    // The whole file is encoded, its line breaks included, which is how text of several lines fits
    // in a one-line setting.
    return base64(public_key_file());
}

std::string MinisignKey::sign(std::string_view data, bool legacy,
                              const std::string& trusted_comment) const {
    // The file names are fixed, so each call replaces the data and signature of the one before;
    // calls on the same key must not overlap.
    const fs::path file = m_dir.path() / "package";
    write_file(file, data);
    std::vector<std::string> args = {"-S", "-s", m_dir.path() / "key.sec", "-m",
                                     file, "-t", trusted_comment};
    if (legacy) {
        args.push_back("-l");
    }
    run_minisign(std::move(args));
    // Without -x, minisign puts the signature beside its input under the same name plus
    // ".minisig".
    return read_file(m_dir.path() / "package.minisig");
}

std::string MinisignKey::sign_file(const fs::path& file, const std::string& trusted_comment) const {
    // Naming the output with -x keeps the signature in the key's directory, and the signed file is
    // passed by path, neither copied nor read here.
    const fs::path signature = m_dir.path() / "file.minisig";
    run_minisign(
        {"-S", "-s", m_dir.path() / "key.sec", "-m", file, "-x", signature, "-t", trusted_comment});
    return read_file(signature);
}

fs::path MinisignKey::secret_key_file() const {
    return m_dir.path() / "key.sec";
}

std::string release_comment(std::string_view version, std::string_view platform) {
    // Fields are separated by tabs. The timestamp and file name are constant, so the comment
    // depends on the two arguments alone.
    return "timestamp:1\tfile:package\tversion:" + std::string(version) +
           "\tplatform:" + std::string(platform);
}

std::string make_package(const std::vector<PackageEntry>& entries) {
    struct WriteFree {
        void operator()(archive* a) const { archive_write_free(a); }
    };
    struct EntryFree {
        void operator()(archive_entry* e) const { archive_entry_free(e); }
    };
    // Declared before the writer so that it outlives it: freeing a writer that is still open, as
    // after a throw below, may flush more bytes into this string.
    std::string package;
    const std::unique_ptr<archive, WriteFree> writer(archive_write_new());
    archive_write_add_filter_gzip(writer.get());
    archive_write_set_format_pax_restricted(writer.get());
    const auto append = [](archive*, void* out, const void* bytes, std::size_t size) {
        static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), size);
        // Returning the full size tells libarchive that the whole block was taken.
        return static_cast<la_ssize_t>(size);
    };
    if (archive_write_open(writer.get(), &package, nullptr, append, nullptr) != ARCHIVE_OK) {
        throw Error("libarchive: " + std::string(archive_error_string(writer.get())));
    }
    using Kind = PackageEntry::Kind;
    for (const PackageEntry& item : entries) {
        const std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), item.path.c_str());
        archive_entry_set_perm(entry.get(), item.mode);
        switch (item.kind) {
            case Kind::file:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                // The size must be set before the header is written. For a sparse file it is the
                // stated size, not the content's: size 1000, data_at 900 and 10 bytes of content
                // give a header size of 1000 and one data region covering 900 to 909.
                archive_entry_set_size(
                    entry.get(),
                    item.sparse ? item.sparse->size : static_cast<la_int64_t>(item.content.size()));
                if (item.sparse) {
                    archive_entry_sparse_add_entry(entry.get(), item.sparse->data_at,
                                                   static_cast<la_int64_t>(item.content.size()));
                }
                break;
            case Kind::folder:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case Kind::symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), item.content.c_str());
                break;
            case Kind::hardlink:
                // A hard link is an entry that names another path, so content is its target here
                // and no body follows.
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), item.content.c_str());
                break;
            case Kind::fifo:
                archive_entry_set_filetype(entry.get(), AE_IFIFO);
                break;
            case Kind::char_device:
                archive_entry_set_filetype(entry.get(), AE_IFCHR);
                archive_entry_set_rdev(entry.get(), makedev(1, 3));
                break;
        }
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
            throw Error("libarchive: " + std::string(archive_error_string(writer.get())));
        }
        // Only regular files have a body, and an empty one is complete with its header. A short
        // write counts as a failure.
        if (item.kind == Kind::file && !item.content.empty() &&
            archive_write_data(writer.get(), item.content.data(), item.content.size()) !=
                static_cast<la_ssize_t>(item.content.size())) {
            throw Error("libarchive: " + std::string(archive_error_string(writer.get())));
        }
    }
    // Closing writes the end of the archive and flushes gzip, so package is complete only
    // afterwards. It is done explicitly because the deleter discards the result.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        throw Error("libarchive: " + std::string(archive_error_string(writer.get())));
    }
    return package;
}

std::string base64(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // appends: 4 bytes need 4 * 2 + 1 = 9, of which 8 are reported as written, and the resize
    // drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> items;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        // symlink_status looks at the link itself; following it would record the target's type and
        // mode instead.
        const fs::file_status status = item.symlink_status();
        std::ostringstream description;
        description << std::oct << static_cast<unsigned>(status.permissions()) << ' ';
        if (fs::is_symlink(status)) {
            description << "link -> " << fs::read_symlink(item.path()).string();
        } else if (fs::is_directory(status)) {
            description << "folder";
        } else if (fs::is_regular_file(status)) {
            description << "file " << read_file(item.path());
        } else {
            description << "other";
        }
        // Relative keys let folders in different places be compared, and the map's ordering hides
        // the order in which the directory was read.
        items[item.path().lexically_relative(folder).string()] = description.str();
    }
    return items;
}

}  // namespace corvale::testing
