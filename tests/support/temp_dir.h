#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvale::testing {

// A fresh directory under the system temporary folder, removed with everything in it on
// destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

// A whole file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes the bytes as the whole file.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace corvale::testing
