// The requests the program sends the update server, and the parsers of their replies.
// A reply is text in lines; line 1 begins with "ok" when the server agrees.
#ifndef UPDATER_UPDATESERVERREQUEST_H
#define UPDATER_UPDATESERVERREQUEST_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Fingerprint.h"

class UpdateServerRequest {
public:
    using BuildMap = std::map<std::string, std::string>; // build number text -> version text

    // Each request uses the default server when url is null, returns true only for status 200
    // with "ok" on line 1, logs why it failed otherwise, and never throws.
    static bool ping(const char* url);
    // build and firmware are set only when the reply carries them (lines 2 and 3).
    static bool QueryBuild(uint32_t serial, std::string& build, std::string& firmware, const char* url);
    // data receives line 2, the BIRD file in Base64, when the reply has it.
    static bool GetBuild(uint32_t serial, const std::string& fw, const std::string& build, std::string& data,
                         const char* url, bool no_cal);
    // Adds "build;version" lines to builds; a build already present keeps its version.
    static bool GetBuildList(uint32_t serial, BuildMap& builds, const char* url);
    // serial from line 2 (hexadecimal), build from line 3 (C number syntax), each when present.
    static bool GetRecoveryInfo(const Fingerprint& fingerprint, uint32_t& serial, uint32_t& build, const char* url);

    // Why the calling thread's last request failed, in words for a message ("HTTP status 404");
    // empty after a success. unfinishedAfter is the request's limit in seconds when the server
    // was still answering once it was over, else 0.
    struct Failure {
        std::string cause;
        unsigned unfinishedAfter = 0;
    };
    static const Failure& LastFailure();

    // Reply parsers over a body of a status-200 reply. Each returns false, outputs untouched,
    // unless line 1 begins with "ok".
    // The body's lines: split at "\n" with empty lines dropped, one trailing "\r" taken off each;
    // the text ends at its first NUL byte. The views point into body.
    static std::vector<std::string_view> ReplyLines(const std::string& body);
    static bool ParsePing(const std::string& body);
    static bool ParseQueryBuild(const std::string& body, std::string& build, std::string& firmware);
    static bool ParseGetBuild(const std::string& body, std::string& data);
    static bool ParseBuildList(const std::string& body, BuildMap& builds);
    static bool ParseRecoveryInfo(const std::string& body, uint32_t& serial, uint32_t& build);
};

#endif
