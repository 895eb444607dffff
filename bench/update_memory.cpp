// Resident memory of the desktop program's updater while it installs a large package: the peak
// during download, signature check and unpacking, against the resident memory just before.
// Usage: bench_update_memory [PACKAGE_MIB]   (default 100)
// A forked child serves the signed package from disk on the loopback interface, so the server's
// buffers are not counted; the package is random bytes, so gzip cannot shrink it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>

#include "support/temp_dir.h"
#include "support/update_packages.h"
#include "update/signed_updater.h"

namespace {

namespace fs = std::filesystem;
using corvale::testing::MinisignKey;

// A line of /proc/self/status ("VmRSS", "VmHWM") in KiB.
long status_kib(const std::string& name) {
    // The number follows the name and its colon: for "VmRSS:    5120 kB" stol skips the blanks,
    // reads 5120 and stops at the unit. Matching the colon too keeps a name from matching a longer
    // one. The result is -1 if no line has the name.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name + ":")) {
            return std::stol(line.substr(name.size() + 1));
        }
    }
    return -1;
}

// Adds one regular file to the archive without holding its content in memory. The header carries
// the size, so it must be written first and the data must then add up to exactly that many bytes.
// `fill` is called once for each piece with the block already cut to the length wanted.
void add_file(archive* writer, const std::string& name, unsigned mode, std::uint64_t size,
              const std::function<void(std::vector<char>&)>& fill) {
    const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                              archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), mode);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    archive_write_header(writer, entry.get());
    std::vector<char> block(1 << 20);
    // Pieces are at most 1 MiB: a size of 2.5 MiB gives two full blocks and one of half a MiB. A
    // size of 0 writes the header alone.
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        block.resize(piece);
        fill(block);
        archive_write_data(writer, block.data(), piece);
        left -= piece;
    }
}

// A package with the programs, the marker and `payload` random bytes, written to the file piece
// by piece.
void write_package(const fs::path& file, std::uint64_t payload) {
    const std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                         archive_write_free);
    archive_write_add_filter_gzip(writer.get());
    // The lowest level saves time, as random bytes would not shrink at a higher one either.
    archive_write_set_filter_option(writer.get(), "gzip", "compression-level", "1");
    // The filter and the format have to be chosen before the archive is opened, since opening
    // starts the output.
    archive_write_set_format_pax_restricted(writer.get());
    archive_write_open_filename(writer.get(), file.c_str());
    const auto text = [](const std::string& content) {
        return [content](std::vector<char>& block) {
            std::copy(content.begin(), content.end(), block.begin());
        };
    };
    add_file(writer.get(), "corvale-desktop", 0755, 16, text("#!/bin/sh\nexit 0\n"));
    add_file(writer.get(), "corvale", 0755, 16, text("#!/bin/sh\nexit 0\n"));
    add_file(writer.get(), "corvale-app-folder", 0644, 7, text("marker\n"));
    // The fixed seed gives the same payload on every run, so results can be compared.
    std::mt19937_64 random(7);
    add_file(writer.get(), "share/payload", 0644, payload, [&](std::vector<char>& block) {
        // Fills eight bytes per random number. The payload is a whole number of MiB, so each block
        // divides evenly by eight and no tail is left over.
        for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
            const std::uint64_t value = random();
            std::memcpy(block.data() + i, &value, 8);
        }
    });
    // Writes out the end of the archive and of the gzip stream, which must be in the file before
    // the caller signs it and takes its size.
    archive_write_close(writer.get());
}

}  // namespace

