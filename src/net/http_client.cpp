#include "net/http_client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "net/libcurl.h"
#include "net/loopback.h"

namespace corvale::net {
namespace {

// Idle handles beyond this many are closed rather than kept; each keeps its own connections.
constexpr std::size_t k_max_idle_handles = 16;

// No exception may cross libcurl's C frames: a body too large to hold ends the transfer with
// libcurl's write error instead.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    try {
        static_cast<std::string*>(user)->append(data, size * count);
    } catch (...) {
        return 0;
    }
    return size * count;
}

// Hands each piece of the body to the request's receiver; its refusal or exception ends the
// transfer with libcurl's write error.
std::size_t deliver_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    try {
        const auto& receiver = *static_cast<const std::function<bool(std::string_view)>*>(user);
        if (!receiver(std::string_view(data, size * count))) {
            return 0;
        }
    } catch (...) {
        return 0;
    }
    return size * count;
}

// Watches a transfer's byte counts through libcurl's progress calls, which keep coming (about
// once a second) while nothing moves, and ends it once they have stood still for the stall limit
// or, past the grace period, average below the floor since the start, pauses left out.
struct TransferWatch {
    std::optional<std::chrono::milliseconds> stall_limit;
    std::optional<MinimumRate> min_rate;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    curl_off_t moved = -1;
    std::chrono::steady_clock::time_point since = start;
    std::chrono::steady_clock::duration paused{0};  // the pauses that have ended, in all
    bool stalled = false;
    bool too_slow = false;

    // The stretch since the last byte moved when it is long enough to be a pause, else nothing.
    std::chrono::steady_clock::duration pause_until(
        std::chrono::steady_clock::time_point now) const {
        const auto still = now - since;
        return still >= min_rate->least_pause ? still : std::chrono::steady_clock::duration{0};
    }
};

int on_progress(void* user, curl_off_t download_total, curl_off_t downloaded,
                curl_off_t upload_total, curl_off_t uploaded) noexcept {
    (void)download_total;
    (void)upload_total;
    auto* watch = static_cast<TransferWatch*>(user);
    const auto now = std::chrono::steady_clock::now();
    const curl_off_t moved = downloaded + uploaded;
    if (moved != watch->moved) {
        if (watch->min_rate) {
            watch->paused += watch->pause_until(now);
        }
        watch->moved = moved;
        watch->since = now;
    } else if (watch->stall_limit && now - watch->since >= *watch->stall_limit) {
        watch->stalled = true;
        return 1;
    }
    if (watch->min_rate && now - watch->start >= watch->min_rate->grace) {
        // A server that sends a byte now and then never stalls; only the average since the
        // start bounds how long it can hold the transfer. A link that drops for a while (a
        // train in a tunnel) has its pauses left out, but only up to the allowance, or a
        // server sending a burst before each pause could hold the transfer for ever.
        const auto paused = std::min<std::chrono::steady_clock::duration>(
            watch->paused + watch->pause_until(now), watch->min_rate->pause_allowance);
        const std::chrono::duration<double> counted = now - watch->start - paused;
        if (static_cast<double>(moved) <
            static_cast<double>(watch->min_rate->bytes_per_second) * counted.count()) {
            watch->too_slow = true;
            return 1;
        }
    }
    return 0;
}

// "16 KiB" for a whole number of KiB, else "1500 bytes".
std::string rate_text(std::uint64_t bytes_per_second) {
    if (bytes_per_second != 0 && bytes_per_second % 1024 == 0) {
        return std::to_string(bytes_per_second / 1024) + " KiB";
    }
    return std::to_string(bytes_per_second) + (bytes_per_second == 1 ? " byte" : " bytes");
}

// "60 seconds", "1 second" or, for a limit that is no whole number of seconds, "250 ms".
std::string duration_text(std::chrono::milliseconds limit) {
    const auto count = limit.count();
    if (count % 1000 != 0) {
        return std::to_string(count) + " ms";
    }
    return std::to_string(count / 1000) + (count == 1000 ? " second" : " seconds");
}

