#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace corvale::testing {

// What the redirect listener answers, byte for byte: a request without code and error, and the
// redirect that ends the wait (the page with its length).
inline constexpr std::string_view k_no_content_bytes =
    "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view k_page_bytes =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 172\r\nConnection: "
    "close\r\n\r\n<html><body style='font-family:-apple-system,sans-serif;text-align:center;"
    "padding-top:4em'><h2>Corvale</h2><p>You're connected. You can close this window.</p></body>"
    "</html>";

// A stand-in for the user's browser: an xdg-open script in a folder of its own. Each time it is
// started it records the consent URL, opens a spare connection that never sends anything (as
// browsers do), asks for /favicon.ico, then follows the redirect with the query set by
// redirect_with, where STATE stands for the consent URL's state and PORT for the listener's
// port. It keeps what the listener answered on each port.
class FakeBrowser {
  public:
    FakeBrowser();

    // A PATH value that finds this browser's xdg-open before any other program.
    std::string path_variable() const;
    // The query the next redirects carry.
    void redirect_with(const std::string& query) const;
    // From now on the browser first leaves a child running for 300 s that holds the standard
    // streams the browser was started with, as a real browser that stays open does.
    void linger() const;
    // From now on the browser, once it has noted the consent URL, waits until release() before
    // it goes on, as a user who takes their time on the consent page.
    void hold() const;
    void release() const;
    // The process ids of the children linger left running.
    std::vector<int> lingering() const;
    // The consent URLs the browser was opened with, in order; forget_urls clears them.
    std::vector<std::string> consent_urls() const;
    void forget_urls() const;
    // What the listener on the port answered to the favicon request ("favicon") or to the
    // redirect ("response"), once the browser has kept all of it (empty when it has not within
    // a minute).
    std::string answer_on(const std::string& kind, const std::string& port) const;

  private:
    TempDir m_bin;
    TempDir m_records;
};

// The query pairs of a URL's query or of a form body, in order; values are left encoded.
std::vector<std::pair<std::string, std::string>> pairs_of(const std::string& query);
// The keys of the pairs, in order.
std::vector<std::string> keys_of(const std::vector<std::pair<std::string, std::string>>& pairs);
// The value of the first pair with the key, or "(absent)".
std::string value_of(const std::vector<std::pair<std::string, std::string>>& pairs,
                     const std::string& key);
// The listener port named by a consent URL's (encoded) redirect_uri value.
std::string port_of_redirect(const std::string& encoded_redirect_uri);

}  // namespace corvale::testing
