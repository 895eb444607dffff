// Replays every seed and regression input of one fuzz target through its harness, so an input
// that once broke the code keeps being checked by the ordinary test run.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// Seeds first, then regressions, each folder in name order; a folder may be missing.
std::vector<fs::path> inputs() {
    std::vector<fs::path> found;
    for (const char* folder : {"seeds", "regressions"}) {
        const fs::path dir = fs::path(CORVALE_FUZZ_TARGET_DIR) / folder;
        if (!fs::is_directory(dir)) {
            continue;
        }
        std::vector<fs::path> files;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        found.insert(found.end(), files.begin(), files.end());
    }
    return found;
}

std::string test_name(const ::testing::TestParamInfo<fs::path>& info) {
    std::string name = info.param.parent_path().filename().string() + "_" +
                       info.param.filename().string() + "_" + std::to_string(info.index);
    std::replace_if(
        name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) == 0 && c != '_'; },
        '_');
    return name;
}

class Replay : public ::testing::TestWithParam<fs::path> {};

TEST_P(Replay, KeepsEveryProperty) {
    std::ifstream in(GetParam(), std::ios::binary);
    ASSERT_TRUE(in) << GetParam();
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                         bytes.size()),
                  0);
    } catch (const corvale::fuzz::PropertyBroken& e) {
        ADD_FAILURE() << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, Replay, ::testing::ValuesIn(inputs()), test_name);

}  // namespace
