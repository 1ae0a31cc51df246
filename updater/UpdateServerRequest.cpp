#include "UpdateServerRequest.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "HTTPRequest.h"
#include "Log.h"
#include "ServerDefaults.h"
#include "ShownURL.h"

namespace {

const char* const default_url = kDefaultUpdateServerURL;
const char* const delimiters = "\n"; // between reply lines

// A number line of a reply as strtoul reads it (base 0: "0x" hexadecimal, a leading 0 octal;
// text after the digits is ignored), but only when it holds a number that fits 32 bits: no
// digit at all, a minus sign or a longer number refuses the line. Cut to its low bits or
// negated, a serial would name another device.
bool readReplyNumber(const std::string& line, int base, uint32_t& value)
{
    const char* text = line.c_str();
    while (std::isspace(static_cast<unsigned char>(*text)) != 0) {
        ++text;
    }
    if (*text == '-') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(text, &end, base);
    if (end == text || errno == ERANGE || number > UINT32_MAX) {
        return false;
    }
    value = static_cast<uint32_t>(number);
    return true;
}

std::string hex8(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Each thread's own: the download worker's request must not be told for the main thread's.
thread_local UpdateServerRequest::Failure tLastFailure;

bool isRedirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool beginsOk(const std::vector<std::string_view>& lines)
{
    return !lines.empty() && lines[0].substr(0, 2) == "ok";
}

// Runs one request: GET, status, then the reply parser; logs each way it can fail.
template <typename Parse>
bool request(const char* name, const char* url, const HTTPRequest::Query& query, Parse parse,
             HTTPRequest::Limit limit = HTTPRequest::Limit::Answer)
{
    tLastFailure = UpdateServerRequest::Failure();
    try {
        HTTPResponse response = HTTPRequest::GET(url != nullptr ? url : default_url, query, limit);
        if (response.get_status() != 200) {
            // Redirects are not followed: the URL to use is the user's to give.
            tLastFailure.cause = "HTTP status " + std::to_string(response.get_status()) +
                                 (isRedirect(response.get_status()) ? ", a redirect, not followed" : "");
            if (std::string_view(name) == "ping") {
                Log::log(Log::DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(response.get_status()),
                         response.get_response().c_str());
            } else {
                Log::log(Log::DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(response.get_status()),
                         response.get_response().c_str());
            }
            return false;
        }
        if (!parse(response.get_response())) {
            tLastFailure.cause = "the server's reply did not begin with \"ok\"";
            Log::log(Log::DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name,
                     ShownURL(response.get_request()).c_str());
            return false;
        }
        return true;
    } catch (const HTTPRequest::Unfinished& e) {
        tLastFailure.cause = e.what();
        tLastFailure.unfinishedAfter = e.seconds();
        Log::log(Log::DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
    } catch (const std::exception& e) {
        tLastFailure.cause = e.what();
        Log::log(Log::DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
    } catch (...) {
        tLastFailure.cause = "unknown failure";
        Log::log(Log::DEBUG_ServerComm, "%s ==> [%s]\n", name, "unknown failure");
    }
    return false;
}

} // namespace

const UpdateServerRequest::Failure& UpdateServerRequest::LastFailure()
{
    return tLastFailure;
}

std::vector<std::string_view> UpdateServerRequest::ReplyLines(const std::string& body)
{
    std::string_view text(body.c_str()); // the reply is text: it ends at a NUL byte
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find_first_of(delimiters);
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Servers that end lines with "\r\n" read the same as those that use "\n".
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

bool UpdateServerRequest::ParsePing(const std::string& body)
{
    return beginsOk(ReplyLines(body));
}

bool UpdateServerRequest::ParseQueryBuild(const std::string& body, std::string& build, std::string& firmware)
{
    const std::vector<std::string_view> lines = ReplyLines(body);
    if (!beginsOk(lines)) {
        return false;
    }
    if (lines.size() > 1) {
        build = lines[1];
    }
    if (lines.size() > 2) {
        // The firmware text is the first run of the line free of carriage returns.
        std::string_view fw = lines[2];
        const size_t start = fw.find_first_not_of('\r');
        if (start != std::string_view::npos) {
            fw = fw.substr(start);
            firmware = fw.substr(0, fw.find('\r'));
        }
    }
    return true;
}

bool UpdateServerRequest::ParseGetBuild(const std::string& body, std::string& data)
{
    const std::vector<std::string_view> lines = ReplyLines(body);
    if (!beginsOk(lines)) {
        return false;
    }
    if (lines.size() > 1) {
        data = lines[1];
    }
    return true;
}

bool UpdateServerRequest::ParseBuildList(const std::string& body, BuildMap& builds)
{
    static const char* const name = "GetBuildList";
    const std::vector<std::string_view> lines = ReplyLines(body);
    if (!beginsOk(lines)) {
        return false;
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.size() <= 2) {
            continue;
        }
        Log::log(Log::DEBUG_ServerComm, "%s processing entry: [%.*s]\n", name, static_cast<int>(line.size()),
                 line.data());
        // Fields are the runs between separators; empty fields do not count.
        std::vector<std::string> fields;
        size_t pos = 0;
        while (fields.size() < 2) {
            pos = line.find_first_not_of(";\r", pos);
            if (pos == std::string_view::npos) {
                break;
            }
            const size_t end = line.find_first_of(";\r", pos);
            fields.emplace_back(line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
            pos = end;
        }
        if (fields.empty()) {
            continue;
        }
        const std::string& build = fields[0];
        const std::string version = fields.size() > 1 ? fields[1] : std::string();
        builds.emplace(build, version);
        Log::log(Log::DEBUG_ServerComm, "%s [%.10s][%.10s]\n", name, build.c_str(), version.c_str());
    }
    return true;
}

bool UpdateServerRequest::ParseRecoveryInfo(const std::string& body, uint32_t& serial, uint32_t& build)
{
    const std::vector<std::string_view> lines = ReplyLines(body);
    if (!beginsOk(lines)) {
        return false;
    }
    const std::string line1(lines[0]);
    const std::string line2 = lines.size() > 1 ? std::string(lines[1]) : std::string();
    const std::string line3 = lines.size() > 2 ? std::string(lines[2]) : std::string();
    // Both lines are checked before either output is set: a refused reply changes nothing.
    uint32_t readSerial = serial;
    uint32_t readBuild = build;
    if ((lines.size() > 1 && !readReplyNumber(line2, 16, readSerial)) ||
        (lines.size() > 2 && !readReplyNumber(line3, 0, readBuild))) {
        Log::log(Log::DEBUG_ServerComm, "%s: not a serial and build [%.20s][%.20s]\n", "GetRecoveryInfo",
                 line2.c_str(), line3.c_str());
        return false;
    }
    serial = readSerial;
    build = readBuild;
    Log::log(Log::DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", line1.c_str(), line2.c_str(),
             line3.c_str());
    return true;
}

bool UpdateServerRequest::ping(const char* url)
{
    const HTTPRequest::Query query{{"op", "hi"}, {"rv", "2"}};
    return request("ping", url, query, [](const std::string& body) { return ParsePing(body); });
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string& build, std::string& firmware, const char* url)
{
    const HTTPRequest::Query query{{"op", "qu"}, {"sn", hex8(serial)}};
    return request("QueryBuild", url, query,
                   [&](const std::string& body) { return ParseQueryBuild(body, build, firmware); });
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const std::string& fw, const std::string& build,
                                   std::string& data, const char* url, bool no_cal)
{
    const HTTPRequest::Query query{
        {"bld", build}, {"fw", fw}, {"no_cal", no_cal ? "true" : "false"}, {"op", "bird"}, {"sn", hex8(serial)}};
    return request(
        "GetBuild", url, query, [&](const std::string& body) { return ParseGetBuild(body, data); },
        HTTPRequest::Limit::Download);
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, BuildMap& builds, const char* url)
{
    const HTTPRequest::Query query{{"op", "builds"}, {"sn", hex8(serial)}};
    return request("GetBuildList", url, query, [&](const std::string& body) { return ParseBuildList(body, builds); });
}

bool UpdateServerRequest::GetRecoveryInfo(const Fingerprint& fingerprint, uint32_t& serial, uint32_t& build,
                                          const char* url)
{
    char fp[64];
    std::snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint.word[0], fingerprint.word[1],
                  fingerprint.word[2], fingerprint.word[3]);
    const HTTPRequest::Query query{{"brief", "true"}, {"fp", fp}, {"op", "fix"}};
    return request("GetRecoveryInfo", url, query,
                   [&](const std::string& body) { return ParseRecoveryInfo(body, serial, build); });
}
