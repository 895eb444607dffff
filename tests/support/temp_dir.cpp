/*
 * Creates and removes a uniquely named scratch directory, and moves whole files to and from
 * strings in binary mode, so bytes are not translated on the way.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/error.h"

namespace corvale::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvale-test-XXXXXX").string();
    // mkdtemp fills in the six X's inside this buffer, so pattern is the real path only after the
    // call succeeds.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw Error("creating a temporary directory");
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    // Removal failures land here instead of being thrown from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

}  // namespace corvale::testing
