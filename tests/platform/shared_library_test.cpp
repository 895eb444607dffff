/*
 * Loads the C library and a library that does not exist, and checks that SharedLibrary hands out
 * callable functions and puts its own message above the loader's. The table structs at the end
 * show how load_once is used: a struct opens its library and resolves its functions while it is
 * constructed, so a failed load surfaces as an exception from the constructor.
 */
#include "platform/shared_library.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace corvale::platform {
namespace {

// Both steps run inside the try, so the chain may come from opening the library or from looking up
// the symbol; success gives an empty chain.
std::vector<std::string> load_error(const char* library, const char* symbol) {
    try {
        SharedLibrary loaded(library);
        loaded.function<void (*)()>(symbol);
    } catch (const Error& e) {
        return error_chain(e);
    }
    return {};
}

TEST(SharedLibrary, CallsAFunctionTypedFromItsDeclaration) {
    SharedLibrary libc("libc.so.6");
    // Taking the type from the header's declaration keeps the pointer's signature in step with the
    // real function.
    const auto length = libc.function<decltype(&::strlen)>("strlen");
    EXPECT_EQ(length("lazy"), 4u);
}

TEST(SharedLibrary, MissingLibraryNamesItOverTheLoadersMessage) {
    EXPECT_EQ(load_error("libcorvale-missing.so.0", "anything"),
              (std::vector<std::string>{
                  "loading libcorvale-missing.so.0",
                  "libcorvale-missing.so.0: cannot open shared object file: No such file or "
                  "directory"}));
}

TEST(SharedLibrary, MissingFunctionNamesTheLibraryOverTheLoadersMessage) {
    const std::vector<std::string> chain = load_error("libc.so.6", "corvale_missing_function");
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "loading libc.so.6");
    // The loader names the library by the path it found, which differs between systems.
    EXPECT_TRUE(chain[1].ends_with("libc.so.6: undefined symbol: corvale_missing_function"))
        << chain[1];
}

struct LibcTable {
    SharedLibrary library{"libc.so.6"};
    // Members are initialised in order of declaration, so library must stay above the pointers
    // that are looked up through it.
    decltype(&::strlen) strlen = library.function<decltype(&::strlen)>("strlen");
};

struct MissingTable {
    SharedLibrary library{"libcorvale-missing.so.0"};
};

// One table for the whole process; a library that cannot be loaded is tried again at every call,
// each failing with the same error, rather than remembered as loaded.
TEST(SharedLibrary, LoadOnceKeepsOneTableAndRetriesAFailedLoad) {
    const LibcTable& first = load_once<LibcTable>();
    // Equal addresses show that the second call returned the same object, not an equal copy.
    EXPECT_EQ(&load_once<LibcTable>(), &first);
    EXPECT_EQ(first.strlen("once"), 4u);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        std::vector<std::string> chain;
        try {
            load_once<MissingTable>();
        } catch (const Error& e) {
            chain = error_chain(e);
        }
        EXPECT_EQ(chain, (std::vector<std::string>{
                             "loading libcorvale-missing.so.0",
                             "libcorvale-missing.so.0: cannot open shared object file: No such "
                             "file or directory"}));
    }
}

}  // namespace
}  // namespace corvale::platform
