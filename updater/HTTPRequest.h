// One HTTP GET over libcurl, its reply collected in an HTTPResponse.
#ifndef UPDATER_HTTPREQUEST_H
#define UPDATER_HTTPREQUEST_H

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>

class HTTPResponse {
public:
    // A reply body larger than this fails the request rather than exhausting memory.
    static constexpr size_t MAX_BODY = 64u * 1024u * 1024u;

    explicit HTTPResponse(const std::string& request) : request(request) {}

    long get_status() const { return status; }
    // The body as received; the reply parsers may work on it in place.
    std::string& get_response() { return response; }
    const std::string& get_request() const { return request; }
    void set_status(long code) { status = code; }
    // Appends count bytes to the body; false (nothing appended) when that would pass MAX_BODY.
    bool process(const char* bytes, size_t count);

private:
    std::string request; // the full URL
    long status = 0;
    std::string response;
};

class HTTPRequest {
public:
    using Query = std::map<std::string, std::string>;

    // How long a whole request may take, from the connect to the last byte of the body.
    enum class Limit {
        Answer,   // pings, queries, lists and validations
        Download, // a firmware file
    };

    // Thrown when the server was still answering once the request's limit was over.
    class Unfinished : public std::runtime_error {
    public:
        explicit Unfinished(unsigned seconds);
        unsigned seconds() const { return m_seconds; }

    private:
        unsigned m_seconds;
    };

    // Requests url with the query appended ("?key=value&" per pair, in key order, values
    // percent-escaped; "&" in place of the "?" when url already has a query, and url's own
    // fragment left out). Returns the response whatever its status; throws std::runtime_error
    // on any transport failure, an oversized body included, and Unfinished once the limit is
    // over. Only http and https are spoken: any other scheme, or a redirect to one, throws
    // without a byte being fetched.
    static HTTPResponse GET(const std::string& url, const Query& query, Limit limit = Limit::Answer);

    // libcurl's write callback: appends size x count bytes to the HTTPResponse behind response.
    static size_t _rcv_data(char* bytes, size_t size, size_t count, void* response);

    // How long a connection may take to open, how long the transfer may stay below one byte a
    // second before it is abandoned (which is also how long the reply head may take: its bytes
    // do not count as progress), and the whole-request limits. Tests shorten them; a
    // non-positive value restores the default.
    static constexpr long DEFAULT_CONNECT_TIMEOUT_S = 30;
    static constexpr long DEFAULT_LOW_SPEED_TIME_S = 60;
    static constexpr long DEFAULT_ANSWER_LIMIT_S = 120;
    static constexpr long DEFAULT_DOWNLOAD_LIMIT_S = 15 * 60;
    static void set_timeouts(long connect_seconds, long low_speed_seconds, long answer_seconds = 0,
                             long download_seconds = 0);
};

#endif
