#include "update/app_folder_record.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/error.h"

namespace corvale::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_version_line = "version: ";

// Every install and published update put these there before the marker recorded anything; no
// other install ever wrote a marker.
const std::set<std::string> k_entries_before_records = {
    "corvale", "corvale-app-folder", "corvale-desktop",
    "icons",   "icons/128x128.png",  "icons/32x32.png",
};

[[noreturn]] void throw_system_error(const std::string& what) {
    throw Error(what + ": " + std::strerror(errno));
}

std::string escaped(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// The name as a refusal shows it: as the record escapes it, and every other control character as
// "\t", "\r" or "\x1b", so that a name holding one can still be told apart and typed.
std::string shown(std::string_view name) {
    constexpr std::string_view k_hex = "0123456789abcdef";
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += k_hex[byte >> 4];
            out += k_hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

// The name of an escaped line; none when the line is no escaped name.
std::optional<std::string> unescaped(std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') {
            out += line[i];
        } else if (i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == 'n')) {
            out += line[++i] == 'n' ? '\n' : '\\';
        } else {
            return std::nullopt;
        }
    }
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

// The marker's lines: the text for people, up to the first empty line, and the record after it.
struct MarkerLines {
    std::vector<std::string> text;
    std::optional<std::vector<std::string>> record;  // none: no empty line, so no record
};

MarkerLines read_marker(const fs::path& marker) {
    std::ifstream in(marker, std::ios::binary);
    if (!in) {
        throw_system_error("cannot read " + marker.string());
    }
    MarkerLines lines;
    for (std::string line; std::getline(in, line);) {
        if (lines.record) {
            lines.record->push_back(std::move(line));
        } else if (line.empty()) {
            lines.record.emplace();
        } else {
            lines.text.push_back(std::move(line));
        }
    }
    if (in.bad()) {
        throw_system_error("cannot read " + marker.string());
    }
    return lines;
}

// The record's lines read; none when they are no record this program wrote.
std::optional<AppFolderRecord> parse_record(const std::vector<std::string>& lines) {
    if (lines.empty() || !lines.front().starts_with(k_version_line) ||
        lines.front().size() == k_version_line.size()) {
        return std::nullopt;
    }
    AppFolderRecord record;
    record.version = lines.front().substr(k_version_line.size());
    for (auto line = lines.begin() + 1; line != lines.end(); ++line) {
        auto name = unescaped(*line);
        if (!name) {
            return std::nullopt;
        }
        record.entries.insert(std::move(*name));
    }
    return record;
}

void collect_foreign(const fs::path& folder, const std::string& prefix,
                     const AppFolderRecord& record, std::vector<std::string>& foreign) {
    std::error_code error;
    for (auto item = fs::directory_iterator(folder, error);
         !error && item != fs::directory_iterator(); item.increment(error)) {
        const std::string path = prefix + item->path().filename().string();
        if (!record.entries.contains(path)) {
            foreign.push_back(path);
        } else if (fs::is_directory(item->symlink_status(error))) {
            collect_foreign(item->path(), path + "/", record, foreign);
        }
    }
    if (error) {
        throw Error("cannot read " + folder.string() + ": " + error.message());
    }
}

}  // namespace

AppFolderRecord read_app_folder_record(const fs::path& marker) {
    const MarkerLines lines = read_marker(marker);
    if (lines.record) {
        if (auto record = parse_record(*lines.record)) {
            return std::move(*record);
        }
    }
    // Those entries are Corvale's whatever the marker says: taking them alone as the record lets
    // an older install update, and never lets an update replace a folder holding anything else.
    return record_of_older_installs();
}

AppFolderRecord record_of_older_installs() {
    return {std::nullopt, k_entries_before_records};
}

std::vector<std::string> foreign_entries(const fs::path& folder, const AppFolderRecord& record) {
    std::vector<std::string> foreign;
    collect_foreign(folder, "", record, foreign);
    std::ranges::sort(foreign);
    return foreign;
}

std::string names_text(const std::vector<std::string>& names) {
    constexpr std::size_t k_shown = 5;
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < k_shown; ++i) {
        // A line break in a name would pass for the end of the text, and a tab, a carriage return
        // or an escape for something else, or for nothing.
        text += (i == 0 ? "" : ", ") + shown(names[i]);
    }
    if (names.size() > k_shown) {
        text += " and " + std::to_string(names.size() - k_shown) + " more";
    }
    return text;
}

AppFolderRecord record_app_folder(const fs::path& folder, std::string_view version,
                                  const fs::path& scratch) {
    const fs::path marker = folder / k_app_folder_marker;
    std::string content;
    for (const std::string& line : read_marker(marker).text) {
        content += line + "\n";
    }
    content += "\n" + std::string(k_version_line) + std::string(version) + "\n";
    std::set<std::string> entries;
    std::error_code error;
    for (auto item = fs::recursive_directory_iterator(folder, error);
         !error && item != fs::recursive_directory_iterator(); item.increment(error)) {
        entries.insert(item->path().lexically_relative(folder).generic_string());
    }
    if (error) {
        throw Error("cannot read " + folder.string() + ": " + error.message());
    }
    for (const std::string& entry : entries) {
        content += escaped(entry) + "\n";
    }
    // "x": a file left at the scratch path is never written through.
    std::FILE* file = std::fopen(scratch.c_str(), "wxe");
    if (file == nullptr) {
        throw_system_error("cannot create " + scratch.string());
    }
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    const int write_error = errno;
    if (std::fclose(file) != 0 || !written) {
        if (!written) {
            errno = write_error;
        }
        throw_system_error("cannot write " + scratch.string());
    }
    if (::rename(scratch.c_str(), marker.c_str()) != 0) {
        throw_system_error("cannot replace " + marker.string());
    }
    return {std::string(version), std::move(entries)};
}

}  // namespace corvale::update