// Follows the reply's header blocks: libcurl reports success for a peer that closes before the
// blank line ending the headers, so whether that line came is tracked here.
struct HeaderState {
    CURL* handle = nullptr;
    FailureBody failure_body = FailureBody::Read;
    bool complete = false;  // the final (non-1xx) header block ended
    bool skipped = false;   // the transfer was ended at a failure status, its body unread
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* state = static_cast<HeaderState*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line: an informational reply came before, the final one starts here.
        state->complete = false;
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        libcurl().easy_getinfo(state->handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) {
            state->complete = true;
            if (state->failure_body == FailureBody::Skip && status > 299) {
                // Ends the transfer before any body byte is awaited.
                state->skipped = true;
                return 0;
            }
        }
    }
    return size * count;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { libcurl().slist_free_all(list); }
    bool add(const std::string& line) {
        curl_slist* grown = libcurl().slist_append(list, line.c_str());
        if (grown == nullptr) {
            return false;
        }
        list = grown;
        return true;
    }
};

// The one place where libcurl's failures become our "no response" outcome.
TransportError transport_error(CURLcode code, const char* detail, long status) {
    std::string message = libcurl().easy_strerror(code);
    if (detail != nullptr && detail[0] != '\0') {
        message += ": ";
        message += detail;
    }
    TransportError error{std::move(message), std::nullopt};
    if (status > 0) {
        error.status = static_cast<int>(status);
    }
    return error;
}

