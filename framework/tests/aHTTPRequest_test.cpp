// The HTTP request parser: complete requests (method, URI, MIME type, parameters of the query
// and of the body, the close flag) fed whole, split at every point and byte by byte; requests
// it refuses; pipelined requests and the bytes each one takes; a handler that frees the record;
// the MIME table.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aHTTPRequest.h"
#include "aHTTPRequestInternal.h"

namespace {

// What the callbacks saw.
struct Seen {
    // The URI the URI callback gave.
    std::string uri;
    int mime = -1;  // -1: never set
    std::vector<std::pair<std::string, std::string>> params;
    // Count of handler calls; each complete request must make exactly one.
    int handled = 0;
    // The record's flags as they stood when the handler ran.
    uint32_t flags = 0;
    // Lets the handler read the flags of the record being parsed.
    aHTTPRequest* record = nullptr;
};

// The callbacks in table order: URI, MIME id, one call per name and value pair, and the handler.
const aHTTPRequestCallbacks kRecording = {
    [](const char* uri, void* ref) { static_cast<Seen*>(ref)->uri = uri; },
    [](uint8_t id, void* ref) { static_cast<Seen*>(ref)->mime = id; },
    [](const char* name, const char* value, void* ref) { static_cast<Seen*>(ref)->params.emplace_back(name, value); },
    [](void* ref) {
        Seen* seen = static_cast<Seen*>(ref);
        seen->handled++;
        seen->flags = seen->record->flags;
    },
};

struct Parsed {
    Seen seen;
    int result = 0;               // of the last feed
    uint32_t consumed = 0;        // by all feeds up to completion
};

// Feeds text in pieces of the given sizes (the last repeats); stops at completion.
Parsed feed(const std::string& text, const std::vector<size_t>& pieces = {})
{
    Parsed out;
    // Each feed starts on a newly initialised record, so no state carries over between calls.
    auto record = std::make_unique<aHTTPRequest>();
    out.seen.record = record.get();
    aHTTPRequest_Initialize(record.get(), &kRecording, &out.seen);
    size_t offset = 0;
    size_t piece = 0;
    while (offset < text.size()) {
        // With no sizes the text goes in one piece. Otherwise piece i takes pieces[i], and the
        // last size repeats: {1} feeds byte by byte, and {cut, size} feeds cut bytes, then the
        // rest.
        size_t size = pieces.empty() ? text.size() : pieces[piece < pieces.size() ? piece : pieces.size() - 1];
        // The final piece is clipped to what is left.
        size = std::min(size, text.size() - offset);
        uint32_t consumed = 0;
        out.result = aHTTPRequestInternal_Feed(record.get(), reinterpret_cast<const uint8_t*>(text.data()) + offset,
                                               static_cast<uint32_t>(size), &consumed);
        out.consumed += consumed;
        offset += size;
        ++piece;
        // A complete or refused result ends the feed; bytes after a complete request are neither
        // fed nor counted.
        if (out.result != aHTTPRequestInternal_kMore) {
            break;
        }
    }
    return out;
}

using Params = std::vector<std::pair<std::string, std::string>>;

struct Complete {
    const char* name;
    std::string request;
    std::string uri;
    // -1 where the MIME callback must never fire.
    int mime;
    Params params;
    bool close;
};

const std::vector<Complete>& completeCases()
{
    // Worked rows: "a+b" decodes to "a b". A name is cut to 63 characters, a value to 511 and a
    // URI token to 2047. A body of exactly 1048576 bytes is still accepted. In "%zz" the broken
    // escape becomes a space and the two letters stay.
    static const std::vector<Complete> cases = {
        {"query and type", "GET /a.css?x=1&y=a+b HTTP/1.1\r\n\r\n", "/a.css", 1, {{"x", "1"}, {"y", "a b"}}, false},
        {"no dot leaves the type alone", "GET /index HTTP/1.1\r\n\r\n", "/index", -1, {}, false},
        {"unknown extension", "GET /a.png HTTP/1.1\r\n\r\n", "/a.png", 0, {}, false},
        {"extension without case", "GET /PIC.JpG HTTP/1.1\r\n\r\n", "/PIC.JpG", 3, {}, false},
        {"extension before the query", "GET /app.js?f=x.css HTTP/1.1\r\n\r\n", "/app.js", 2, {{"f", "x.css"}}, false},
        {"post body", "POST /f HTTP/1.1\r\nContent-Length: 7\r\n\r\nq=1&r=2", "/f", -1, {{"q", "1"}, {"r", "2"}}, false},
        {"query and body", "POST /f?a=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nb=2", "/f", -1, {{"a", "1"}, {"b", "2"}},
         false},
        {"header name and value without a space", "POST / HTTP/1.1\r\nContent-Length:3\r\n\r\nq=1", "/", -1,
         {{"q", "1"}}, false},
        {"header names without case", "POST / HTTP/1.1\r\ncontent-LENGTH: 3\r\nCONNECTION: Close\r\n\r\nq=1", "/", -1,
         {{"q", "1"}}, true},
        {"one-word header lines do not end the head", "POST / HTTP/1.1\r\nHost:here\r\nX\r\nContent-Length: 3\r\n\r\nq=1",
         "/", -1, {{"q", "1"}}, false},
        {"white space in the body is counted", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\nq=1 &\r\nr=2 ", "/", -1,
         {{"q", "1"}, {"r", "2"}}, false},
        {"blank lines before the request line", "\r\n\n\r\nGET /x HTTP/1.1\r\n\r\n", "/x", -1, {}, false},
        {"bare line feeds", "GET /x HTTP/1.1\nConnection: close\n\n", "/x", -1, {}, true},
        {"HTTP/1.0 wants close", "GET / HTTP/1.0\r\n\r\n", "/", -1, {}, true},
        {"no version wants close", "GET /\r\n\r\n", "/", -1, {}, true},
        {"escapes", "GET /?a=%41%2f%2F&b=%7F%7e HTTP/1.1\r\n\r\n", "/", -1, {{"a", "A//"}, {"b", " ~"}}, false},
        {"a control code ends the value", "GET /?a=xy%01z&b=%0Aw HTTP/1.1\r\n\r\n", "/", -1, {{"a", "xy"}, {"b", "\nw"}},
         false},
        {"broken escapes give a space", "GET /?a=%zz&b=x%4&c=y% HTTP/1.1\r\n\r\n", "/", -1,
         {{"a", " zz"}, {"b", "x "}, {"c", "y "}}, false},
        {"escape cut by the end of the body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nv=a%4", "/", -1,
         {{"v", "a "}}, false},
        {"names stay undecoded", "GET /?a%41+b=1 HTTP/1.1\r\n\r\n", "/", -1, {{"a%41+b", "1"}}, false},
        {"empty names and values are not reported", "GET /?a=&=b&&c=1 HTTP/1.1\r\n\r\n", "/", -1, {{"c", "1"}}, false},
        {"long names and values are cut", "GET /?" + std::string(70, 'n') + "=" + std::string(600, 'v') + " HTTP/1.1\r\n\r\n",
         "/", -1, {{std::string(63, 'n'), std::string(511, 'v')}}, false},
        {"a token over 2048 characters is cut", "GET /" + std::string(3000, 'u') + " HTTP/1.1\r\n\r\n",
         "/" + std::string(2047, 'u'), -1, {}, false},
        {"largest body", "POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\nk=" + std::string(1048574, 'v'), "/", -1,
         {{"k", std::string(511, 'v')}}, false},
    };
    return cases;
}

// A parse matches its row when the whole request was consumed and handled once, with the row's
// URI, type, parameters and close flag.
void expectComplete(const Complete& c, const Parsed& p, const std::string& how)
{
    SCOPED_TRACE(std::string(c.name) + ", " + how);
    EXPECT_EQ(p.result, aHTTPRequestInternal_kComplete);
    EXPECT_EQ(p.consumed, c.request.size());
    EXPECT_EQ(p.seen.handled, 1);
    EXPECT_EQ(p.seen.uri, c.uri);
    EXPECT_EQ(p.seen.mime, c.mime);
    EXPECT_EQ(p.seen.params, c.params);
    EXPECT_EQ((p.seen.flags & aHTTPREQUEST_CLOSE) != 0, c.close);
}

TEST(aHTTPRequest, CompleteRequestsGiveTheirParts)
{
    for (const Complete& c : completeCases()) {
        expectComplete(c, feed(c.request), "whole");
    }
}

TEST(aHTTPRequest, PiecesGiveWhatOnePieceGives)
{
    for (const Complete& c : completeCases()) {
        // Rows above 5000 bytes, here only the largest body, would take too long cut at every
        // point, so they go in 4093-byte pieces.
        if (c.request.size() > 5000) {
            expectComplete(c, feed(c.request, {4093}), "in large pieces");
            continue;
        }
        expectComplete(c, feed(c.request, {1}), "byte by byte");
        // Every split into two pieces, with the second taking all that is left.
        for (size_t cut = 1; cut < c.request.size(); ++cut) {
            expectComplete(c, feed(c.request, {cut, c.request.size()}), "cut at " + std::to_string(cut));
        }
    }
}

TEST(aHTTPRequest, MethodsAndVersionSetTheirFlags)
{
    struct Case {
        std::string request;
        uint32_t set;
        uint32_t clear;
    };
    // Lowercase "post" still sets POST. HEAD sets the method flag but neither GET nor POST. HTTP/2
    // sets the version flag without HTTP11 and asks to close.
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\n\r\n", aHTTPREQUEST_GET | aHTTPREQUEST_METHOD | aHTTPREQUEST_URI | aHTTPREQUEST_VERSION |
                                       aHTTPREQUEST_HTTP11 | aHTTPREQUEST_HEADERS_END | aHTTPREQUEST_COMPLETE,
         aHTTPREQUEST_POST | aHTTPREQUEST_CLOSE},
        {"post / http/1.1\r\n\r\n", aHTTPREQUEST_POST | aHTTPREQUEST_HTTP11, aHTTPREQUEST_GET | aHTTPREQUEST_CLOSE},
        {"HEAD / HTTP/1.1\r\n\r\n", aHTTPREQUEST_METHOD, aHTTPREQUEST_GET | aHTTPREQUEST_POST},
        {"GET / HTTP/2\r\n\r\n", aHTTPREQUEST_CLOSE | aHTTPREQUEST_VERSION, aHTTPREQUEST_HTTP11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const Parsed p = feed(c.request);
        ASSERT_EQ(p.seen.handled, 1);
        EXPECT_EQ(p.seen.flags & c.set, c.set);
        EXPECT_EQ(p.seen.flags & c.clear, 0u);
    }
}

