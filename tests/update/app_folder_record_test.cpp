// The application folder's record as people read it: the names a refusal shows.
#include "update/app_folder_record.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvale::update {
namespace {

namespace fs = std::filesystem;

// Checks how the record treats awkward file names from both ends. The first test passes names to
// names_text one at a time and compares the text a person would see. The second makes real files
// with such names, records their folder and reads the record back, so the names must come through
// the stored form as they went in.
TEST(AppFolderRecordNames, EveryControlCharacterInANameIsShownEscaped) {
    struct Case {
        std::string name;
        std::string shown;
    };
    // Newline, tab and carriage return have short escapes, other control bytes take \x and two hex
    // digits, and the two bytes of é, both above 0x7f, pass unchanged.
    const std::vector<Case> cases = {
        {"plain.txt", "plain.txt"},
        {"a\\b", "a\\\\b"},
        {"notes\nold", "notes\\nold"},
        {"tab\there", "tab\\there"},
        {"report\r", "report\\r"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"bell\x07", "bell\\x07"},
        {"unit\x1f", "unit\\x1f"},
        {"delete\x7f", "delete\\x7f"},
        // What a refusal shows for a backslash and an x is not the escape's.
        {"\\x1b", "\\\\x1b"},
        {"space and \xc3\xa9", "space and \xc3\xa9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(names_text({c.name}), c.shown);
    }
}

TEST(AppFolderRecordNames, TheRecordReadsBackNamesWithControlCharacters) {
    const testing::TempDir root;
    const fs::path folder = root.path() / "Corvale";
    fs::create_directory(folder);
    testing::write_file(folder / "corvale-app-folder", "Corvale's application folder\n");
    const std::vector<std::string> names = {"tab\there",  "report\r",   "\x1b[31mred",
                                            "delete\x7f", "notes\nold", "a\\b"};
    for (const std::string& name : names) {
        testing::write_file(folder / name, "mine");
    }

    const AppFolderRecord written =
        record_app_folder(folder, "0.0.2", root.path() / "corvale-app-folder.new");

    const AppFolderRecord read = read_app_folder_record(folder / "corvale-app-folder");
    EXPECT_EQ(read.version, "0.0.2");
    // Equal entries only show that writing and reading agree; the loop below shows that they hold
    // the raw names, such as one with a real tab byte rather than a backslash and a t.
    EXPECT_EQ(read.entries, written.entries);
    for (const std::string& name : names) {
        EXPECT_TRUE(read.entries.contains(name)) << names_text({name});
    }
}

}  // namespace
}  // namespace corvale::update