// Whether the URL leads to this machine's loopback interface, its host read by libcurl's own URL
// parser so that it is the host the request goes to; false for a URL libcurl cannot read, which
// fails the request anyway.
bool leads_to_loopback(const LibCurl& curl, const std::string& url) {
    const std::unique_ptr<CURLU, decltype(curl.url_cleanup)> parsed(curl.url(), curl.url_cleanup);
    if (parsed == nullptr ||
        curl.url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    char* raw_host = nullptr;
    if (curl.url_get(parsed.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK) {
        return false;
    }
    const std::unique_ptr<char, decltype(curl.free)> host(raw_host, curl.free);
    return is_loopback_host(host.get());
}

HttpRequest with_bearer(HttpRequest request, std::optional<std::string_view> bearer_token) {
    if (bearer_token) {
        request.headers.emplace_back("Authorization", "Bearer " + std::string(*bearer_token));
    }
    return request;
}

bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

char hex_digit(unsigned value) {
    return "0123456789ABCDEF"[value & 0xF];
}

void append_escape(std::string& out, unsigned char byte) {
    out += '%';
    out += hex_digit(byte >> 4);
    out += hex_digit(byte);
}

}  // namespace

struct HttpClient::Impl {
    std::mutex share_mutex;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::mutex pool_mutex;
    std::vector<CURL*> idle;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
    }

    // Made at the first request rather than with the client, so that making a client loads
    // nothing.
    CURLSH* share_handle(const LibCurl& curl) {
        std::lock_guard guard(share_mutex);
        if (share != nullptr) {
            return share;
        }
        share = curl.share_init();
        if (share == nullptr) {
            throw Error("creating libcurl share handle");
        }
        curl.share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
        curl.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        curl.share_setopt(share, CURLSHOPT_USERDATA, this);
        curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        return share;
    }

    // Most recently used first, so a run of sequential requests stays on one warm connection.
    CURL* acquire() {
        {
            std::lock_guard guard(pool_mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        return libcurl().easy_init();
    }

    void release(CURL* handle) {
        {
            std::lock_guard guard(pool_mutex);
            if (idle.size() < k_max_idle_handles) {
                idle.push_back(handle);
                return;
            }
        }
        libcurl().easy_cleanup(handle);
    }
};

HttpClient::HttpClient(FailureBody failure_body)
    : m_impl(std::make_unique<Impl>()), m_failure_body(failure_body) {}

HttpClient::~HttpClient() {
    // No share handle means no request was ever made, and libcurl may not even be loaded.
    if (m_impl->share == nullptr) {
        return;
    }
    const LibCurl& curl = libcurl();
    for (CURL* handle : m_impl->idle) {
        curl.easy_cleanup(handle);
    }
    curl.share_cleanup(m_impl->share);
}

HttpResult HttpClient::send(const HttpRequest& request) const {
    // libcurl sends header lines as given: a line break in a value (a token from a reply, say)
    // would start a header line of the sender's choosing.
    for (const auto& [name, value] : request.headers) {
        if (has_line_break(name) || has_line_break(value)) {
            return std::unexpected(
                TransportError{"request header contains a line break", std::nullopt});
        }
    }
    // Gives the handle back to the pool however the request ends.
    struct PooledHandle {
        Impl& pool;
        CURL* handle;
        ~PooledHandle() {
            if (handle != nullptr) {
                pool.release(handle);
            }
        }
    };
    const LibCurl& curl = libcurl();
    CURLSH* share = m_impl->share_handle(curl);
    PooledHandle pooled{*m_impl, m_impl->acquire()};
    CURL* handle = pooled.handle;
    if (handle == nullptr) {
        return std::unexpected(TransportError{"creating libcurl handle failed", std::nullopt});
    }
    // Reset drops the previous request's options but keeps the handle's open connections.
    curl.easy_reset(handle);

    std::array<char, CURL_ERROR_SIZE> error_text{};
    std::string body;
    HeaderList headers;
    bool headers_ok = true;
    for (const auto& [name, value] : request.headers) {
        headers_ok = headers_ok && headers.add(name + ": " + value);
    }
    // libcurl would otherwise wait for "100 Continue" before sending larger bodies.
    headers_ok = headers_ok && headers.add("Expect:");

    curl.easy_setopt(handle, CURLOPT_SHARE, share);
    curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // libcurl limits the connection phase (DNS, TCP, TLS) to 300 s unless told otherwise and
    // cannot switch that off; the largest value it takes (about 24 days) comes closest to none.
    curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
    curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text.data());
    curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    if (leads_to_loopback(curl, request.url)) {
        // A request that stays on this machine (a local fake behind QUILLMARK_ENDPOINT_BASE) must
        // not pass the tokens and the client secret it carries to a proxy of the environment;
        // requests to other hosts keep the user's proxy settings.
        curl.easy_setopt(handle, CURLOPT_PROXY, "");
    }
    if (request.on_body) {
        curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, &deliver_body);
        curl.easy_setopt(handle, CURLOPT_WRITEDATA, &request.on_body);
    } else {
        curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, &append_body);
        curl.easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    }
    TransferWatch watch{request.stall_limit, request.min_rate};
    if (request.stall_limit || request.min_rate) {
        curl.easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl.easy_setopt(handle, CURLOPT_XFERINFODATA, &watch);
        curl.easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }
    if (request.time_limit) {
        // libcurl's own limit covers name resolution and connecting too, which progress calls
        // may not.
        curl.easy_setopt(
            handle, CURLOPT_TIMEOUT_MS,
            static_cast<long>(std::clamp<std::int64_t>(request.time_limit->count(), 1, LONG_MAX)));
    }
    HeaderState header_state{handle, m_failure_body};
    curl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl.easy_setopt(handle, CURLOPT_HEADERDATA, &header_state);
    curl.easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
    CURLcode code = curl.easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    // A POST without a body still gets an empty one: libcurl would otherwise read stdin.
    if (request.body || request.method == "POST") {
        const std::string_view content = request.body ? *request.body : std::string_view("");
        curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(content.size()));
        curl.easy_setopt(handle, CURLOPT_POSTFIELDS, content.data());
    }
    if (request.method == "POST") {
        curl.easy_setopt(handle, CURLOPT_POST, 1L);
    } else if (request.method != "GET" || request.body) {
        // A body makes libcurl send a POST unless the method is named explicitly.
        curl.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    if (code == CURLE_OK && !headers_ok) {
        code = CURLE_OUT_OF_MEMORY;
    }
    if (code == CURLE_OK) {
        code = curl.easy_perform(handle);
    }
    long status = 0;
    curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // The handle must not point at our stack buffers once it is back in the pool.
    curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl.easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl.easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    curl.easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
    curl.easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    curl.easy_setopt(handle, CURLOPT_XFERINFODATA, nullptr);

    const std::optional<int> status_so_far =
        header_state.complete ? std::optional<int>(static_cast<int>(status)) : std::nullopt;
    if (watch.stalled) {
        return std::unexpected(TransportError{
            "the server sent nothing for " + duration_text(*watch.stall_limit), status_so_far});
    }
    if (watch.too_slow) {
        return std::unexpected(TransportError{"the transfer averaged under " +
                                                  rate_text(watch.min_rate->bytes_per_second) +
                                                  " a second",
                                              status_so_far});
    }
    if (request.time_limit && code == CURLE_OPERATION_TIMEDOUT) {
        return std::unexpected(TransportError{
            "the transfer took longer than " + duration_text(*request.time_limit), status_so_far});
    }
    if (header_state.skipped) {
        const int code_value = static_cast<int>(status);
        return HttpResponse{code_value, std::string(reason_phrase(code_value)), std::string()};
    }
    if (!header_state.complete) {
        // A status line without the end of its header block is no response at all.
        status = 0;
        if (code == CURLE_OK) {
            return std::unexpected(transport_error(
                CURLE_RECV_ERROR, "connection closed before the end of the response headers", 0));
        }
    }
    if (code != CURLE_OK) {
        return std::unexpected(transport_error(code, error_text.data(), status));
    }
    const int code_value = static_cast<int>(status);
    return HttpResponse{code_value, std::string(reason_phrase(code_value)), std::move(body)};
}

