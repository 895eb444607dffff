/*
 * Runs the signed updater against local servers and a temporary application folder, and compares
 * the disk before and after. The fixture lays out an old install, serves a manifest with a signed
 * package, and passes what check offers to download_and_install; tests change the offer, the
 * served bytes, the folder or the limits in between. Refusals are matched by their full text and
 * by snapshots of the disk. Hooks around renameat2 and before fsync let tests write files at
 * chosen moments of the swap. These hooks are shared by the whole process, so a test that sets one
 * clears it again.
 */
#include "update/signed_updater.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "net/base64url.h"
#include "support/error_of.h"
#include "support/fake_server.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"
#include "support/trickle_server.h"
#include "support/update_packages.h"
#include "update/disk_seams.h"
#include "update/install.h"

namespace {

// How many flock calls were made while counting.
std::atomic<bool> g_counting_flocks = false;
// Atomic because the update that takes the lock runs on another thread than the test that resets
// and reads the count.
std::atomic<int> g_flocks = 0;

}  // namespace

// The updater takes its lock across programs with flock; this one counts and passes every call
// on.
extern "C" int flock(int fd, int operation) noexcept {
    // RTLD_NEXT finds the definition after this one in the search order, the C library's; calling
    // flock by name here would recurse without end. The static is looked up at the first call, and
    // its initialisation is thread-safe.
    static const auto real = reinterpret_cast<int (*)(int, int)>(::dlsym(RTLD_NEXT, "flock"));
    if (g_counting_flocks) {
        ++g_flocks;
    }
    return real(fd, operation);
}

namespace corvale::update {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::FakeServer;
using testing::MinisignKey;
using testing::PackageEntry;
using Kind = testing::PackageEntry::Kind;
using testing::read_file;
using testing::write_file;

constexpr std::string_view k_manifest_path = "/corvale/updates/latest.json";
constexpr std::string_view k_package_path = "/releases/corvale-0.0.2-linux-x86_64.tar.gz";

// SetUp writes the same text into the old folder. A folder without a marker file is refused, so a
// test that expects an install to go through needs this file in the old folder as well as in the
// package.
constexpr std::string_view k_marker_text = "Corvale's application folder\n";

// The two programs of a package at its top, with the given contents, and the folder's marker.
std::vector<PackageEntry> programs(const std::string& desktop, const std::string& cli) {
    return {{"corvale-desktop", Kind::file, desktop, 0755},
            {"corvale", Kind::file, cli, 0755},
            {"corvale-app-folder", Kind::file, std::string(k_marker_text), 0644}};
}

// Switches the effective user to "nobody" while it lives when the tests run as root, whom
// permission bits do not stop.
class NonRootScope {
  public:
    // Changes the effective user id alone. The real id stays root, which is what lets the
    // destructor switch back with seteuid(0). When the tests run as an ordinary user nothing is
    // switched, as permission bits already apply. If the switch fails the constructor throws, so
    // no test goes on as root by mistake.
    NonRootScope() : m_was_root(::geteuid() == 0) {
        if (m_was_root && ::seteuid(65534) != 0) {
            throw Error("cannot switch to the user nobody");
        }
    }
    ~NonRootScope() {
        if (m_was_root) {
            (void)::seteuid(0);
        }
    }

  private:
    bool m_was_root;
};

// Removes the folder, making its folders writable first.
void remove_writable(const fs::path& folder) {
    // A missing folder is no error, so loops can call this at the start of each pass, whether or
    // not the pass before left something.
    if (!fs::exists(folder)) {
        return;
    }
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
    // The iterator yields a folder before it descends into it, so the bits added in the body are
    // in place when the folder is opened. Links are passed over because is_directory and
    // permissions follow them and would change a folder outside the tree.
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (item.is_directory() && !item.is_symlink()) {
            fs::permissions(item.path(), fs::perms::owner_all, fs::perm_options::add);
        }
    }
    // Deleting an entry needs write permission on the folder that holds it, not on the entry, so
    // read-only files need no change before this.
    fs::remove_all(folder);
}

// Gives each test an old install beside which the updater works, and a fake server for the
// manifest and package. The addresses in the settings and manifest are published ones; the
// endpoint override sends them to the fake server, which is why an offer's package_url starts with
// the server's own base. A typical test calls serve or offer, spoils one thing, takes a snapshot
// of root and then calls download_and_install.
class UpdaterTest : public ::testing::Test {
  protected:
    // Tests also call this by hand after removing app, to return to the old install between the
    // cases of a loop. It puts back the two programs and the marker but clears nothing, so files
    // from an earlier case must be removed first.
    void SetUp() override {
        fs::create_directory(app);
        write_file(app / "corvale-desktop", "old desktop");
        write_file(app / "corvale", "old cli");
        write_file(app / "corvale-app-folder", k_marker_text);
        fs::permissions(app / "corvale-desktop", fs::perms(0755));
    }

    // An updater of version 0.0.1 for the test's application folder under the key.
    std::unique_ptr<Updater> updater(const std::string& public_key) const {
        // The running version is what offers are measured against: 0.0.2 counts as an update and
        // 0.0.1 does not. It is a setting, so it stays 0.0.1 even after a test has installed
        // something newer into app.
        return make_signed_updater({
            .manifest_url = "https://updates.example.test" + std::string(k_manifest_path),
            .public_key = public_key,
            .running_version = "0.0.1",
            .platform = "linux-x86_64",
            .app_folder = app,
        });
    }
    std::unique_ptr<Updater> updater() const { return updater(key().public_key_setting()); }
    // The test's updater with some settings changed.
    std::unique_ptr<Updater> updater_with(
        const std::function<void(UpdaterSettings&)>& adjust) const {
        // Starts from the same values as updater(), so a test states just the settings it changes.
        // The call gets them filled in and runs before they are moved into the new updater;
        // changing them later has no effect on it.
        UpdaterSettings settings{
            .manifest_url = "https://updates.example.test" + std::string(k_manifest_path),
            .public_key = key().public_key_setting(),
            .running_version = "0.0.1",
            .platform = "linux-x86_64",
            .app_folder = app,
        };
        adjust(settings);
        return make_signed_updater(std::move(settings));
    }

    // Whether the package was asked for since the requests were last cleared.
    bool package_requested() const {
        // Compares the whole path with k_package_path, so a package that a test serves under
        // another path does not count here. Tests clear the recorded requests after check, to see
        // what the install alone asked for.
        for (const auto& request : server.requests()) {
            if (request.path == k_package_path) {
                return true;
            }
        }
        return false;
    }

    // Serves a manifest offering the version with this signature file, and the package, giving
    // the package's size unless told otherwise.
    void serve(const std::string& version, const std::string& package,
               const std::string& signature_file, std::optional<std::size_t> size = {},
               bool give_size = true) {
        // The size can be true, false or absent. With no size given the package's own length is
        // written; a size of 10 writes 10 whatever the package holds; give_size false leaves the
        // member out, which the updater must tell apart from a wrong size.
        const std::string size_member =
            !give_size ? "" : R"(, "size": )" + std::to_string(size.value_or(package.size()));
        // The json_text alias is declared further down in the class; that compiles because member
        // function bodies see the complete class. The manifest also carries another platform's
        // entry and an unknown member named future, both of which the check has to pass over.
        const json_text manifest = R"({"version": ")" + version +
                                   R"(", "notes": "Faster.", "pub_date": "2026-12-01T00:00:00Z",
            "platforms": {
              "darwin-aarch64": {"url": "https://elsewhere.test/mac.tar.gz", "signature": "eA=="},
              "linux-x86_64": {"url": "https://downloads.example.test)" +
                                   std::string(k_package_path) + R"(", "signature": ")" +
                                   testing::base64(signature_file) + R"(")" + size_member +
                                   R"(}
            }, "future": [1, 2]})";
        // Replaces the replies set by an earlier call, so an offer made before must be given
        // another package address if it is still to fetch its own bytes.
        server.on("GET", std::string(k_manifest_path), testing::Reply{200, manifest});
        server.on("GET", std::string(k_package_path),
                  testing::Reply{200, package, "application/gzip"});
    }

    // Serves a package signed with the test key and returns what check offers.
    AvailableUpdate offer(const std::string& package) {
        // The default trusted comment is used here; tests about the signed version or platform
        // call serve with a comment of their own. An absent offer becomes an exception, since
        // dereferencing the empty optional would be undefined.
        serve("0.0.2", package, key().sign(package));
        const auto update = updater()->check();
        if (!update) {
            throw Error("no update offered");
        }
        return *update;
    }

    // One key pair is made at first use and kept for the rest of the process. A signature made in
    // one place therefore fits the public key of an updater made in another; a test that needs a
    // stranger's signature makes its own MinisignKey.
    static const MinisignKey& key() {
        static const MinisignKey shared;
        return shared;
    }

    using json_text = std::string;
    // The order of these members matters: the override reads the server's address and app is built
    // from root, so both sources must be initialised first. Destruction runs the other way round,
    // so the override is gone before the server it points to.
    FakeServer server;
    testing::EndpointBaseOverride endpoint{server.base_url()};
    testing::TempDir root;
    fs::path app = root.path() / "Corvale";
};

// Any version above 0.0.1 is offered, pre-releases included: 0.0.2-alpha ranks above 0.0.1, while
// 0.0.1-rc.1 ranks below it and 0.0.1+build.7 equals it. One signature serves all cases, as check
// weighs the manifest's version and leaves judging the signature to the install.
TEST_F(UpdaterTest, OffersOnlyAVersionNewerThanTheRunningOne) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0.0.2", true},       {"v0.0.2", true}, {"0.1.0", true},       {"1.0.0-rc.1", true},
        {"0.0.2-alpha", true}, {"0.0.1", false}, {"v0.0.1", false},     {"0.0.1+build.7", false},
        {"0.0.1-rc.1", false}, {"0.0.0", false}, {"0.0.0-beta", false},
    };
    const std::string signature_file = key().sign("package");
    for (const auto& [version, offered] : cases) {
        SCOPED_TRACE(version);
        serve(version, "package", signature_file);
        const auto update = updater()->check();
        ASSERT_EQ(update.has_value(), offered);
        if (offered) {
            // The version is passed on as the manifest wrote it, with a leading v if there was
            // one.
            EXPECT_EQ(update->version, version);
            EXPECT_EQ(update->package_url, server.base_url() + std::string(k_package_path));
            // The manifest holds the signature file in base64; the offer holds the decoded text,
            // ready for verification.
            EXPECT_EQ(update->signature, signature_file);
        }
    }
    EXPECT_EQ(server.requests().back().path, k_manifest_path);
}

