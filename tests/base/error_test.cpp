/*
 * Checks that error_chain flattens nested exceptions into their messages, outermost first.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace corvale {
namespace {

TEST(ErrorChain, ListsEveryNestedCauseOutermostFirst) {
    try {
        try {
            try {
                throw Error("disk I/O error");
            } catch (...) {
                // std::throw_with_nested captures the exception being handled, so each layer has
                // to be added inside the catch block of the one below.
                std::throw_with_nested(Error("running schema migration"));
            }
        } catch (...) {
            std::throw_with_nested(Error("opening database at /x"));
        }
    } catch (const std::exception& e) {
        EXPECT_EQ(error_chain(e),
                  (std::vector<std::string>{"opening database at /x", "running schema migration",
                                            "disk I/O error"}));
    }
}

}  // namespace
}  // namespace corvale
