/*
 * Formats an exception and its causes as the report of a failed command. A single cause stands
 * unnumbered; several are numbered from 0, and later lines of a text line up under its first.
 */
#include "base/error_report.h"

#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvale {
namespace {

// Appends text, starting every line after the first with indent.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t newline = text.find('\n', start);
        if (start > 0) {
            out += indent;
        }
        // Each piece keeps its line feed, so the indent is added before the next piece and not
        // after this one.
        out +=
            text.substr(start, newline == std::string_view::npos ? newline : newline + 1 - start);
        if (newline == std::string_view::npos) {
            break;
        }
        start = newline + 1;
    }
}

}  // namespace

std::string error_report(const std::exception& error) {
    const std::vector<std::string> chain = error_chain(error);
    std::string report = "Error: " + chain.front() + "\n";
    if (chain.size() == 1) {
        return report;
    }
    report += "\nCaused by:\n";
    if (chain.size() == 2) {
        report += "    ";
        append_indented(report, chain[1], "    ");
        report += "\n";
        return report;
    }
    for (std::size_t i = 1; i < chain.size(); ++i) {
        std::string index = std::to_string(i - 1);
        // Right-aligns the number in five columns; with ": " that makes seven characters, the
        // width of the indent used for the cause's later lines.
        report += std::string(index.size() < 5 ? 5 - index.size() : 0, ' ') + index + ": ";
        append_indented(report, chain[i], "       ");
        report += "\n";
    }
    return report;
}

}  // namespace corvale
