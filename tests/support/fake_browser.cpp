/*
 * Writes an executable xdg-open script into a folder of its own, so that a program run with
 * path_variable() as its PATH starts the script when it calls xdg-open. The script and the methods
 * communicate through small files in the records folder: linger, hold and redirect_query steer the
 * script, while urls, lingering and the favicon and response files bring back what it did. The
 * free functions at the end take apart query strings, such as that of a consent URL.
 */
#include "support/fake_browser.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace corvale::testing {
namespace {

namespace fs = std::filesystem;

// RECORDS is replaced by the records folder, quoted for the shell.
constexpr std::string_view k_script = R"SH(#!/bin/bash
dir=RECORDS
url="$1"
if [ -e "$dir/linger" ]; then
  sleep 300 &
  echo $! >> "$dir/lingering"
fi
printf '%s\n' "$url" >> "$dir/urls"
while [ -e "$dir/hold" ]; do sleep 0.05; done
query="${url#*\?}"
value() { printf '%s\n' "$query" | tr '&' '\n' | sed -n "s/^$1=//p" | head -n 1; }
state=$(value state)
redirect=$(value redirect_uri)
port="${redirect##*%3A}"
exec 3<>"/dev/tcp/127.0.0.1/$port"
# Each answer is renamed into place once curl has ended, so a reader never sees half of it.
curl -sS -i "http://127.0.0.1:$port/favicon.ico" > "$dir/.favicon-$port" 2>> "$dir/curl_errors"
mv "$dir/.favicon-$port" "$dir/favicon-$port"
redirect_query=$(cat "$dir/redirect_query")
redirect_query="${redirect_query//STATE/$state}"
redirect_query="${redirect_query//PORT/$port}"
curl -sS -i "http://127.0.0.1:$port/?$redirect_query" > "$dir/.response-$port" 2>> "$dir/curl_errors"
mv "$dir/.response-$port" "$dir/response-$port"
exec 3>&-
)SH";

// A newline ends a line rather than starting another, so "a\nb\n" gives a and b, and an empty text
// gives no lines. A last line without a newline is kept too.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

}  // namespace

FakeBrowser::FakeBrowser() {
    std::string script(k_script);
    // Only the first RECORDS, the value of dir, is replaced; 7 is the length of that word. Without
    // the quotes a space in the path would end the shell assignment early.
    script.replace(script.find("RECORDS"), 7, "'" + m_records.path().string() + "'");
    const fs::path program = m_bin.path() / "xdg-open";
    write_file(program, script);
    fs::permissions(program, fs::perms::owner_all);
    // The script reads redirect_query on each start, so a default has to exist before the first
    // one.
    redirect_with("code=the-code&state=STATE");
}

std::string FakeBrowser::path_variable() const {
    const char* path = std::getenv("PATH");
    return m_bin.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// The script reads this file after its hold loop, so a query set while the browser is held still
// applies to that redirect.
void FakeBrowser::redirect_with(const std::string& query) const {
    write_file(m_records.path() / "redirect_query", query);
}

void FakeBrowser::linger() const {
    write_file(m_records.path() / "linger", "");
}

void FakeBrowser::hold() const {
    write_file(m_records.path() / "hold", "");
}

void FakeBrowser::release() const {
    fs::remove(m_records.path() / "hold");
}

std::vector<int> FakeBrowser::lingering() const {
    std::vector<int> pids;
    for (const std::string& line : lines_of(read_file(m_records.path() / "lingering"))) {
        pids.push_back(std::stoi(line));
    }
    return pids;
}

std::vector<std::string> FakeBrowser::consent_urls() const {
    return lines_of(read_file(m_records.path() / "urls"));
}

void FakeBrowser::forget_urls() const {
    fs::remove(m_records.path() / "urls");
}

std::string FakeBrowser::answer_on(const std::string& kind, const std::string& port) const {
    // The sign-in may end as soon as the listener has answered, while curl is still taking the
    // answer in: wait for the browser to have kept it.
    const fs::path answer = m_records.path() / (kind + "-" + port);
    // The script renames a finished answer into place, so the file's existence alone shows that it
    // is complete.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(answer) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_file(answer);
}

// Splits at each '&', then at the first '=' of a piece: "a=1&b&c=x=y" gives (a, 1), (b, empty) and
// (c, x=y). An empty query still gives one pair, with both parts empty.
std::vector<std::pair<std::string, std::string>> pairs_of(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    for (;;) {
        const auto end = query.find('&', start);
        const std::string piece = query.substr(start, end - start);
        const auto eq = piece.find('=');
        pairs.emplace_back(piece.substr(0, eq),
                           eq == std::string::npos ? "" : piece.substr(eq + 1));
        if (end == std::string::npos) {
            return pairs;
        }
        start = end + 1;
    }
}

std::vector<std::string> keys_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> keys;
    for (const auto& pair : pairs) {
        keys.push_back(pair.first);
    }
    return keys;
}

std::string value_of(const std::vector<std::pair<std::string, std::string>>& pairs,
                     const std::string& key) {
    for (const auto& [name, value] : pairs) {
        if (name == key) {
            return value;
        }
    }
    return "(absent)";
}

std::string port_of_redirect(const std::string& encoded_redirect_uri) {
    const auto colon = encoded_redirect_uri.rfind("%3A");
    return colon == std::string::npos ? "" : encoded_redirect_uri.substr(colon + 3);
}

}  // namespace corvale::testing