TEST_F(UpdaterTest, CheckReportsAnUnusableManifest) {
    // An entry with both members the check asks for, so a case built around it fails for its
    // version alone.
    const std::string package_entry =
        R"("linux-x86_64": {"url": "https://d.test/p.tar.gz", "signature": "eA=="})";
    const std::vector<std::pair<testing::Reply, std::string>> cases = {
        {{200, "<html>"}, "update manifest is not JSON"},
        {{200, ""}, "update manifest is not JSON"},
        {{200, R"(["0.0.2"])"}, "update manifest is not a JSON object"},
        {{200, R"({"platforms": {)" + package_entry + "}}"}, "update manifest has no version"},
        {{200, R"({"version": 2, "platforms": {)" + package_entry + "}}"},
         "update manifest has no version"},
        {{200, R"({"version": "0.0.2"})"}, "update manifest has no package for linux-x86_64"},
        {{200, R"({"version": "0.0.2", "platforms": {"darwin-aarch64": {}}})"},
         "update manifest has no package for linux-x86_64"},
        {{200, R"({"version": "0.0.2", "platforms": {"linux-x86_64": {"signature": "eA=="}}})"},
         "update manifest has no package url for linux-x86_64"},
        {{200, R"({"version": "0.0.2", "platforms": {"linux-x86_64": {"url": "https://d/p"}}})"},
         "update manifest has no signature for linux-x86_64"},
        {{200, R"({"version": "0.0.2", "platforms": {"linux-x86_64": {"url": "https://d/p",
                   "signature": "not base64"}}})"},
         "update manifest signature is not base64"},
        {{200, R"({"version": "0.2", "platforms": {)" + package_entry + "}}"},
         "update manifest version is not a semantic version: 0.2"},
        {{404, "{}"}, "cannot fetch the update manifest: the server answered 404 Not Found"},
    };
    // The 404 case answers with a body that is valid JSON but has no version. The expected text is
    // about the status, so the status has to be looked at before the body.
    for (const auto& [reply, expected] : cases) {
        SCOPED_TRACE(reply.body);
        server.on("GET", std::string(k_manifest_path), reply);
        EXPECT_EQ(error_of([&] { updater()->check(); }), expected);
    }
}

TEST_F(UpdaterTest, InstallsAPackageSignedWithTheBuildKeyInEitherAlgorithm) {
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "Ed" : "ED");
        // An installed 0.0.2 is not installed again.
        remove_writable(app);
        SetUp();
        // Covers the shapes a tar may take: names with a leading ./, an entry for the top itself,
        // files whose folder has no entry of its own, such as share/readme, and a folder entry
        // that comes after the file in it. The link share/bin climbs one level but still ends
        // inside the package, so it is allowed.
        const std::string package = testing::make_package({
            {"./", Kind::folder, "", 0755},
            {"./corvale-desktop", Kind::file, legacy ? "desktop Ed" : "desktop ED", 0755},
            {"./corvale", Kind::file, "new cli", 0755},
            {"./corvale-app-folder", Kind::file, std::string(k_marker_text), 0644},
            {"./lib", Kind::folder, "", 0755},
            {"./lib/libmail.so.1", Kind::file, "library", 0644},
            {"./lib/libmail.so", Kind::symlink, "libmail.so.1"},
            {"./lib/same.so", Kind::hardlink, "./lib/libmail.so.1"},
            {"./share/readme", Kind::file, "hello", 0644},
            {"./share/bin", Kind::symlink, "../corvale"},
            {"./locked/data", Kind::file, "kept", 0444},
            {"./locked", Kind::folder, "", 0555},
        });
        // The legacy flag picks the older of minisign's two formats, Ed, which signs the file
        // itself; ED signs a hash of it. An updater has to accept both.
        serve("0.0.2", package, key().sign(package, legacy));
        const auto update = updater()->check();
        ASSERT_TRUE(update);

        // A second updater does the install, so everything it needs must be in the settings and
        // the offer; nothing may depend on an earlier check by the same object.
        updater()->download_and_install(*update);

        EXPECT_EQ(read_file(app / "corvale-desktop"), legacy ? "desktop Ed" : "desktop ED");
        EXPECT_EQ(read_file(app / "corvale"), "new cli");
        EXPECT_EQ(read_file(app / "lib" / "libmail.so"), "library");
        EXPECT_EQ(read_file(app / "lib" / "same.so"), "library");
        EXPECT_EQ(read_file(app / "share" / "bin"), "new cli");
        EXPECT_EQ(read_file(app / "locked" / "data"), "kept");
        EXPECT_EQ(fs::status(app / "corvale-desktop").permissions() & fs::perms::owner_exec,
                  fs::perms::owner_exec);
        // Only the application folder remains: the old version and the staging folder are gone.
        std::vector<fs::path> beside;
        // Lists the parent folder and not app, because the staging folder is made beside the
        // application folder.
        for (const auto& item : fs::directory_iterator(root.path())) {
            beside.push_back(item.path().filename());
        }
        EXPECT_EQ(beside, std::vector<fs::path>{"Corvale"});
    }
}

TEST_F(UpdaterTest, ClearsWhatAnInterruptedUpdateLeftAndInstalls) {
    // Killed while unpacking: the package is still there, so the tree was never swapped in.
    const fs::path leftover = root.path() / ".Corvale.update";
    // The read-only mode is set last, since the test could not write into the folder afterwards.
    // An ordinary user cannot delete files from such a folder, so the clearing has to add the
    // write bit first.
    fs::create_directories(leftover / "Corvale" / "half");
    write_file(leftover / "package.tar.gz", "a package");
    write_file(leftover / "Corvale" / "half" / "corvale-desktop", "half written");
    fs::permissions(leftover / "Corvale" / "half", fs::perms(0555));

    // The argument is evaluated before the install is called, so the check inside offer meets the
    // leftover first and the install after it.
    updater()->download_and_install(offer(testing::make_package(programs("new", "cli"))));

    EXPECT_EQ(read_file(app / "corvale-desktop"), "new");
    EXPECT_FALSE(fs::exists(leftover));
}

// Each case turns a correctly signed update into one that must be refused.
struct Refusal {
    std::string name;
    // Gets the offer that check returned and a copy of the package. It may change either: the
    // offer is then installed as changed, and the copy is what the server sends.
    std::function<void(AvailableUpdate&, std::string& served_package)> spoil;
    std::string expected;
};

std::string replace_line(const std::string& text, std::size_t index, const std::string& line) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string each; std::getline(in, each);) {
        lines.push_back(each);
    }
    lines.at(index) = line;
    std::string out;
    for (const std::string& each : lines) {
        out += each + "\n";
    }
    return out;
}

// Reads twice and returns the second line, the base64 signature that follows the untrusted
// comment.
std::string signature_line(const std::string& signature_file) {
    std::istringstream in(signature_file);
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    return line;
}

// Each case starts from a good signature and spoils one part of it. The expected texts show which
// check answers: form, algorithm, key id, trusted comment and at last the package. A spoiled
// signature must be refused for its own reason, not for a package that merely fails to match.
TEST_F(UpdaterTest, RefusesEverySignatureThatIsNotOursAndChangesNothing) {
    const std::string package = testing::make_package(programs("evil desktop", "evil cli"));
    const MinisignKey other_key;
    const std::vector<Refusal> cases = {
        {"signed with another key",
         [&](AvailableUpdate& update, std::string&) { update.signature = other_key.sign(package); },
         "update package was signed with another key"},
        {"key id changed to the build key's",
         [&](AvailableUpdate& update, std::string&) {
             // Another key's signature carrying the build key's id still does not verify.
             const auto own = net::decode_base64_padded(signature_line(update.signature));
             // The decoded line starts with two bytes of algorithm and eight of key id, followed
             // by the signature itself. Copying bytes 2 to 9 from the build key's signature gets
             // past the comparison of ids. The file's last line still covers the original
             // signature and its trusted comment, so the mismatch is reported there.
             auto forged = *net::decode_base64_padded(signature_line(other_key.sign(package)));
             forged.replace(2, 8, own->substr(2, 8));
             update.signature = replace_line(update.signature, 1, testing::base64(forged));
         },
         "update signature's trusted comment does not match"},
        {"key id changed",
         [](AvailableUpdate& update, std::string&) {
             auto bytes = *net::decode_base64_padded(signature_line(update.signature));
             // Byte 5 lies within the key id, which takes bytes 2 to 9. Flipping one bit is enough
             // to name another key, although the signature that follows is genuine.
             bytes[5] = static_cast<char>(bytes[5] ^ 1);
             update.signature = replace_line(update.signature, 1, testing::base64(bytes));
         },
         "update package was signed with another key"},
        {"signature truncated",
         [](AvailableUpdate& update, std::string&) {
             update.signature.resize(update.signature.size() / 2);
         },
         "update signature is not a minisign signature"},
        {"global signature cut off",
         [](AvailableUpdate& update, std::string&) {
             // The search starts at size - 2 to step over the newline that ends the file, and so
             // finds the one that ends the third line. Keeping everything up to and including it
             // leaves three whole lines of four.
             update.signature = update.signature.substr(
                 0, update.signature.rfind('\n', update.signature.size() - 2) + 1);
         },
         "update signature is not a minisign signature"},
        {"trusted comment changed",
         [](AvailableUpdate& update, std::string&) {
             // The trusted comment is covered by the signature on the last line, so new text in it
             // is noticed even though the package's own signature is untouched.
             update.signature = replace_line(update.signature, 2, "trusted comment: timestamp:2");
         },
         "update signature's trusted comment does not match"},
        {"unknown algorithm",
         [](AvailableUpdate& update, std::string&) {
             auto bytes = *net::decode_base64_padded(signature_line(update.signature));
             // The second byte of the algorithm tells the two formats apart, d or D; X is neither.
             bytes[1] = 'X';
             update.signature = replace_line(update.signature, 1, testing::base64(bytes));
         },
         "update signature uses an unknown algorithm"},
        {"one package byte changed",
         [](AvailableUpdate&, std::string& served) { served[served.size() / 2] ^= 0x01; },
         "update package does not match its signature"},
        {"empty signature", [](AvailableUpdate& update, std::string&) { update.signature.clear(); },
         "update signature is not a minisign signature"},
    };
    for (const bool legacy : {false, true}) {
        for (const Refusal& refusal : cases) {
            SCOPED_TRACE(refusal.name + (legacy ? " (Ed)" : " (ED)"));
            serve("0.0.2", package, key().sign(package, legacy));
            // Offer and served bytes are made anew in each pass, because spoil changes them in
            // place.
            auto update = updater()->check();
            ASSERT_TRUE(update);
            std::string served = package;
            refusal.spoil(*update, served);
            // Replaces the reply that serve set up, after the signature was made, so a changed
            // byte reaches the updater under a signature for the unchanged package.
            server.on("GET", std::string(k_package_path),
                      testing::Reply{200, served, "application/gzip"});
            // Taken of the temporary root and not just of app, so a staging folder left beside it
            // would show up as a difference.
            const auto before = testing::snapshot(root.path());

            EXPECT_EQ(error_of([&] { updater()->download_and_install(*update); }),
                      refusal.expected);

            EXPECT_EQ(testing::snapshot(root.path()), before);
        }
    }
}

