/*
 * Pins the exact text error_report prints for an exception and its nested causes. Each test hands
 * report_of a list of messages, outermost first; it builds the matching exception chain and
 * returns the report.
 */
#include "base/error_report.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace corvale::cli {
namespace {

// The list must not be empty: current would stay null, and std::rethrow_exception needs a real
// exception.
std::string report_of(std::vector<std::string> texts) {
    try {
        std::exception_ptr current;
        // Builds from the innermost cause outwards. For {"outer", "inner"}, "inner" is thrown
        // plain and kept, then rethrown so that "outer" can be wrapped around it.
        for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
            try {
                if (current) {
                    try {
                        std::rethrow_exception(current);
                    } catch (...) {
                        std::throw_with_nested(Error(*it));
                    }
                }
                throw Error(*it);
            } catch (...) {
                current = std::current_exception();
            }
        }
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return error_report(e);
    }
}

TEST(ErrorReport, LayoutsForNoneOneAndSeveralCauses) {
    EXPECT_EQ(report_of({"HOME is not set"}), "Error: HOME is not set\n");
    EXPECT_EQ(report_of({"opening database at /x/corvale.sqlite", "unable to open database file"}),
              "Error: opening database at /x/corvale.sqlite\n"
              "\n"
              "Caused by:\n"
              "    unable to open database file\n");
    EXPECT_EQ(report_of({"outer", "middle", "inner"}),
              "Error: outer\n"
              "\n"
              "Caused by:\n"
              "    0: middle\n"
              "    1: inner\n");
}

// A single cause indents each line by four spaces; a numbered one aligns later lines under the
// text after "0: ".
TEST(ErrorReport, CausesOfSeveralLinesKeepTheirIndentation) {
    EXPECT_EQ(report_of({"outer", "line one\nline two"}),
              "Error: outer\n\nCaused by:\n    line one\n    line two\n");
    EXPECT_EQ(report_of({"outer", "a\nb", "c"}),
              "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: c\n");
}

TEST(ErrorReport, IndexesPastTenStayRightAligned) {
    std::vector<std::string> texts = {"outer"};
    for (int i = 0; i < 11; ++i) {
        texts.push_back("c" + std::to_string(i));
    }
    const std::string report = report_of(texts);
    // Index 10 takes one space less before it than 9, so the colons line up.
    EXPECT_NE(report.find("\n    9: c9\n   10: c10\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace corvale::cli
