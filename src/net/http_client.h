#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvale::net {

// A header or a form field: name, then value.
using Field = std::pair<std::string, std::string>;

// A response whose header block arrived whole and whose body was read whole (or, for a client
// that skips failure bodies and a status outside 200 to 299, left unread and empty).
struct HttpResponse {
    int status = 0;
    std::string reason;  // the standard phrase for the status ("Bad Request"), empty when unknown
    std::string body;
};

// No usable response: the request could not be built or sent, name resolution, the connection
// or TLS failed, the header block was cut short, or the body could not be read. `status` is set
// when the whole header block arrived before the failure (the body was cut short); it is none
// when no complete header block came back.
struct TransportError {
    std::string message;  // libcurl's description, e.g. "Couldn't connect to server: ..."
    std::optional<int> status;
};

using HttpResult = std::expected<HttpResponse, TransportError>;

// What a client does with the body of a status outside 200 to 299: read it like any other, or
// end the transfer once the header block is in, so a peer that stalls its body cannot hold us.
enum class FailureBody { Read, Skip };

// A floor under a transfer's average rate, measured from its start less its pauses: each stretch
// of at least `least_pause` in which no byte moved, left out until they total `pause_allowance`.
struct MinimumRate {
    std::uint64_t bytes_per_second = 0;
    std::chrono::milliseconds grace{0};  // how long a transfer may take before the floor applies
    std::chrono::milliseconds least_pause{0};      // the shortest pause that is left out
    std::chrono::milliseconds pause_allowance{0};  // the most paused time left out, in all
};

// One request: method ("GET", "POST", ...), full URL, extra headers in order, optional body.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<Field> headers;
    std::optional<std::string> body;
    // Receives the reply's body piece by piece, on the sending thread, in place of
    // HttpResponse::body (which then stays empty), so a large body need not be held; returning
    // false or throwing ends the transfer with a TransportError.
    std::function<bool(std::string_view)> on_body = {};
    // Ends the transfer with a TransportError when no byte has moved either way for this long;
    // none waits for ever, as every request but the updater's own does.
    std::optional<std::chrono::milliseconds> stall_limit = std::nullopt;
    // Ends the transfer with a TransportError once this long has passed since it began,
    // connecting included, however steadily bytes move; none: no such limit.
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
    // Ends the transfer with a TransportError once, after the grace period, the bytes moved
    // either way average fewer than this many a second since it began, its pauses left out up
    // to the allowance; none: no such floor.
    std::optional<MinimumRate> min_rate = std::nullopt;
};

// HTTP(S) client on libcurl. No time-outs (unless a request sets its limits), no retries, no
// redirects followed; TLS peers are verified against the system CA store. The environment's proxy
// settings (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY, ...) apply, except to a URL whose host is
// 127.0.0.1, [::1] or localhost, which is never proxied. Connections and DNS answers are kept and
// reused between requests. libcurl is loaded at the first request of the
// process (net/libcurl.h): a request throws Error "loading libcurl.so.4" (the loader's message
// beneath) or "initialising libcurl:
// ..." while it cannot be loaded. Every member may be called from several threads at once.
class HttpClient {
  public:
    // Loads nothing and contacts nothing; never throws beyond allocation failure.
    explicit HttpClient(FailureBody failure_body = FailureBody::Read);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and waits for the whole reply; never throws for network failures, only
    // when libcurl cannot be loaded.
    HttpResult send(const HttpRequest& request) const;
    // GET with an optional bearer token; never throws for network failures.
    HttpResult get(std::string_view url, std::optional<std::string_view> bearer_token = {}) const;
    // POST of a JSON text with "Content-Type: application/json"; never throws for network failures.
    HttpResult post_json(std::string_view url, std::string_view json_body,
                         std::optional<std::string_view> bearer_token = {}) const;
    // POST of fields in the given order as application/x-www-form-urlencoded; never throws for
    // network failures.
    HttpResult post_form(std::string_view url, const std::vector<Field>& fields,
                         std::optional<std::string_view> bearer_token = {}) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    FailureBody m_failure_body;
};

// The fields as an application/x-www-form-urlencoded text: "a=1&b=x+y"; never throws.
std::string form_encode(const std::vector<Field>& fields);

// The standard reason phrase of a status ("Bad Request" for 400), empty when there is none.
std::string_view reason_phrase(int status);

// Status and phrase as one text: "400 Bad Request", or "599" when the status has no phrase.
std::string status_text(int status);

// Every byte but the unreserved A-Z a-z 0-9 - . _ ~ as %XX with upper-case hex digits (a space
// is %20, never "+"). Never throws.
std::string percent_encode(std::string_view text);

// The text with every byte that may not stand in a URL path as it is (controls, space, non-ASCII,
// '"', '#', '<', '>', '?', '`', '{', '}') percent-encoded; '/' and '%' stay. Never throws.
std::string encode_path_text(std::string_view text);

}  // namespace corvale::net