TEST_F(UpdaterTest, RefusesUnsafeOrIncompletePackagesEvenWhenSignedAndChangesNothing) {
    // Adds the case's entries to an otherwise complete package. Without the two programs and the
    // marker, a case could be refused for a missing file and say nothing about its own entry.
    const auto with_programs = [](std::vector<PackageEntry> extra) {
        std::vector<PackageEntry> entries = programs("new desktop", "new cli");
        entries.insert(entries.end(), extra.begin(), extra.end());
        return testing::make_package(entries);
    };
    // Links are judged by where they lead, not by how their text reads. The target here/../x looks
    // as if it stayed inside, but here is a link to the top, so the step up from it leaves the
    // package. The link up to .. is refused itself, before up/owned could be written through it.
    // Devices and pipes are refused by kind.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {with_programs({{"/etc/corvale-owned", Kind::file, "x"}}),
         "update package entry has an absolute path: /etc/corvale-owned"},
        {with_programs({{"../Corvale-owned", Kind::file, "x"}}),
         "update package entry leaves the package: ../Corvale-owned"},
        {with_programs({{"lib/../../owned", Kind::file, "x"}}),
         "update package entry leaves the package: lib/../../owned"},
        {with_programs({{"lib/passwd", Kind::symlink, "/etc/passwd"}}),
         "update package link points outside the package: lib/passwd -> /etc/passwd"},
        {with_programs({{"lib/up", Kind::symlink, "../../Corvale"}}),
         "update package link points outside the package: lib/up -> ../../Corvale"},
        {with_programs({{"back", Kind::symlink, "../.Corvale.update/corvale"}}),
         "update package link points outside the package: back -> ../.Corvale.update/corvale"},
        {with_programs({{"here", Kind::symlink, "."}, {"out", Kind::symlink, "here/../x"}}),
         "update package link points outside the package: out -> here/../x"},
        {with_programs({{"up", Kind::symlink, ".."}, {"up/owned", Kind::file, "x"}}),
         "update package link points outside the package: up -> .."},
        {with_programs({{"empty", Kind::symlink, ""}}),
         "update package link points outside the package: empty -> "},
        {with_programs({{"shadow", Kind::hardlink, "../outside"}}),
         "update package link points outside the package: shadow -> ../outside"},
        {with_programs({{"shadow", Kind::hardlink, "/etc/passwd"}}),
         "update package link points outside the package: shadow -> /etc/passwd"},
        {with_programs({{"pipe", Kind::fifo, ""}}),
         "update package entry is not a file, folder or link: pipe"},
        {with_programs({{"null", Kind::char_device, ""}}),
         "update package entry is not a file, folder or link: null"},
        {testing::make_package({{"corvale", Kind::file, "cli only", 0755}}),
         "update package has no corvale-desktop at its top"},
        {testing::make_package({{"bin/corvale-desktop", Kind::file, "x", 0755},
                                {"bin/corvale", Kind::file, "x", 0755}}),
         "update package has no corvale-desktop at its top"},
        {testing::make_package({{"corvale-desktop", Kind::file, "desktop only", 0755}}),
         "update package has no corvale at its top"},
        {testing::make_package(
             {{"corvale-desktop", Kind::file, "x", 0755}, {"corvale", Kind::file, "x", 0755}}),
         "update package has no corvale-app-folder at its top"},
        {"not a tar at all", "update package is not a gzip'd tar: Unrecognized archive format"},
    };
    // The expected text serves as the trace, since the package is binary.
    for (const auto& [package, expected] : cases) {
        SCOPED_TRACE(expected);
        // offer signs the package with the build key, so the signature check passes and the
        // refusal has to come from the content.
        const AvailableUpdate update = offer(package);
        const auto before = testing::snapshot(root.path());

        EXPECT_EQ(error_of([&] { updater()->download_and_install(update); }), expected);

        EXPECT_EQ(testing::snapshot(root.path()), before);
    }
}

TEST_F(UpdaterTest, ABuildWithoutAUsableKeyRefusesEveryUpdateBeforeAsking) {
    // Made under the proper key, so the offer itself is good and the key setting of the updater is
    // the one thing that can stop it.
    const AvailableUpdate update = offer(testing::make_package(programs("new", "cli")));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "this build has no update key, so it installs no updates"},
        {"not base64!", "update key of this build is not base64"},
        {testing::base64("RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3\n"),
         "update key of this build is not a minisign public key"},
    };
    // Drops the requests that offer made, so that the count of 0 below speaks for the calls in the
    // loop alone.
    server.clear_requests();
    const auto before = testing::snapshot(root.path());
    // The three keys fail at successive steps: none is set, the text is not base64, and the text
    // decodes but has not the form of a public key. Both check and install must look at the key
    // before they ask the server for anything.
    for (const auto& [public_key, expected] : cases) {
        SCOPED_TRACE(public_key);
        EXPECT_EQ(error_of([&] { updater(public_key)->check(); }), expected);
        EXPECT_EQ(error_of([&] { updater(public_key)->download_and_install(update); }), expected);
    }
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(testing::snapshot(root.path()), before);
}

TEST_F(UpdaterTest, AFolderTheUserCannotWriteGivesTheSystemErrorAndChangesNothing) {
    const AvailableUpdate update = offer(testing::make_package(programs("new", "cli")));
    const auto before = testing::snapshot(root.path());
    // The staging folder is made in the parent, so the parent is what must be read-only. Mode 0555
    // still lets the user nobody list and enter it, which leaves creating the folder as the step
    // that fails.
    fs::permissions(root.path(), fs::perms(0555));

    // The updater is made before the user is switched, so that just the install runs as nobody.
    const auto updater_of_this_build = updater();
    std::string error;
    {
        const NonRootScope nobody;
        error = error_of([&] { updater_of_this_build->download_and_install(update); });
    }
    // Restores the mode before the snapshot is compared and before the temporary folder is
    // deleted, which needs write permission.
    fs::permissions(root.path(), fs::perms(0700));

    // The message names the resolved path, so the expected text resolves it as well; a temporary
    // folder may lie behind a link.
    EXPECT_EQ(error, "cannot create " + (fs::canonical(root.path()) / ".Corvale.update").string() +
                         ": Permission denied");
    EXPECT_EQ(testing::snapshot(root.path()), before);
}

TEST_F(UpdaterTest, DownloadFailureIsReportedWithTheServersAnswer) {
    AvailableUpdate update = offer(testing::make_package(programs("new", "cli")));
    // The signature stays good and names the offered release, so the install gets as far as the
    // download, where the server has no reply for this path.
    update.package_url = server.base_url() + "/releases/missing.tar.gz";
    const auto before = testing::snapshot(root.path());

    EXPECT_EQ(error_of([&] { updater()->download_and_install(update); }),
              "cannot download the update: the server answered 404 Not Found");
    EXPECT_EQ(testing::snapshot(root.path()), before);
}

TEST_F(UpdaterTest, InstallsOnlyWhatTheSignatureNamesAsTheOfferedRelease) {
    const std::string package = testing::make_package(programs("new desktop", "new cli"));
    // The signed items may stand among others, apart by blanks or tabs, and the manifest may
    // write the same version with a leading "v".
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"0.0.2", "version:0.0.2 platform:linux-x86_64"},
        {"v0.0.2", "timestamp:17\tfile:corvale.tar.gz  platform:linux-x86_64\tversion:0.0.2"},
    };
    // The items are compared by meaning: an offer of v0.0.2 fits a signed version:0.0.2. Their
    // order is free, and unknown items such as timestamp and file are passed over.
    for (const auto& [offered, comment] : accepted) {
        SCOPED_TRACE(comment);
        remove_writable(app);
        SetUp();
        // The third argument is the whole trusted comment, which here has to name both a version
        // and a platform.
        serve(offered, package, key().sign(package, false, comment));
        const auto update = updater()->check();
        ASSERT_TRUE(update);

        updater()->download_and_install(*update);

        EXPECT_EQ(read_file(app / "corvale-desktop"), "new desktop");
    }
}

TEST_F(UpdaterTest, RefusesARollbackOrAnotherPlatformsPackageBeforeFetchingItAndChangesNothing) {
    // An old package, signed in its day, offered as a new version.
    const std::string package = testing::make_package(programs("old desktop", "old cli"));
    // The first member is what the manifest claims and the second what the key holder signed. The
    // signed text decides; a manifest can be changed without the key, a trusted comment cannot.
    struct Case {
        std::string offered;
        std::string comment;
        std::string expected;
    };
    // Values must match in full: linux-x86_64-musl starts with the right platform and is still
    // refused, and myversion: is not taken for version:. An item given twice is refused even when
    // one of the two fits, so there is no choice between them to make.
    const std::vector<Case> cases = {
        {"9.9.9", testing::release_comment("0.0.1"),
         "update package is signed as version 0.0.1, but the manifest offers 9.9.9"},
        {"9.9.9", testing::release_comment("0.0.2"),
         "update package is signed as version 0.0.2, but the manifest offers 9.9.9"},
        {"0.0.2", testing::release_comment("0.0.2-rc.1"),
         "update package is signed as version 0.0.2-rc.1, but the manifest offers 0.0.2"},
        {"0.0.2", testing::release_comment("0.0.2", "linux-aarch64"),
         "update package is signed for linux-aarch64, not for linux-x86_64"},
        {"0.0.2", testing::release_comment("0.0.2", "linux-x86_64-musl"),
         "update package is signed for linux-x86_64-musl, not for linux-x86_64"},
        {"0.0.2", "timestamp:1\tfile:package", "update signature does not name one version"},
        {"0.0.2", "timestamp:1\tversion:\tplatform:linux-x86_64",
         "update signature's version is not a semantic version: "},
        {"0.0.2", "version:0.0.2 version:9.9.9 platform:linux-x86_64",
         "update signature does not name one version"},
        {"0.0.2", "myversion:0.0.2 platform:linux-x86_64",
         "update signature does not name one version"},
        {"0.0.2", "version:0.0.2", "update signature does not name one platform"},
        {"0.0.2", "version:0.0.2 platform:linux-x86_64 platform:linux-aarch64",
         "update signature does not name one platform"},
        {"0.0.2", "version:two platform:linux-x86_64",
         "update signature's version is not a semantic version: two"},
    };
    for (const bool legacy : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.comment + (legacy ? " (Ed)" : " (ED)"));
            serve(c.offered, package, key().sign(package, legacy, c.comment));
            const auto update = updater()->check();
            ASSERT_TRUE(update);
            // Cleared after check, so that package_requested answers for the install alone.
            server.clear_requests();
            const auto before = testing::snapshot(root.path());

            EXPECT_EQ(error_of([&] { updater()->download_and_install(*update); }), c.expected);

            EXPECT_EQ(testing::snapshot(root.path()), before);
            // The trusted comment is judged from the signature in the offer, so nothing has to be
            // downloaded to refuse these cases.
            EXPECT_FALSE(package_requested());
        }
    }
}

TEST_F(UpdaterTest, RefusesAPackageSignedAsTheRunningVersionOrOlderWhateverTheOffer) {
    // An offer kept from an earlier check, or a running version newer than the manifest's.
    const std::string package = testing::make_package(programs("old desktop", "old cli"));
    // An equal version is refused along with lower ones: 0.0.1 is not newer than the running
    // 0.0.1, and 0.0.1-rc.1 ranks below it.
    for (const std::string version : {"0.0.1", "0.0.1-rc.1", "0.0.0"}) {
        SCOPED_TRACE(version);
        serve(version, package, key().sign(package, false, testing::release_comment(version)));
        // Written out by hand because check would not offer these versions. Offer and signature
        // agree with each other, so the comparison with the running version is what remains to
        // refuse them. The members are version, address, signature and size, in this order.
        const AvailableUpdate stale{version, server.base_url() + std::string(k_package_path),
                                    key().sign(package, false, testing::release_comment(version)),
                                    package.size()};
        const auto before = testing::snapshot(root.path());

        EXPECT_EQ(error_of([&] { updater()->download_and_install(stale); }),
                  "update package version " + version + " is not newer than the running 0.0.1");

        EXPECT_EQ(testing::snapshot(root.path()), before);
    }
}