HttpResult HttpClient::get(std::string_view url,
                           std::optional<std::string_view> bearer_token) const {
    return send(with_bearer(HttpRequest{"GET", std::string(url), {}, std::nullopt}, bearer_token));
}

HttpResult HttpClient::post_json(std::string_view url, std::string_view json_body,
                                 std::optional<std::string_view> bearer_token) const {
    HttpRequest request{"POST", std::string(url), {}, std::string(json_body)};
    request = with_bearer(std::move(request), bearer_token);
    request.headers.emplace_back("Content-Type", "application/json");
    return send(request);
}

HttpResult HttpClient::post_form(std::string_view url, const std::vector<Field>& fields,
                                 std::optional<std::string_view> bearer_token) const {
    HttpRequest request{"POST", std::string(url), {}, form_encode(fields)};
    request = with_bearer(std::move(request), bearer_token);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return send(request);
}

std::string form_encode(const std::vector<Field>& fields) {
    auto encode = [](std::string& out, std::string_view text) {
        for (unsigned char byte : text) {
            const bool alnum = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                               (byte >= '0' && byte <= '9');
            if (alnum || byte == '*' || byte == '-' || byte == '.' || byte == '_') {
                out += static_cast<char>(byte);
            } else if (byte == ' ') {
                out += '+';
            } else {
                append_escape(out, byte);
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) {
            out += '&';
        }
        encode(out, name);
        out += '=';
        encode(out, value);
    }
    return out;
}

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char byte : text) {
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~';
        if (unreserved) {
            out += static_cast<char>(byte);
        } else {
            append_escape(out, byte);
        }
    }
    return out;
}

std::string encode_path_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char byte : text) {
        const bool unsafe = byte <= 0x20 || byte >= 0x7F || byte == '"' || byte == '#' ||
                            byte == '<' || byte == '>' || byte == '?' || byte == '`' ||
                            byte == '{' || byte == '}';
        if (unsafe) {
            append_escape(out, byte);
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "";
    }
}

std::string status_text(int status) {
    std::string text = std::to_string(status);
    const std::string_view phrase = reason_phrase(status);
    if (!phrase.empty()) {
        text += ' ';
        text += phrase;
    }
    return text;
}

}  // namespace corvale::net
