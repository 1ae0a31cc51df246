#include "HTTPRequest.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "Log.h"
#include "ShownURL.h"

namespace {

constexpr size_t kLoggedBytes = 100;
constexpr std::chrono::milliseconds kLimitSlack{100};

std::atomic<long> g_connectTimeout{HTTPRequest::DEFAULT_CONNECT_TIMEOUT_S};
std::atomic<long> g_lowSpeedTime{HTTPRequest::DEFAULT_LOW_SPEED_TIME_S};
std::atomic<long> g_answerLimit{HTTPRequest::DEFAULT_ANSWER_LIMIT_S};
std::atomic<long> g_downloadLimit{HTTPRequest::DEFAULT_DOWNLOAD_LIMIT_S};

// libcurl's global set-up is not thread-safe; do it once, before any handle exists.
CURLcode globalInit()
{
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

// Query values are escaped so a firmware text with a space or '&' still makes one valid URL.
// '%' passes through: the recovery fingerprint already carries its own "%20" separators.
bool passesUnescaped(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '%';
}

std::string escapeValue(const std::string& value)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (passesUnescaped(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string fullURL(const std::string& url, const HTTPRequest::Query& query)
{
    // A fragment is never sent, and parameters put after it would not be either.
    std::string full = url.substr(0, url.find('#'));
    if (!query.empty()) {
        // A server URL may carry a query of its own ("?site=lab"): ours continues it.
        if (full.find('?') == std::string::npos) {
            full += '?';
        } else if (full.back() != '?' && full.back() != '&') {
            full += '&';
        }
        for (const auto& [key, value] : query) {
            full += key;
            full += '=';
            full += escapeValue(value);
            full += '&';
        }
    }
    return full;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// How far the reply head has come. libcurl counts only body bytes towards the transfer speed,
// so its stall test also bounds the head as a whole: a head still arriving when that time is
// over has run out of its time limit, however steadily its bytes came.
struct HeadProgress {
    size_t bytes = 0;   // of the head's complete lines so far
    bool ended = false; // the empty line after the last head came
};

// libcurl's header callback, once per complete line of the head.
size_t headLine(char* bytes, size_t size, size_t count, void* progress)
{
    auto* head = static_cast<HeadProgress*>(progress);
    const size_t length = size * count; // libcurl passes size 1
    const bool empty = (length == 2 && bytes[0] == '\r' && bytes[1] == '\n') || (length == 1 && bytes[0] == '\n');
    // An interim reply (100 Continue) ends its head, and the real one follows.
    if (length >= 5 && std::memcmp(bytes, "HTTP/", 5) == 0) {
        head->ended = false;
    }
    head->ended = head->ended || empty;
    head->bytes += length;
    return length;
}

// A failed transfer in words. libcurl says "Timeout was reached" alike for its whole-request
// limit and for a stall, and "Transferred a partial file" without the sizes.
std::string failureText(CURL* h, CURLcode rc, const HeadProgress& head)
{
    curl_off_t connected = 0;
    if (rc == CURLE_OPERATION_TIMEDOUT && curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK &&
        connected == 0) {
        return "no connection within " + std::to_string(g_connectTimeout.load()) + " s";
    }
    // Part of the head came but not all of it in time: the server may have been sending it all
    // along, a byte now and then, which no stall is. One that sent no line of it has stalled.
    if (rc == CURLE_OPERATION_TIMEDOUT && head.bytes > 0 && !head.ended) {
        return "the server did not finish its reply head within " + std::to_string(g_lowSpeedTime.load()) + " s";
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        return "the server stalled: less than a byte a second for " + std::to_string(g_lowSpeedTime.load()) + " s";
    }
    curl_off_t received = 0;
    curl_off_t announced = -1;
    if (rc == CURLE_PARTIAL_FILE && curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK &&
        curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0) {
        return "the reply was cut short after " + std::to_string(received) + " of " + std::to_string(announced) +
               " bytes";
    }
    if (rc == CURLE_PARTIAL_FILE) {
        return "the reply was cut short";
    }
    return curl_easy_strerror(rc);
}

} // namespace

HTTPRequest::Unfinished::Unfinished(unsigned seconds)
    : std::runtime_error("Update server did not finish answering within " + std::to_string(seconds) + " s"),
      m_seconds(seconds)
{
}

bool HTTPResponse::process(const char* bytes, size_t count)
{
    if (count > MAX_BODY - std::min(response.size(), MAX_BODY)) {
        return false;
    }
    response.append(bytes, count);
    return true;
}

size_t HTTPRequest::_rcv_data(char* bytes, size_t size, size_t count, void* response)
{
    auto* target = static_cast<HTTPResponse*>(response);
    const bool overflow = count != 0 && size > SIZE_MAX / count;
    const size_t total = overflow ? 0 : size * count;
    Log::log(Log::DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%.*s]\n", static_cast<int>(size),
             static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(response) & 0xFFFFFFFFu),
             static_cast<int>(std::min(total, kLoggedBytes)), bytes);
    // Returning less than was offered makes libcurl abandon the transfer.
    const size_t taken = (!overflow && target->process(bytes, total)) ? total : 0;
    Log::log(Log::DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(taken));
    return taken;
}

void HTTPRequest::set_timeouts(long connect_seconds, long low_speed_seconds, long answer_seconds,
                               long download_seconds)
{
    g_connectTimeout = connect_seconds > 0 ? connect_seconds : DEFAULT_CONNECT_TIMEOUT_S;
    g_lowSpeedTime = low_speed_seconds > 0 ? low_speed_seconds : DEFAULT_LOW_SPEED_TIME_S;
    g_answerLimit = answer_seconds > 0 ? answer_seconds : DEFAULT_ANSWER_LIMIT_S;
    g_downloadLimit = download_seconds > 0 ? download_seconds : DEFAULT_DOWNLOAD_LIMIT_S;
}

HTTPResponse HTTPRequest::GET(const std::string& url, const Query& query, Limit limit)
{
    const CURLcode init = globalInit();
    if (init != CURLE_OK) {
        throw std::runtime_error(curl_easy_strerror(init));
    }
    CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        throw std::runtime_error("Could not create curl instance");
    }
    CURL* h = curl.get();

    const std::string full = fullURL(url, query);
    HTTPResponse response(full);

    using WriteCallback = size_t (*)(char*, size_t, size_t, void*);
    const WriteCallback callback = &HTTPRequest::_rcv_data;
    CURLcode rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, callback);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&response));
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_URL, full.c_str());
    HeadProgress head;
    using HeaderCallback = size_t (*)(char*, size_t, size_t, void*);
    const HeaderCallback headCallback = &headLine;
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, headCallback);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(&head));
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    // A dead or stalled server must not hang the program; a slow but live one still finishes.
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, g_connectTimeout.load());
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, g_lowSpeedTime.load());
    // A server that keeps trickling bytes passes the low-speed test for ever: every request ends.
    const long limitSeconds = limit == Limit::Download ? g_downloadLimit.load() : g_answerLimit.load();
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_TIMEOUT, limitSeconds);
    // Time-outs by signal are unsafe with the download worker thread.
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The server is spoken to over HTTP only: a "-u file:///..." or "ftp://..." must not make the
    // program read local files or talk other protocols, neither directly nor through a redirect.
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

    long status = 0;
    bool performed = false;
    const auto start = std::chrono::steady_clock::now();
    if (rc == CURLE_OK) {
        Log::log(Log::DEBUG_ServerComm, "GET(%s)\n", ShownURL(full).c_str());
        rc = curl_easy_perform(h);
        performed = true;
    }
    // The whole-request limit and the stall test end alike; only the time taken tells them apart
    // (libcurl's clock counts in milliseconds and may end a little before ours says it is time).
    if (performed && rc == CURLE_OPERATION_TIMEDOUT &&
        std::chrono::steady_clock::now() - start >= std::chrono::seconds(limitSeconds) - kLimitSlack) {
        throw Unfinished(static_cast<unsigned>(limitSeconds));
    }
    if (rc != CURLE_OK) {
        throw std::runtime_error(performed ? failureText(h, rc, head) : curl_easy_strerror(rc));
    }
    rc = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        throw std::runtime_error(curl_easy_strerror(rc));
    }
    response.set_status(status);
    return response;
}