// Builds and signs a package, forks a server for it, then acts as version 0.0.1 that finds and
// installs 0.0.2. The exit status is 0 only if memory grew by no more than the limit.
int main(int argc, char** argv) {
    // The size is in MiB and the shift turns it into bytes: the default of 100 becomes 104857600.
    const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 100;
    ::unsetenv("QUILLMARK_ENDPOINT_BASE");
    const corvale::testing::TempDir root;
    const fs::path package = root.path() / "package.tar.gz";
    write_package(package, mib << 20);
    // The updater is later given the public half of this same key, so the signature made here is
    // the one it can verify.
    const MinisignKey key;
    const std::string signature =
        key.sign_file(package, corvale::testing::release_comment("0.0.2", "linux-x86_64"));

    httplib::Server server;
    // Binding before the fork gives the parent the port, which the manifest's package address and
    // the updater's settings both need.
    const int port = server.bind_to_any_port("127.0.0.1");
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string manifest = R"({"version": "0.0.2", "platforms": {"linux-x86_64": {"url": ")" +
                                 base + R"(/package.tar.gz", "signature": ")" +
                                 corvale::testing::base64(signature) + R"(", "size": )" +
                                 std::to_string(fs::file_size(package)) + "}}}";
    // The child has its own copy of the manifest and paths, so the handlers may capture them by
    // reference: it stays inside this block until it ends.
    const pid_t child = ::fork();
    if (child == 0) {
        server.Get("/latest.json", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(manifest, "application/json");
        });
        server.Get("/package.tar.gz", [&](const httplib::Request&, httplib::Response& response) {
            const auto size = static_cast<std::size_t>(fs::file_size(package));
            auto in = std::make_shared<std::ifstream>(package, std::ios::binary);
            // Called again and again with the current offset and the bytes still to send, and
            // answers with at most 64 KiB each time. The provider runs after the handler has
            // returned, so it shares ownership of the stream to keep it open.
            response.set_content_provider(
                size, "application/gzip",
                [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    std::vector<char> block(std::min<std::size_t>(length, 1 << 16));
                    in->seekg(static_cast<std::streamoff>(offset));
                    in->read(block.data(), static_cast<std::streamsize>(block.size()));
                    sink.write(block.data(), static_cast<std::size_t>(in->gcount()));
                    return true;
                });
        });
        server.listen_after_bind();
        // Were listening to return, the child would otherwise go on into the parent's half of the
        // program. _Exit also runs no destructors, so the temporary folder is left to the parent.
        std::_Exit(0);
    }
    server.stop();

    // An installed copy for the update to work on, with the package's three top-level names but
    // without share/payload.
    const fs::path app = root.path() / "Corvale";
    fs::create_directory(app);
    for (const char* file : {"corvale-desktop", "corvale", "corvale-app-folder"}) {
        std::ofstream(app / file) << "old\n";
    }
    const auto updater = corvale::update::make_signed_updater({
        .manifest_url = base + "/latest.json",
        .public_key = key.public_key_setting(),
        .running_version = "0.0.1",
        .platform = "linux-x86_64",
        .app_folder = app,
    });
    // The check loads libcurl and OpenSSL, as the program's silent check at start-up does.
    const auto update = updater->check();
    if (!update) {
        std::cerr << "no update offered\n";
        return 1;
    }
    // Read after the check, so that the libraries it loaded count as memory already in use and not
    // as growth.
    const long idle = status_kib("VmRSS");
    // Resets the peak to the present, so that it measures the update alone.
    std::ofstream("/proc/self/clear_refs") << "5";
    // The stream that resets the peak is a temporary, closed at the end of its statement, so the
    // reset has taken effect before the installation starts.
    updater->download_and_install(*update);
    // The kernel keeps the highest value reached, so memory the update has already freed is still
    // counted.
    const long peak = status_kib("VmHWM");
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);

    // The payload comes only from the package, so its presence here also shows that the update was
    // unpacked into the folder: file_size throws if it is missing.
    const double package_mib =
        static_cast<double>(fs::file_size(app / "share/payload")) / (1 << 20);
    std::printf("package payload      %8.1f MiB\n", package_mib);
    std::printf("resident before      %8.1f MiB\n", idle / 1024.0);
    std::printf("peak during update   %8.1f MiB\n", peak / 1024.0);
    std::printf("growth               %8.1f MiB (limit 32 MiB)\n", (peak - idle) / 1024.0);
    // Both values are in KiB, so the limit is 32 * 1024 = 32768: from 20480 to 51200 is a growth
    // of 30720, or 30 MiB, and passes.
    return peak - idle <= 32 * 1024 ? 0 : 1;
}