TEST_F(UpdaterTest, RefusesAManifestLargerThan64KiBWithoutHoldingIt) {
    const std::string signature = testing::base64(key().sign("package"));
    // Valid JSON, padded with blanks to the size.
    const auto manifest_of_size = [&](std::size_t size) {
        // The size must be at least that of the text built here, or the subtraction wraps to a
        // huge count. The blanks go in before the closing brace: with a text of 600 bytes and a
        // size of 65536, 64936 of them are added and the result is still one valid JSON object.
        std::string manifest = R"({"version": "0.0.2", "platforms": {"linux-x86_64": {"url":
            "https://d.test/p.tar.gz", "signature": ")" +
                               signature + R"("}}})";
        manifest.insert(manifest.size() - 1, size - manifest.size(), ' ');
        return manifest;
    };
    // 65536 bytes are exactly 64 KiB, the largest manifest that is accepted.
    server.on("GET", std::string(k_manifest_path), testing::Reply{200, manifest_of_size(65536)});
    const auto at_cap = updater()->check();
    ASSERT_TRUE(at_cap);
    EXPECT_EQ(at_cap->version, "0.0.2");

    // One byte above the limit, and 8 << 20, which is 8 MiB. Both are valid JSON, so size is the
    // one reason to refuse them.
    for (const std::size_t size : {std::size_t{65537}, std::size_t{8} << 20}) {
        SCOPED_TRACE(size);
        server.on("GET", std::string(k_manifest_path), testing::Reply{200, manifest_of_size(size)});
        EXPECT_EQ(error_of([&] { updater()->check(); }), "update manifest is larger than 64 KiB");
    }
}

TEST_F(UpdaterTest, RefusesAPackageLargerThanTheManifestSaysOrTheCeilingAndChangesNothing) {
    const std::string package = testing::make_package(programs("new desktop", "new cli"));
    const std::string signature = key().sign(package);
    const std::size_t size = package.size();
    struct Case {
        std::string name;
        std::optional<std::size_t> manifest_size;  // none: the manifest gives no size
        std::uint64_t ceiling;
        std::string expected;
    };
    // The smaller of the two limits holds, and the message tells which it was. In the last case
    // the manifest gives the true size but the ceiling is one byte less, so the ceiling is named.
    // Without a size in the manifest the ceiling is the limit that is left.
    const std::vector<Case> cases = {
        {"a byte more than the manifest says", size - 1, k_max_package_size,
         "update package is larger than the " + std::to_string(size - 1) +
             " bytes the manifest gives"},
        {"much more than the manifest says", 10, k_max_package_size,
         "update package is larger than the 10 bytes the manifest gives"},
        {"no size, above the ceiling", std::nullopt, size - 1,
         "update package is larger than the " + std::to_string(size - 1) +
             " bytes an update may take"},
        {"a size above the ceiling", size, size - 1,
         "update package is larger than the " + std::to_string(size - 1) +
             " bytes an update may take"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty manifest_size has to mean that the member is left out. serve would otherwise
        // write the package's true size in its place, hence the second argument made from
        // has_value.
        serve("0.0.2", package, signature, c.manifest_size, c.manifest_size.has_value());
        const auto update = updater()->check();
        ASSERT_TRUE(update);
        // Compares two optionals, so a missing size must arrive as none and not as 0.
        EXPECT_EQ(update->size, c.manifest_size);
        const auto before = testing::snapshot(root.path());

        EXPECT_EQ(error_of([&] {
                      updater_with([&](UpdaterSettings& settings) {
                          settings.max_package_size = c.ceiling;
                      })->download_and_install(*update);
                  }),
                  c.expected);

        EXPECT_EQ(testing::snapshot(root.path()), before);
    }
    // At the limit exactly, and without a size in the manifest, the package is taken.
    serve("0.0.2", package, signature, std::nullopt, false);
    // The ceiling equals the package's size, so the limit itself is still allowed and the refusal
    // starts one byte above it.
    updater_with([&](UpdaterSettings& settings) {
        settings.max_package_size = size;
    })->download_and_install(*updater()->check());
    EXPECT_EQ(read_file(app / "corvale-desktop"), "new desktop");
}

TEST_F(UpdaterTest, ManifestSizeThatIsNoNumberOfBytesIsRefused) {
    // The texts go into the JSON as they stand: a negative number, a fraction, a string of digits
    // and null. A null is refused too and does not pass for a member that was left out.
    for (const std::string size : {"-1", "1.5", "\"12\"", "null"}) {
        SCOPED_TRACE(size);
        server.on("GET", std::string(k_manifest_path),
                  testing::Reply{200, R"({"version": "0.0.2", "platforms": {"linux-x86_64": {
                      "url": "https://d.test/p", "signature": "eA==", "size": )" +
                                          size + "}}}"});
        EXPECT_EQ(error_of([&] { updater()->check(); }),
                  "update manifest package size is not a number of bytes");
    }
}

TEST_F(UpdaterTest, ATransferThatStallsEndsAfterTheLimitAndChangesNothing) {
    const AvailableUpdate update = offer(testing::make_package(programs("new", "cli")));
    // The stall limit is lowered to one second, so that silence is noticed quickly. The base is a
    // parameter because the check must reach the stalling server, while the install takes the
    // package's address from its offer.
    const auto stalling_updater = [&](const std::string& base) {
        return updater_with([&](UpdaterSettings& settings) {
            settings.manifest_url = base + std::string(k_manifest_path);
            settings.stall_limit = std::chrono::seconds(1);
        });
    };
    // The bytes are sent once and then the server falls silent, so the limit is met before the
    // status line, before the body and within it. The announced length of 1000 is not reached in
    // either of the last two, so the transfer cannot end by itself.
    const std::vector<std::pair<std::string, std::string>> servers = {
        {"", "nothing at all"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "headers, then nothing"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"version\": ",
         "some body, then nothing"},
    };
    for (const auto& [bytes, name] : servers) {
        SCOPED_TRACE(name);
        {
            testing::RawServer stalling(bytes, testing::AfterScript::Stall);
            // The manifest's address is the published one; the override sends it to the server.
            const testing::EndpointBaseOverride to_stalling(stalling.base_url());
            const auto checked = testing::result_despite_stall(stalling, [&] {
                return error_of([&] { stalling_updater(stalling.base_url())->check(); });
            });
            EXPECT_EQ(checked,
                      "cannot fetch the update manifest: the server sent nothing for 1 second");
        }
        {
            // A new server for the install, as the first one has already played its script to the
            // check.
            testing::RawServer stalling(bytes, testing::AfterScript::Stall);
            AvailableUpdate from_stalling = update;
            from_stalling.package_url = stalling.base_url() + "/package.tar.gz";
            const auto before = testing::snapshot(root.path());
            const auto installed = testing::result_despite_stall(stalling, [&] {
                return error_of([&] {
                    stalling_updater(server.base_url())->download_and_install(from_stalling);
                });
            });
            EXPECT_EQ(installed,
                      "cannot download the update: the server sent nothing for 1 second");
            // The staging folder made for the download must be gone again, although the transfer
            // ended in an error.
            EXPECT_EQ(testing::snapshot(root.path()), before);
        }
    }
}

// A package of the two programs and random letters and digits that gzip can shrink by only a
// quarter, so that it takes a while to come at a given rate; the data lies in lib/data.
std::string package_with_data(std::size_t size, std::string* data_out = nullptr) {
    // There are 64 characters, so each byte carries 6 bits of chance out of 8 and a packed size of
    // about three quarters is the least to expect: 26000 bytes come to some 19500. The timings of
    // the tests that call this are worked out from that ratio.
    constexpr std::string_view k_alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The fixed seed gives the same bytes in each run, so sizes and durations do not vary. 64
    // divides the generator's range of 2^32, so the remainder favours no character.
    std::mt19937 random(29);
    std::string data(size, '\0');
    for (char& byte : data) {
        byte = k_alphabet[random() % k_alphabet.size()];
    }
    std::vector<PackageEntry> entries = programs("new", "cli");
    entries.push_back({"lib/data", Kind::file, data, 0644});
    // Lets a caller compare the installed file with what was packed; callers that need just the
    // package pass nothing.
    if (data_out != nullptr) {
        *data_out = data;
    }
    return testing::make_package(entries);
}

// Runs the call on another thread and returns its result, or none when it has not returned
// within 20 s; the server is shut down either way, so the call then ends.
template <typename Call>
std::optional<std::string> result_within_20s(std::optional<testing::TrickleServer>& server,
                                             Call call) {
    // launch::async makes sure of a thread of its own. A deferred call would not start until get,
    // and the wait would report it as not ready.
    auto pending = std::async(std::launch::async, std::move(call));
    const bool answered = pending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The order matters: get blocks until the call returns, so the server has to go first to cut
    // off a transfer that is still running. This is why the caller passes an optional, which can
    // be emptied here.
    server.reset();
    std::string result = pending.get();
    // A late result is dropped even if its text would be right, so a limit that works too slowly
    // fails the comparison.
    if (!answered) {
        return std::nullopt;
    }
    return result;
}

TEST_F(UpdaterTest, ASlowServerThatNeverStallsCannotHoldTheCheckOrTheDownloadForEver) {
    const std::string package = testing::make_package(programs("new", "cli"));
    const AvailableUpdate update = offer(package);
    // One byte every 100 ms never trips the stall limit, yet would take 100 s for the manifest
    // and hours for the package; the limits here are lowered from a minute to a second.
    const auto limited_updater = [&](const std::string& base) {
        // With a grace of one second the transfer is judged almost at once: at 10 bytes a second
        // it is far below the 1000 asked for. The manifest has a plain time limit, the package a
        // least average rate.
        return updater_with([&](UpdaterSettings& settings) {
            settings.manifest_url = base + std::string(k_manifest_path);
            settings.manifest_time_limit = std::chrono::seconds(1);
            settings.package_min_rate = {1000, std::chrono::seconds(1)};
        });
    };
    {
        // Blanks are harmless before a JSON text, so what ends this transfer is its duration and
        // not its content.
        std::optional<testing::TrickleServer> trickling(std::in_place, std::string(1000, ' '),
                                                        std::chrono::milliseconds(100));
        const testing::EndpointBaseOverride to_trickling(trickling->base_url());
        const auto updater_for_trickling = limited_updater(trickling->base_url());
        EXPECT_EQ(result_within_20s(
                      trickling, [&] { return error_of([&] { updater_for_trickling->check(); }); }),
                  "cannot fetch the update manifest: the transfer took longer than 1 second");
    }
    {
        std::optional<testing::TrickleServer> trickling(std::in_place, std::string(100000, 'x'),
                                                        std::chrono::milliseconds(100));
        AvailableUpdate from_trickling = update;
        from_trickling.package_url = trickling->base_url() + "/package.tar.gz";
        // Matches the length the server will send, so the package is not refused for its size. At
        // 10 bytes a second it would take 10000 seconds, nearly three hours.
        from_trickling.size = 100000;
        const auto before = testing::snapshot(root.path());
        const auto updater_for_download = limited_updater(server.base_url());
        EXPECT_EQ(
            result_within_20s(trickling,
                              [&] {
                                  return error_of([&] {
                                      updater_for_download->download_and_install(from_trickling);
                                  });
                              }),
            "cannot download the update: the transfer averaged under 1000 bytes a second");
        // No staging folder is left, and nothing holds the next update back.
        EXPECT_EQ(testing::snapshot(root.path()), before);
    }
    // The same limits with a server that answers normally: the install goes through, which also
    // shows that the failed one gave up its lock.
    limited_updater(server.base_url())->download_and_install(update);
    EXPECT_EQ(read_file(app / "corvale-desktop"), "new");
}