TEST(aHTTPRequest, RequestsOverABoundOrMalformedAreRefused)
{
    struct Case {
        const char* name;
        std::string request;
    };
    // Refused: a chunked body; a length that is not plain decimal, is above 1048576 or is past 32
    // bits; two lengths that disagree; a missing URI; and a head or leading blank lines past 64
    // KiB, whether in one line or many.
    const std::vector<Case> cases = {
        {"transfer encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nq=1\r\n0\r\n\r\n"},
        {"transfer encoding without a space", "POST / HTTP/1.1\r\ntransfer-encoding:chunked\r\n\r\n"},
        {"length not decimal", "POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n"},
        {"length with a sign", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nq=123"},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
        {"length above 1 MiB", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n"},
        {"length beyond 32 bits", "POST / HTTP/1.1\r\nContent-Length: 4294967297\r\n\r\nq"},
        {"two lengths that disagree", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nq=12"},
        {"no URI", "GET\r\n\r\n"},
        {"head over 64 KiB", "GET / HTTP/1.1\r\n" + std::string(70000, 'h') + "\r\n\r\n"},
        {"head over 64 KiB in short lines", [] {
             std::string head = "GET / HTTP/1.1\r\n";
             while (head.size() < 70000) {
                 head += "X: y\r\n";
             }
             return head + "\r\n";
         }()},
        {"endless blank lines", std::string(70000, '\n') + "GET / HTTP/1.1\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed p = feed(c.request);
        // Refusal ends the parse before any handler call.
        EXPECT_EQ(p.result, aHTTPRequestInternal_kRefused);
        EXPECT_EQ(p.seen.handled, 0);
        // The public form says only "not complete".
        aHTTPRequest record;
        Seen seen;
        seen.record = &record;
        aHTTPRequest_Initialize(&record, &kRecording, &seen);
        // The same bytes through the public call return 0.
        EXPECT_EQ(aHTTPRequest_AddBytes(&record, reinterpret_cast<const uint8_t*>(c.request.data()),
                                        static_cast<uint32_t>(c.request.size())),
                  0);
        EXPECT_EQ(seen.handled, 0);
    }
}

TEST(aHTTPRequest, AtMost256ParametersAreReported)
{
    // 300 parameters in the query, with two more pieces in the body.
    std::string query;
    for (int i = 0; i < 300; ++i) {
        query += "p" + std::to_string(i) + "=v&";
    }
    const Parsed p = feed("POST /?" + query + " HTTP/1.1\r\nContent-Length: 5\r\n\r\nz=1&y");
    ASSERT_EQ(p.seen.handled, 1);
    // Only the first 256, p0 to p255, are reported; the body's z=1 comes after them and is
    // dropped.
    EXPECT_EQ(p.seen.params.size(), 256u);
    EXPECT_EQ(p.seen.params.back().first, "p255");
}

TEST(aHTTPRequest, PipelinedRequestsTakeTheirOwnBytes)
{
    const std::string first = "POST /one HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1";
    const std::string second = "GET /two?b=2 HTTP/1.1\r\n\r\n";
    const std::string both = first + second;
    // The first feed stops at the end of the first request, so consumed marks where the second one
    // begins.
    const Parsed one = feed(both);
    EXPECT_EQ(one.result, aHTTPRequestInternal_kComplete);
    EXPECT_EQ(one.consumed, first.size());
    EXPECT_EQ(one.seen.params, (Params {{"a", "1"}}));
    // The rest goes to a fresh record, which takes exactly the second request.
    const Parsed two = feed(both.substr(one.consumed));
    EXPECT_EQ(two.consumed, second.size());
    EXPECT_EQ(two.seen.uri, "/two");
    EXPECT_EQ(two.seen.params, (Params {{"b", "2"}}));
}

TEST(aHTTPRequest, AddBytesAnswersOneAtCompletionOnly)
{
    aHTTPRequest record;
    Seen seen;
    seen.record = &record;
    aHTTPRequest_Initialize(&record, &kRecording, &seen);
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\n";
    // The head alone is not complete: 2 body bytes are still owed.
    EXPECT_EQ(aHTTPRequest_AddBytes(&record, reinterpret_cast<const uint8_t*>(head.data()), static_cast<uint32_t>(head.size())), 0);
    EXPECT_EQ(aHTTPRequest_AddBytes(&record, reinterpret_cast<const uint8_t*>("a"), 1), 0);
    // The second body byte completes the request, and the handler runs once.
    EXPECT_EQ(aHTTPRequest_AddBytes(&record, reinterpret_cast<const uint8_t*>("b"), 1), 1);
    EXPECT_EQ(seen.handled, 1);
    // A spent record reports nothing twice.
    EXPECT_EQ(aHTTPRequest_AddBytes(&record, reinterpret_cast<const uint8_t*>("GET / HTTP/1.1\r\n\r\n"), 18), 0);
    EXPECT_EQ(seen.handled, 1);

    // Callbacks may be absent.
    aHTTPRequest bare;
    // Null callbacks and a null reference: parsing and the handler step must both go ahead without
    // them.
    aHTTPRequest_Initialize(&bare, nullptr, nullptr);
    const std::string request = "GET /a.js?x=1 HTTP/1.1\r\n\r\n";
    EXPECT_EQ(aHTTPRequest_AddBytes(&bare, reinterpret_cast<const uint8_t*>(request.data()), static_cast<uint32_t>(request.size())), 1);
    aHTTPRequest_HandleContent(&bare);
}

// The handler may free the record (the server replaces its request object there); the parser
// must not touch it afterwards (the address sanitizer watches).
TEST(aHTTPRequest, HandlerMayFreeTheRecord)
{
    struct Owner {
        aHTTPRequest* record;
        int handled = 0;
    } owner {new aHTTPRequest, 0};
    // Only the handler is set; it deletes the record and clears the owner's pointer.
    static const aHTTPRequestCallbacks kFreeing = {nullptr, nullptr, nullptr, [](void* ref) {
                                                        Owner* self = static_cast<Owner*>(ref);
                                                        delete self->record;
                                                        self->record = nullptr;
                                                        self->handled++;
                                                    }};
    aHTTPRequest_Initialize(owner.record, &kFreeing, &owner);
    // The first request ends at "b=2", and a second request follows in the same buffer.
    const std::string request = "POST /?a=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nb=2GET / HTTP/1.1\r\n\r\n";
    uint32_t consumed = 0;
    EXPECT_EQ(aHTTPRequestInternal_Feed(owner.record, reinterpret_cast<const uint8_t*>(request.data()),
                                        static_cast<uint32_t>(request.size()), &consumed),
              aHTTPRequestInternal_kComplete);
    EXPECT_EQ(owner.handled, 1);
    // The parse stops where "GET" starts, at the end of the first request, even though more bytes
    // were offered.
    EXPECT_EQ(consumed, request.find("GET"));
}

TEST(aHTTPRequest, MimeTableAndItsRowForUnknownIds)
{
    // Ids 4 and 255 both give text/html, the same as id 0.
    const std::map<uint32_t, std::string> expected = {
        {0, "text/html"}, {1, "text/css"}, {2, "text/javascript"}, {3, "image/jpeg"}, {4, "text/html"}, {255, "text/html"}};
    for (const auto& [id, text] : expected) {
        EXPECT_EQ(aHTTPMimeTypesInternal_Text(id), text) << id;
    }
    EXPECT_STREQ(aHTTPMimeTypes[3].extension, "jpg");
    // Row 4 has no type.
    EXPECT_EQ(aHTTPMimeTypes[4].type, nullptr);
}

}  // namespace