TEST_F(UpdaterTest, AThrottledLinkJustAboveTheLeastRateInstallsAndOneJustBelowIsRefused) {
    // The built-in floor, with its grace lowered from a minute to six seconds; a package of 20 KB
    // comes in pieces every 100 ms, for about eight seconds. A link a
    // quarter above the floor stays above it while its first piece is late by up to a fifth of
    // the grace, 1.2 s, room for a busy machine to start the answer late.
    ASSERT_EQ(k_package_min_rate.grace, std::chrono::seconds(60));
    std::string data;
    const std::string package = package_with_data(26000, &data);
    AvailableUpdate update = offer(package);
    // Only the grace is lowered; the rate is the built-in one, 2 KiB or 2048 bytes a second, so a
    // change to the constant is felt by this test. The package has to take longer than the 6
    // seconds, or its rate would not be judged at all.
    const auto at_the_floor = updater_with([&](UpdaterSettings& settings) {
        settings.package_min_rate = {k_package_min_rate.bytes_per_second, std::chrono::seconds(6)};
    });
    // The piece sets the rate, as one is sent every 100 ms: 164 bytes make 1640 a second, under
    // the floor of 2048, and 256 make 2560, above it. At the higher rate some 19500 bytes take
    // about 7.6 seconds, past the grace of 6.
    const auto download_in_pieces_of = [&](std::size_t piece) {
        std::optional<testing::TrickleServer> trickling(std::in_place, package,
                                                        std::chrono::milliseconds(100), piece);
        AvailableUpdate from_trickling = update;
        from_trickling.package_url = trickling->base_url() + "/package.tar.gz";
        return result_within_20s(trickling, [&] {
            return error_of([&] { at_the_floor->download_and_install(from_trickling); });
        });
    };
    {
        SCOPED_TRACE("1.6 KiB a second, a fifth below the floor");
        const auto before = testing::snapshot(root.path());
        EXPECT_EQ(download_in_pieces_of(164),
                  "cannot download the update: the transfer averaged under 2 KiB a second");
        EXPECT_EQ(testing::snapshot(root.path()), before);
    }
    {
        SCOPED_TRACE("2.5 KiB a second, a quarter above the floor");
        // error_of gives the text "no error" when the call throws nothing, so success and refusal
        // are compared in the same way.
        EXPECT_EQ(download_in_pieces_of(256), "no error");
        // The comparison stands inside EXPECT_TRUE, so a difference does not print 26000 bytes
        // twice.
        EXPECT_TRUE(read_file(app / "lib" / "data") == data);
    }
}

TEST_F(UpdaterTest, APauseShorterThanTheStallLimitIsLeftOutOfTheLeastRateOnlyUpToItsAllowance) {
    // The built-in floor with its times lowered: a grace of 3 s, silences of half a second or
    // more left out up to 4 s in all, and a stall limit of 8 s. A host that pauses again and
    // again is cut off once the grace and the allowance have passed, 7 s, unless it averages
    // the floor over all but 4 s of that time; the test waits 20 s before it gives up.
    ASSERT_EQ(k_package_min_rate.least_pause, std::chrono::seconds(5));
    ASSERT_EQ(k_package_min_rate.pause_allowance, std::chrono::minutes(5));
    std::string data;
    const std::string package = package_with_data(8000, &data);
    const std::string large_package = package_with_data(60000);
    const auto with_pauses = updater_with([&](UpdaterSettings& settings) {
        settings.stall_limit = std::chrono::seconds(8);
        // In order: the least rate, the grace before it is judged, the shortest silence that
        // counts as a pause, and the sum of pauses that may be left out. The pauses of 3 seconds
        // below exceed the half second but stay under the stall limit of 8, so the rate has to
        // decide.
        settings.package_min_rate = {k_package_min_rate.bytes_per_second, std::chrono::seconds(3),
                                     std::chrono::milliseconds(500), std::chrono::seconds(4)};
    });
    struct Case {
        std::string name;
        // A reference, so that the packages are not copied into each case. Both strings are locals
        // declared before the cases and outlive them.
        const std::string& package;
        std::size_t piece;  // sent every 10 ms
        testing::TricklePauses pauses;
        std::string expected;
    };
    const std::string too_slow =
        "cannot download the update: the transfer averaged under 2 KiB a second";
    // In the first case 41 bytes every 10 ms make 4100 a second. Its pause comes after half the
    // package and one byte more, so a second pause would need more bytes than there are. In the
    // last case three bursts, 3072 bytes, have come by 7 seconds; with 4 seconds left out the
    // floor asks for 3 times 2048, or 6144.
    const std::vector<Case> cases = {
        // Half the package in its first second, then nothing for 3 s, well past the grace:
        // counted from the start, 4 KiB in 3 s is under the floor.
        {"an honest link of 4 KiB a second that drops for 3 s in a tunnel",
         package,
         41,
         {package.size() / 2 + 1, std::chrono::seconds(3)},
         "no error"},
        {"a host that sends a byte and falls silent for 3 s, again and again",
         large_package,
         1,
         {1, std::chrono::seconds(3)},
         too_slow},
        // Each burst covers the floor for the moment it takes to come; only the allowance ends
        // the pauses' part in the average.
        {"a host that sends 1 KiB at once and falls silent for 3 s, again and again",
         large_package,
         1024,
         {1024, std::chrono::seconds(3)},
         too_slow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case installs 0.0.2, and an installed 0.0.2 would not be downloaded again, so
        // each case starts from the old folder.
        remove_writable(app);
        SetUp();
        AvailableUpdate update = offer(c.package);
        std::optional<testing::TrickleServer> trickling(
            std::in_place, c.package, std::chrono::milliseconds(10), c.piece, c.pauses);
        // Changed after offer, so the manifest and signature come from the fake server and the
        // package alone comes slowly.
        update.package_url = trickling->base_url() + "/package.tar.gz";
        const auto before = testing::snapshot(root.path());

        EXPECT_EQ(result_within_20s(
                      trickling,
                      [&] { return error_of([&] { with_pauses->download_and_install(update); }); }),
                  c.expected);

        if (c.expected == "no error") {
            EXPECT_TRUE(read_file(app / "lib" / "data") == data);
        } else {
            EXPECT_EQ(testing::snapshot(root.path()), before);
        }
    }
}

// Whether the path comes to exist within 20 s.
bool eventually_exists(const fs::path& path) {
    // A steady clock, so that a change of the system's time neither shortens nor prolongs the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The swap exchanges the two folders, so a kill right after it leaves the old version inside the
// staging folder, with no package beside it. A kill before it leaves the package and half a tree.
// Both are cleared by the next check, even when there is nothing to install.
TEST_F(UpdaterTest, AKillAroundTheSwapLeavesNoOldVersionBehindOnceTheNextCheckRuns) {
    const fs::path leftover = staging_folder(app);
    struct Case {
        std::string name;
        std::function<void()> leave;  // what a killed update left
        // With this false, app loses its marker and is no longer known as Corvale's own folder.
        // What lies beside it must then stay, even under the name of the staging folder.
        bool marked = true;           // whether the application folder holds the marker
    };
    const std::vector<Case> cases = {
        {"killed right after the swap: the old version, read-only in part",
         [&] {
             fs::create_directories(leftover / "Corvale" / "icons");
             write_file(leftover / "Corvale" / "corvale-desktop", "old desktop");
             write_file(leftover / "Corvale" / "corvale", "old cli");
             write_file(leftover / "Corvale" / "corvale-app-folder", k_marker_text);
             write_file(leftover / "Corvale" / "icons" / "32x32.png", "icon");
             fs::permissions(leftover / "Corvale" / "icons", fs::perms(0555));
         }},
        {"killed while unpacking",
         [&] {
             fs::create_directories(leftover / "Corvale");
             write_file(leftover / "package.tar.gz", "half a package");
             write_file(leftover / "Corvale" / "corvale-desktop", "half written");
         }},
        {"killed while downloading",
         [&] {
             fs::create_directories(leftover);
             write_file(leftover / "package.tar.gz", "half a package");
         }},
        {"an application folder the install did not make keeps what is beside it",
         [&] {
             fs::create_directories(leftover);
             write_file(leftover / "someone-elses", "kept");
         },
         false},
    };
    // Nothing is offered: the check tidies up all the same.
    serve("0.0.1", "package", key().sign("package", false, testing::release_comment("0.0.1")));
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // The unmarked case leaves its files on purpose, and the others would leave theirs if the
        // clearing failed, so each pass starts by removing them.
        remove_writable(leftover);
        remove_writable(app);
        SetUp();
        if (!each.marked) {
            fs::remove(app / "corvale-app-folder");
        }
        each.leave();
        // Two snapshots, because the cases differ in what may change: app must stay as it is in
        // each of them, while the root as a whole stays unchanged only without the marker.
        const auto installed = testing::snapshot(app);
        const auto before = testing::snapshot(root.path());

        EXPECT_FALSE(updater()->check());

        EXPECT_EQ(testing::snapshot(app), installed);
        if (each.marked) {
            EXPECT_FALSE(fs::exists(leftover));
        } else {
            EXPECT_EQ(testing::snapshot(root.path()), before);
        }
    }
}

TEST_F(UpdaterTest, ACheckLeavesTheWorkFolderOfAnUpdateUnderWay) {
    const std::string package = testing::make_package(programs("new", "cli"));
    AvailableUpdate update = offer(package);
    const fs::path work = staging_folder(app);
    {
        // Another program's update: it holds the lock on the folder beside which it works.
        fs::create_directories(work / "Corvale");
        write_file(work / "package.tar.gz", "being downloaded");
        // Stands in for another program. A flock lock belongs to the open file description, so the
        // updater, which opens the folder for itself, conflicts with this one even though both are
        // in the same process.
        const int other = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(::flock(other, LOCK_EX), 0);
        // The offer is made all the same; the check leaves out the clearing when it cannot get the
        // lock, and does not fail.
        EXPECT_TRUE(updater()->check());
        EXPECT_EQ(read_file(work / "package.tar.gz"), "being downloaded");
        ::close(other);
        // Closing the descriptor gave up the lock, so the same files now count as left behind and
        // are removed.
        EXPECT_TRUE(updater()->check());
        EXPECT_FALSE(fs::exists(work));
    }
    // This program's own update, its package still coming in while the check runs.
    std::optional<testing::TrickleServer> trickling(std::in_place, package,
                                                    std::chrono::milliseconds(100), 256);
    update.package_url = trickling->base_url() + "/package.tar.gz";
    const auto installing = updater();
    // The updater is made on the test's thread and captured by reference; the future is waited for
    // at its destruction, so the captured objects outlive the call even if an assertion ends the
    // test early.
    auto pending = std::async(std::launch::async, [&] {
        return error_of([&] { installing->download_and_install(update); });
    });
    // The package file is the sign that the install holds its lock and has begun the download. A
    // check made sooner could run before there is anything to leave alone.
    ASSERT_TRUE(eventually_exists(work / "package.tar.gz"));
    EXPECT_TRUE(updater()->check());
    EXPECT_TRUE(fs::exists(work / "package.tar.gz"));
    EXPECT_EQ(pending.get(), "no error");
    EXPECT_EQ(read_file(app / "corvale-desktop"), "new");
}

TEST_F(UpdaterTest, RefusesAFolderTheInstallDidNotMakeAndChangesNothing) {
    const AvailableUpdate update = offer(testing::make_package(programs("new", "cli")));
    // The program put into a folder it shares with others, such as ~/.local/bin.
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"no marker", [&] { fs::remove(app / "corvale-app-folder"); }},
        {"marker is a folder",
         [&] {
             fs::remove(app / "corvale-app-folder");
             fs::create_directory(app / "corvale-app-folder");
         }},
        {"marker is a link",
         [&] {
             fs::remove(app / "corvale-app-folder");
             write_file(root.path() / "elsewhere", "marker");
             fs::create_symlink(root.path() / "elsewhere", app / "corvale-app-folder");
         }},
    };
    for (const auto& [name, unmark] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(app);
        fs::remove_all(root.path() / "elsewhere");
        // The install is laid out complete with its marker, and unmark changes it as the last
        // step, once the user's own files have been added.
        SetUp();
        write_file(app / "other-tool", "someone else's program");
        fs::create_directory(app / "notes");
        write_file(app / "notes" / "todo.txt", "keep me");
        unmark();
        server.clear_requests();
        const auto before = testing::snapshot(root.path());

        EXPECT_EQ(error_of([&] { updater()->download_and_install(update); }),
                  "will not replace " + fs::canonical(app).string() +
                      ": it has no corvale-app-folder file, so Corvale's install did not make it "
                      "and it may hold other files");

        EXPECT_EQ(testing::snapshot(root.path()), before);
        // The folder is judged before the download, so a refusal costs the user no transfer.
        EXPECT_FALSE(package_requested());
    }
}

// The marker the install of before wrote, which records nothing.
constexpr std::string_view k_unrecorded_marker =
    "This folder belongs to Corvale: each update replaces all of it. Keep nothing else here.\n";

// A marker that records the install's entries, as the install rules write it.
constexpr std::string_view k_recording_marker =
    "This folder belongs to Corvale.\n\nversion: 0.0.1\ncorvale\ncorvale-app-folder\n"
    "corvale-desktop\nicons\nicons/128x128.png\nicons/32x32.png\n";

TEST_F(UpdaterTest, AFolderWhereTheFilesWereCopiedAmongTheUsersOwnIsRefusedAndChangesNothing) {
    const AvailableUpdate update = offer(testing::make_package(programs("new", "cli")));
    // What `cp -a lib/corvale/. ~/bin/` leaves, the marker with it, and what the user had there.
    struct Case {
        std::string name;
        std::string_view marker;
        std::function<void()> add;
        std::string names;
        std::string them = "them";  // what the refusal calls them
    };
    // Names are sorted, and after five the rest is counted. A folder the install does not know is
    // named by itself, but in one that it knows the entries are looked at one by one. A record
    // with a bad escape is dropped as a whole: backup.sh is listed in it and is still refused,
    // since the entries known from older installs are used instead.
    const std::vector<Case> cases = {
        {"beside an older install's files", k_unrecorded_marker,
         [&] {
             write_file(app / "backup.sh", "#!/bin/sh\n");
             fs::create_directory(app / "notes");
             write_file(app / "notes" / "todo.txt", "keep me");
         },
         "backup.sh, notes"},
        {"beside a recorded install's files", k_recording_marker,
         [&] {
             write_file(app / "backup.sh", "#!/bin/sh\n");
             fs::create_directory(app / "notes");
         },
         "backup.sh, notes"},
        {"inside a folder of the install", k_recording_marker,
         [&] { write_file(app / "icons" / "mine.png", "mine"); }, "icons/mine.png", "it"},
        {"a folder of the user's where the install has a file", k_unrecorded_marker,
         [&] {
             // The install has a file at this path, so the path itself is not named as foreign;
             // the picture inside the user's folder is.
             fs::remove(app / "icons" / "32x32.png");
             fs::create_directory(app / "icons" / "32x32.png");
             write_file(app / "icons" / "32x32.png" / "photo.png", "mine");
         },
         "icons/32x32.png/photo.png", "it"},
        {"a link of the user's", k_recording_marker,
         [&] { fs::create_symlink(root.path(), app / "home"); }, "home", "it"},
        {"a record that cannot be read stands for the install of before",
         "Text.\n\nversion: 0.0.1\nbackup.sh\nbad\\escape\n",
         [&] { write_file(app / "backup.sh", "#!/bin/sh\n"); }, "backup.sh", "it"},
        {"names with a line break or a backslash, escaped as the record escapes them",
         k_recording_marker,
         [&] {
             // The line break is a real one in the file's name and comes out as a backslash and an
             // n, while the single backslash of the second name comes out doubled. This keeps the
             // two apart and the message on one line.
             write_file(app / "notes\nold", "mine");
             write_file(app / "a\\b", "mine");
         },
         "a\\\\b, notes\\nold"},
        {"names with a tab, a carriage return, an escape or a delete, shown escaped",
         k_recording_marker,
         [&] {
             // Control characters are shown in escaped form, so that a file's name cannot steer
             // the terminal that prints the message. The order is that of the raw bytes: the
             // escape character, 0x1b, sorts before any letter.
             write_file(app / "tab\there", "mine");
             write_file(app / "report\r", "mine");
             write_file(app / "\x1b[31mred", "mine");
             write_file(app / "old\x7f", "mine");
         },
         "\\x1b[31mred, old\\x7f, report\\r, tab\\there"},
        {"many", k_recording_marker,
         [&] {
             // Created in falling order, so the rising order in the message must come from
             // sorting. Seven names give five and a count of 2.
             for (const char* name : {"g", "f", "e", "d", "c", "b", "a"}) {
                 write_file(app / name, name);
             }
         },
         "a, b, c, d, e and 2 more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove_writable(app);
        SetUp();
        // Replaces the marker that SetUp wrote, then adds the icons both kinds of install know, so
        // that the entries from add are the only foreign ones.
        write_file(app / "corvale-app-folder", c.marker);
        fs::create_directory(app / "icons");
        write_file(app / "icons" / "32x32.png", "icon");
        write_file(app / "icons" / "128x128.png", "icon");
        c.add();
        server.clear_requests();
        const auto before = testing::snapshot(root.path());

        EXPECT_EQ(error_of([&] { updater()->download_and_install(update); }),
                  "will not replace " + fs::canonical(app).string() + ": it holds " + c.names +
                      ", which Corvale did not put there; moving " + c.them +
                      " out of the folder lets the update go on");

        EXPECT_EQ(testing::snapshot(root.path()), before);
        EXPECT_FALSE(package_requested());
    }
}

TEST_F(UpdaterTest, AFolderHoldingOnlyWhatTheInstallOrAnUpdatePutThereIsUpdatedAndRecorded) {
    // An older install's folder, whose marker records nothing, with all the install put there.
    write_file(app / "corvale-app-folder", k_unrecorded_marker);
    fs::create_directory(app / "icons");
    write_file(app / "icons" / "32x32.png", "icon");
    write_file(app / "icons" / "128x128.png", "icon");
    // The marker in the package carries a record of its own, which must not survive: the version
    // and the entries are written anew from what was really installed. The last name holds a line
    // break and a backslash, to take the escaping through a whole update.
    const std::vector<PackageEntry> release = {
        {"corvale-desktop", Kind::file, "new", 0755},
        {"corvale", Kind::file, "cli", 0755},
        {"corvale-app-folder", Kind::file,
         "This folder belongs to Corvale.\n\nversion: 0.0.0\nwhat the release build had\n", 0644},
        {"lib/libmail.so.1", Kind::file, "library", 0644},
        {"lib/libmail.so", Kind::symlink, "libmail.so.1"},
        {"share/odd\nname\\", Kind::file, "odd", 0644},
    };

    // Accepts the old folder without a record because it holds nothing beyond the entries known
    // from such installs, the two icons among them.
    updater()->download_and_install(offer(testing::make_package(release)));

    // The marker's text is the package's; its record is what the update put there.
    EXPECT_EQ(read_file(app / "corvale-app-folder"),
              "This folder belongs to Corvale.\n\nversion: 0.0.2\ncorvale\ncorvale-app-folder\n"
              "corvale-desktop\nlib\nlib/libmail.so\nlib/libmail.so.1\nshare\n"
              "share/odd\\nname\\\\\n");
    // The marker is rewritten during the update, so its mode is checked apart from those of the
    // unpacked files.
    EXPECT_EQ(fs::status(app / "corvale-app-folder").permissions(), fs::perms(0644));
    // The next update takes the folder as it is, and refuses it once the user adds a file.
    const std::string next = testing::make_package(programs("newer", "cli"));
    serve("0.0.3", next, key().sign(next, false, testing::release_comment("0.0.3")));
    const auto newer = updater()->check();
    ASSERT_TRUE(newer);
    // Added after the check, inside a folder that the record names. The refusal can name
    // lib/mine.so because the record lists the entries below lib one by one.
    write_file(app / "lib" / "mine.so", "mine");
    const auto before = testing::snapshot(root.path());
    EXPECT_EQ(error_of([&] { updater()->download_and_install(*newer); }),
              "will not replace " + fs::canonical(app).string() +
                  ": it holds lib/mine.so, which Corvale did not put there; moving it out of "
                  "the folder lets the update go on");
    EXPECT_EQ(testing::snapshot(root.path()), before);
    fs::remove(app / "lib" / "mine.so");
    // The same offer is used again: a refusal does not spend it, and the user need not check once
    // more after moving the file out.
    EXPECT_EQ(error_of([&] { updater()->download_and_install(*newer); }), "no error");
    EXPECT_EQ(read_file(app / "corvale-desktop"), "newer");
}

TEST_F(UpdaterTest, AFileWrittenIntoTheFolderWhileThePackageCameIsKeptAndTheUpdateRefused) {
    // A package that takes about four seconds, 256 bytes every 100 ms; the user's tool writes a
    // script into the folder as soon as the download has begun.
    const std::string package = package_with_data(13000);
    AvailableUpdate update = offer(package);
    std::optional<testing::TrickleServer> trickling(std::in_place, package,
                                                    std::chrono::milliseconds(100), 256);
    update.package_url = trickling->base_url() + "/package.tar.gz";
    const auto installing = updater();
    auto pending = std::async(std::launch::async, [&] {
        return error_of([&] { installing->download_and_install(update); });
    });
    // The folder is clean when the install first looks at it, and the script comes after that. Its
    // refusal therefore has to come from a second look, once the package has arrived.
    ASSERT_TRUE(eventually_exists(staging_folder(app) / "package.tar.gz"));
    write_file(app / "backup.sh", "#!/bin/sh\n");
    // Taken with the script in place, so the comparison at the end also shows that the script was
    // kept.
    const auto before = testing::snapshot(app);
    // Had the package come whole before the script was written, this test would show nothing.
    ASSERT_LT(trickling->bytes_sent(), package.size());

    EXPECT_EQ(pending.get(), "will not replace " + fs::canonical(app).string() +
                                 ": it holds backup.sh, which Corvale did not put there; moving "
                                 "it out of the folder lets the update go on");

    EXPECT_EQ(testing::snapshot(app), before);
    EXPECT_FALSE(fs::exists(staging_folder(app)));
}

TEST_F(UpdaterTest, AFileWrittenIntoTheFolderTheMomentBeforeTheSwapIsKeptAndTheUpdateRefused) {
    const AvailableUpdate update = offer(testing::make_package(programs("new", "cli")));
    struct Case {
        std::string name;
        fs::path file;
    };
    const std::vector<Case> cases = {
        {"at the top of the folder", app / "backup.sh"},
        {"in a folder of the install", app / "icons" / "mine.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove_writable(app);
        SetUp();
        write_file(app / "corvale-app-folder", k_recording_marker);
        fs::create_directory(app / "icons");
        write_file(app / "icons" / "32x32.png", "icon");
        write_file(app / "icons" / "128x128.png", "icon");
        const auto before = testing::snapshot(app);
        // A tool of the user's writes the file the moment before the folders are exchanged.
        set_before_renameat2([&, written = false](unsigned flags) mutable {
            if ((flags & RENAME_EXCHANGE) != 0 && !written) {
                write_file(c.file, "written just now");
                written = true;
            }
        });
        const std::string refusal = error_of([&] { updater()->download_and_install(update); });
        // Cleared before anything else is done, as the call refers to the loop's current case and
        // would outlive it.
        set_before_renameat2({});

        EXPECT_EQ(refusal,
                  "will not replace " + fs::canonical(app).string() + ": it holds " +
                      c.file.lexically_relative(app).string() +
                      ", which Corvale did not put there; moving it out of the folder lets the "
                      "update go on");

        EXPECT_EQ(read_file(c.file), "written just now");
        // Apart from the one new file the folder must be the old install again, entry by entry.
        auto after = testing::snapshot(app);
        after.erase(c.file.lexically_relative(app).string());
        EXPECT_EQ(after, before);
        EXPECT_FALSE(fs::exists(staging_folder(app)));
    }
    // Moved out, the file no longer holds the update back.
    fs::remove(app / "backup.sh");
    // app was laid out anew for the second case, so backup.sh is no longer there; fs::remove
    // returns false for a missing file and throws nothing.
    fs::remove(app / "icons" / "mine.png");
    EXPECT_EQ(error_of([&] { updater()->download_and_install(update); }), "no error");
    EXPECT_EQ(read_file(app / "corvale-desktop"), "new");
}

// Writes the file below the open folder, as a program whose working folder it is writes a
// relative path: after a swap the folder it writes into is the one swapped out.
void write_below(int folder, const std::string& path, const std::string& content) {
    // A path given to openat is looked up from the open folder, not from its name. The descriptor
    // keeps pointing to the old version after the exchange, though app then names the new one.
    // O_EXCL makes the call fail if the file is already there, so nothing is overwritten
    // unnoticed.
    const int fd = ::openat(folder, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw Error("cannot create " + path + ": " + std::strerror(errno));
    }
    // A short write counts as failed, too. The descriptor is closed before the throw, so it is not
    // lost on that path.
    const bool written =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    if (!written) {
        throw Error("cannot write " + path);
    }
}

// Makes the folder an install whose marker records its icons leaves.
void make_recorded_install(const fs::path& folder) {
    // The folder must exist already and hold the two programs, which this does not write. Together
    // with them it has exactly the entries that k_recording_marker lists, so whatever a test adds
    // is foreign.
    write_file(folder / "corvale-app-folder", k_recording_marker);
    fs::create_directory(folder / "icons");
    write_file(folder / "icons" / "32x32.png", "icon");
    write_file(folder / "icons" / "128x128.png", "icon");
}

TEST_F(UpdaterTest, AProgramWritingInTheFolderAsItIsSwappedKeepsEveryFileAndTheUpdateIsDone) {
    make_recorded_install(app);
    // The new version has no icons folder: what was written into the old one has nowhere to go.
    const AvailableUpdate update = offer(testing::make_package(programs("new", "cli")));
    // Opened before the update, as the working folder of a running program would be.
    const int working = ::open(app.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(working, 0);
    constexpr int k_files = 16;
    // The program writes its files once the folders are exchanged and the update has looked
    // into the old version, as the update flushes the swap to disk, and two more while the old
    // version is cleared.
    bool exchanged = false;
    // Notes the exchange once it has been made; the |= keeps the mark when later renames without
    // the flag pass through here.
    set_after_renameat2([&](unsigned flags) { exchanged |= (flags & RENAME_EXCHANGE) != 0; });
    // Waits for the first flush after the exchange. Flushes before it, made while the package is
    // unpacked, must not set it off, or the files would be found by the look into the old version
    // and the update refused.
    set_before_fsync([&, written = false](const std::string&) mutable {
        if (exchanged && !written) {
            written = true;
            for (int i = 0; i < k_files; ++i) {
                write_below(working, "out-" + std::to_string(i), "file " + std::to_string(i));
            }
            write_below(working, "icons/mine.png", "mine");
        }
    });
    // RENAME_NOREPLACE marks the moves that carry files back into the new folder. Writing at the
    // first of them puts the two late files into the old version after its entries have been gone
    // through.
    set_before_renameat2([&, written = false](unsigned flags) mutable {
        if ((flags & RENAME_NOREPLACE) != 0 && !written) {
            written = true;
            write_below(working, "late.txt", "late");
            write_below(working, "icons/late.png", "late");
        }
    });
    const std::string result = error_of([&] { updater()->download_and_install(update); });
    // The hooks refer to locals of this test, so they are emptied before it goes on.
    set_after_renameat2({});
    set_before_fsync({});
    set_before_renameat2({});
    ::close(working);

    EXPECT_EQ(result, "no error");
    EXPECT_EQ(read_file(app / "corvale-desktop"), "new");
    // Counts the files first and checks once, so that a failure tells how many of the 16 were
    // lost. A file counts if it exists and has its own content.
    int kept = 0;
    for (int i = 0; i < k_files; ++i) {
        const fs::path file = app / ("out-" + std::to_string(i));
        kept += fs::exists(file) && read_file(file) == "file " + std::to_string(i) ? 1 : 0;
    }
    EXPECT_EQ(kept, k_files) << kept << " of " << k_files << " files kept in the folder";
    // What could not go back stays where it was written, with the folder it was written into,
    // and nothing of the old version stays with it.
    const fs::path old = staging_folder(app) / "Corvale";
    EXPECT_TRUE(fs::exists(old / "icons" / "mine.png") &&
                read_file(old / "icons" / "mine.png") == "mine");
    EXPECT_TRUE(fs::exists(old / "late.txt") && read_file(old / "late.txt") == "late");
    EXPECT_TRUE(fs::exists(old / "icons" / "late.png") &&
                read_file(old / "icons" / "late.png") == "late");
    EXPECT_FALSE(fs::exists(old / "corvale-desktop"));
    EXPECT_FALSE(fs::exists(old / "icons" / "32x32.png"));
    // The next update names what is in the folder, and once it is moved out, what an earlier
    // update left beside it.
    const std::string next = testing::make_package(programs("newer", "cli"));
    serve("0.0.3", next, key().sign(next, false, testing::release_comment("0.0.3")));
    const auto newer = updater()->check();
    ASSERT_TRUE(newer);
    // The order is that of text, so out-10 comes before out-2. Five of the 16 names are shown and
    // 11 are counted.
    EXPECT_EQ(error_of([&] { updater()->download_and_install(*newer); }),
              "will not replace " + fs::canonical(app).string() +
                  ": it holds out-0, out-1, out-10, out-11, out-12 and 11 more, which Corvale did "
                  "not put there; moving them out of the folder lets the update go on");
    for (int i = 0; i < k_files; ++i) {
        fs::remove(app / ("out-" + std::to_string(i)));
    }
    const auto before = testing::snapshot(root.path());
    // With app clean again, the look at the staging folder comes next. Its paths are given
    // relative to that folder, and the closing words say that folder in place of the folder, as
    // the files are not in app.
    EXPECT_EQ(error_of([&] { updater()->download_and_install(*newer); }),
              "will not replace " + fs::canonical(app).string() + ": " +
                  staging_folder(fs::canonical(app)).string() +
                  " holds Corvale/icons/late.png, Corvale/icons/mine.png, Corvale/late.txt, which "
                  "Corvale did not put there; moving them out of that folder lets the update go "
                  "on");
    EXPECT_EQ(testing::snapshot(root.path()), before);
    remove_writable(staging_folder(app));
    EXPECT_EQ(error_of([&] { updater()->download_and_install(*newer); }), "no error");
    EXPECT_EQ(read_file(app / "corvale-desktop"), "newer");
}

TEST_F(UpdaterTest, AFileWrittenIntoTheNewVersionBeforeItIsSwappedBackIsKeptAndNamed) {
    make_recorded_install(app);
    std::vector<PackageEntry> release = programs("new", "cli");
    release.push_back({"lib/libmail.so.1", Kind::file, "library", 0644});
    const AvailableUpdate update = offer(testing::make_package(release));
    const auto before = testing::snapshot(app);
    // One file comes the moment before the exchange, so the folders are swapped back; another
    // is written into the folder, the new version by then, before they are.
    set_before_renameat2([&, written = false](unsigned flags) mutable {
        if ((flags & RENAME_EXCHANGE) != 0 && !written) {
            written = true;
            write_file(app / "backup.sh", "before");
        }
    });
    // At this point app names the new version, which has a lib folder; the old one has none. The
    // flag keeps the second exchange, the one back, from writing the files again.
    set_after_renameat2([&, written = false](unsigned flags) mutable {
        if ((flags & RENAME_EXCHANGE) != 0 && !written) {
            written = true;
            write_file(app / "between.txt", "between");
            write_file(app / "lib" / "mine.so", "mine");
        }
    });
    const std::string refusal = error_of([&] { updater()->download_and_install(update); });
    set_before_renameat2({});
    set_after_renameat2({});

    // between.txt was written into the new version and has been moved into the restored folder, so
    // it is named with backup.sh. lib/mine.so is not in that folder and is not mentioned.
    EXPECT_EQ(refusal, "will not replace " + fs::canonical(app).string() +
                           ": it holds backup.sh, between.txt, which Corvale did not put there; "
                           "moving them out of the folder lets the update go on");
    EXPECT_EQ(read_file(app / "backup.sh"), "before");
    EXPECT_EQ(read_file(app / "between.txt"), "between");
    auto after = testing::snapshot(app);
    after.erase("backup.sh");
    after.erase("between.txt");
    EXPECT_EQ(after, before);
    // The old version has no lib folder for the library's neighbour to go back into: it stays
    // where it was written, and the next update names it there.
    const fs::path staged = staging_folder(app) / "Corvale";
    EXPECT_TRUE(fs::exists(staged / "lib" / "mine.so") &&
                read_file(staged / "lib" / "mine.so") == "mine");
    // The new version's own files are cleared from around the kept one, so what remains in the
    // staging folder is the user's.
    EXPECT_FALSE(fs::exists(staged / "lib" / "libmail.so.1"));
    EXPECT_FALSE(fs::exists(staged / "corvale-desktop"));
}

TEST_F(UpdaterTest, AWorkFolderLeftWithFilesNoRecordNamesKeepsThemAndTheNextUpdateNamesThem) {
    const fs::path work = staging_folder(app);
    const fs::path old = work / "Corvale";
    struct Case {
        std::string name;
        // Runs after a complete old version has been laid out in the work folder, and adds or
        // removes something there.
        std::function<void()> leave;  // what an update left, beside the old version it swapped out
        std::vector<std::string> kept;  // relative to the work folder
    };
    const std::vector<Case> cases = {
        {"a file at the top of the old version",
         [&] { write_file(old / "notes.txt", "mine"); },
         {"Corvale/notes.txt"}},
        {"a file in a folder of the old version, made read-only",
         [&] {
             write_file(old / "icons" / "mine.png", "mine");
             fs::permissions(old / "icons", fs::perms(0555));
         },
         {"Corvale/icons/mine.png"}},
        {"a file beside the old version",
         [&] { write_file(work / "report.txt", "mine"); },
         {"report.txt"}},
        {"files where the marker is gone",
         [&] {
             // Without a marker there is no record to go by, yet the programs and icons are still
             // recognised and removed, as for an install from before the record. notes.txt is
             // known to neither and stays.
             fs::remove(old / "corvale-app-folder");
             write_file(old / "notes.txt", "mine");
         },
         {"Corvale/notes.txt"}},
    };
    // Nothing is offered: the check clears the work folder all the same.
    const std::string package = testing::make_package(programs("new", "cli"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove_writable(work);
        remove_writable(app);
        SetUp();
        make_recorded_install(app);
        fs::create_directories(old);
        write_file(old / "corvale-desktop", "old desktop");
        write_file(old / "corvale", "old cli");
        make_recorded_install(old);
        c.leave();
        // The running version is offered, so check returns nothing and its clearing is the one
        // thing to be seen.
        serve("0.0.1", package, key().sign(package, false, testing::release_comment("0.0.1")));

        EXPECT_FALSE(updater()->check());

        std::vector<std::string> left;
        // With an error code a missing work folder gives an iterator that is already at its end.
        // The list is then empty and the comparison reports the lost file, where an exception
        // would end the test.
        std::error_code none;
        for (auto item = fs::recursive_directory_iterator(work, none);
             item != fs::recursive_directory_iterator(); ++item) {
            if (!item->is_directory()) {
                left.push_back(item->path().lexically_relative(work).string());
            }
        }
        // The iterator's order is not specified, so the names are sorted before they are compared.
        // Folders are left out, as a kept file needs those it lies in.
        std::ranges::sort(left);
        EXPECT_EQ(left, c.kept);
        for (const std::string& file : c.kept) {
            EXPECT_EQ(read_file(work / file), "mine");
        }
        // offer checks once more, and this second clearing must keep the file as the first did.
        const AvailableUpdate update = offer(package);
        const auto before = testing::snapshot(root.path());
        // Each case keeps a single file, so the first name is the whole list and the message says
        // it.
        EXPECT_EQ(error_of([&] { updater()->download_and_install(update); }),
                  "will not replace " + fs::canonical(app).string() + ": " +
                      staging_folder(fs::canonical(app)).string() + " holds " + c.kept.front() +
                      ", which Corvale did not put there; moving it out of that folder lets the "
                      "update go on");
        EXPECT_EQ(testing::snapshot(root.path()), before);
    }
}

TEST_F(UpdaterTest, ClearingAWorkFolderFollowsNoLinkOutOfIt) {
    // The old version swapped out, where a folder and a file its record names are now links to
    // the user's own.
    const fs::path work = staging_folder(app);
    const fs::path old = work / "Corvale";
    const fs::path mine = root.path() / "mine";
    fs::create_directories(mine / "icons");
    write_file(mine / "icons" / "32x32.png", "my picture");
    write_file(mine / "notes", "my text");
    fs::create_directories(old);
    write_file(old / "corvale-desktop", "old desktop");
    write_file(old / "corvale-app-folder", k_recording_marker);
    // The record names icons/32x32.png. Deleting by that path would go through this link and take
    // the user's picture, so the link itself has to be removed and not followed.
    fs::create_directory_symlink(mine / "icons", old / "icons");
    fs::create_symlink(mine / "notes", old / "corvale");
    const auto my_files = testing::snapshot(mine);
    const std::string package = testing::make_package(programs("new", "cli"));
    serve("0.0.1", package, key().sign(package, false, testing::release_comment("0.0.1")));

    EXPECT_FALSE(updater()->check());

    // symlink_status does not follow a link, so a dangling link in the folder's place would count
    // as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(work)));
    EXPECT_EQ(testing::snapshot(mine), my_files);
}

TEST_F(UpdaterTest, AnUpdateWhileAnotherIsUnderWayIsRefusedAtOnceAndChangesNothing) {
    const AvailableUpdate update = offer(testing::make_package(programs("new", "cli")));
    struct Case {
        std::string name;
        // Starts the other update, which lasts until the returned call ends it.
        std::function<std::function<void()>()> start_other;
        // Whether the refusal comes before any lock across programs is tried: within the
        // process, a lock on the folder is no guard where flock is emulated with locks that
        // the process never conflicts with itself on (NFS).
        bool before_any_lock;
    };
    const std::vector<Case> cases = {
        {"another program's",
         [&]() -> std::function<void()> {
             // It holds the lock on the folder beside which it works.
             const int other = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             if (other < 0 || ::flock(other, LOCK_EX) != 0) {
                 throw Error("cannot lock the parent folder");
             }
             return [other] { ::close(other); };
         },
         false},
        {"this program's own",
         [&]() -> std::function<void()> {
             // Held by a shared pointer because std::function needs a call that can be copied.
             // Emptying the pointer destroys the object and so ends the update.
             auto other = std::make_shared<Staging>(app);
             return [other]() mutable { other.reset(); };
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::function<void()> end_other = c.start_other();
        server.clear_requests();
        // Taken after the other update has begun, so that whatever it put on disk is in both
        // snapshots.
        const auto before = testing::snapshot(root.path());
        g_flocks = 0;
        g_counting_flocks = true;

        auto pending = std::async(std::launch::async, [&] {
            return error_of([&] { updater()->download_and_install(update); });
        });
        // A refusal takes a few milliseconds; a second update that waited for the first, even
        // for a while, would hold the test until the end of the first, which never comes. The
        // bound leaves a busy machine room.
        const bool answered =
            pending.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        // Compared while the other update still holds its claim. Ending it first could let its own
        // clearing change the disk.
        EXPECT_EQ(testing::snapshot(root.path()), before);
        // Comes before get: an update that had been waiting can now finish, and the test fails on
        // answered instead of hanging.
        end_other();
        g_counting_flocks = false;
        EXPECT_TRUE(answered);
        EXPECT_EQ(pending.get(),
                  "another Corvale is installing an update; try again when it has finished");
        EXPECT_FALSE(package_requested());
        // The process keeps its own account of updates under way. Relying on the lock alone would
        // let two through where locks do not conflict within one process, so the count must still
        // be 0 here.
        if (c.before_any_lock) {
            EXPECT_EQ(g_flocks, 0);
        }
    }
    // Once the other update has ended, the update goes through.
    updater()->download_and_install(update);
    EXPECT_EQ(read_file(app / "corvale-desktop"), "new");
}

TEST_F(UpdaterTest, AVersionAnotherProgramAlreadyInstalledIsNotDownloadedOrUndoneAgain) {
    struct Case {
        std::string name;
        std::string installed;  // what the first program installed
        std::string offered;    // what the second program, still 0.0.1, was offered
    };
    const std::vector<Case> cases = {
        {"the same version", "0.0.2", "0.0.2"},
        {"a newer version", "0.0.3", "0.0.2"},
        {"the same version written otherwise", "0.0.2", "v0.0.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove_writable(app);
        SetUp();
        // Both programs found the offer while the folder held 0.0.1.
        const std::string offered_package = testing::make_package(programs("offered", "cli"));
        // The version in the manifest and the one in the signature are equal in meaning but may
        // differ in writing, as v0.0.2 and 0.0.2 do.
        serve(c.offered, offered_package,
              key().sign(offered_package, false, testing::release_comment("0.0.2")));
        const auto second_program = updater();
        auto offer_to_second = second_program->check();
        ASSERT_TRUE(offer_to_second);
        // The next call of serve replaces the package at the usual path. An address of its own
        // keeps the second program's package available, so that a needless download would succeed
        // and be noticed.
        offer_to_second->package_url = server.base_url() + "/releases/offered.tar.gz";
        server.on("GET", "/releases/offered.tar.gz",
                  testing::Reply{200, offered_package, "application/gzip"});
        const std::string installed_package =
            testing::make_package(programs("installed " + c.installed, "cli"));
        serve(c.installed, installed_package,
              key().sign(installed_package, false, testing::release_comment(c.installed)));
        updater()->download_and_install(*updater()->check());
        server.clear_requests();
        const auto before = testing::snapshot(root.path());

        // Still runs as 0.0.1 by its settings, so that it has nothing to do must be learned from
        // the version in the folder. This is a success and not a refusal: the user has what was
        // asked for, or something newer.
        EXPECT_EQ(error_of([&] { second_program->download_and_install(*offer_to_second); }),
                  "no error");

        // Neither the manifest nor the package is fetched again.
        EXPECT_EQ(server.request_count(), 0u);
        EXPECT_EQ(testing::snapshot(root.path()), before);
        EXPECT_EQ(read_file(app / "corvale-desktop"), "installed " + c.installed);
    }
}

// Sets the process's umask while it lives.
class UmaskScope {
  public:
    // umask sets the new mask and returns the old one in one call, which the destructor puts back.
    // The mask belongs to the whole process, so threads started meanwhile create files under it as
    // well.
    explicit UmaskScope(mode_t mask) : m_previous(::umask(mask)) {}
    ~UmaskScope() { ::umask(m_previous); }

  private:
    mode_t m_previous;
};

TEST_F(UpdaterTest, InstallsProgramsAndFoldersAs0755AndOtherFilesAs0644WhateverThePackageSays) {
    // The modes are odd on purpose: special bits, files open to everyone, a folder with no bits at
    // all, and a file whose folders have no entries and so no modes of their own.
    const std::string package = testing::make_package({
        {"corvale-desktop", Kind::file, "desktop", 04777},
        {"corvale", Kind::file, "cli", 02711},
        {"corvale-app-folder", Kind::file, "marker", 0666},
        {"helper", Kind::file, "script", 0100},
        {"readme", Kind::file, "text", 06666},
        {"private", Kind::file, "text", 0400},
        {"open", Kind::folder, "", 01777},
        {"open/data", Kind::file, "data", 0777 & ~0111},
        {"closed", Kind::folder, "", 0},
        {"implied/deeper/file", Kind::file, "made without its folders", 0644},
        {"link", Kind::symlink, "readme"},
    });
    // One execute bit makes a file a program: helper has 0100 and becomes 0755, while open/data
    // has 0777 without the execute bits, 0666, and becomes 0644. Special bits are dropped, so
    // 04777 becomes 0755 and 06666 becomes 0644. Folders get 0755 whether they were listed or
    // implied.
    const std::map<std::string, unsigned> expected = {
        {"corvale-desktop", 0755},
        {"corvale", 0755},
        {"corvale-app-folder", 0644},
        {"helper", 0755},
        {"readme", 0644},
        {"private", 0644},
        {"open", 0755},
        {"open/data", 0644},
        {"closed", 0755},
        {"implied", 0755},
        {"implied/deeper", 0755},
        {"implied/deeper/file", 0644},
    };
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        const UmaskScope umask(mask);
        updater()->download_and_install(offer(package));

        for (const auto& [path, mode] : expected) {
            SCOPED_TRACE(path);
            // symlink_status describes the entry itself, so a link put in a file's place would not
            // pass with the mode of its target.
            EXPECT_EQ(static_cast<unsigned>(fs::symlink_status(app / path).permissions()), mode);
        }
        EXPECT_EQ(read_file(app / "link"), "text");
    }
}

}  // namespace
}  // namespace corvale::update
