#include "acpHTTPRequest.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "aHTTPTextInternal.h"
#include "aHexDigitInternal.h"
#include "aIO.h"
#include "aIOInternal.h"
#include "aIONet.h"
#include "aIOTimeInternal.h"
#include "aMemoryInternal.h"
#include "aOSSleep.h"
#include "aStreamBase64.h"
#include "aStreamBuffer.h"
#include "aStreamDeviceInternal.h"
#include "aStreamInternal.h"
#include "aStreamSSL.h"
#include "aStreamSocket.h"
#include "acpExceptionInternal.h"
#include "acpHTTPRequestInternal.h"

namespace {

constexpr uint32_t kDefaultLineTimeoutMS = 15000;
constexpr uint32_t kDefaultBodyMaxWait = 200;
// A server that drips its head a line at a time, each within the line's time-out, would keep
// the request for as long as it liked: the whole head has this long.
constexpr uint32_t kDefaultHeadLimitMS = 60000;
// A reply's head (status line, headers and trailers together) past these bounds is refused.
constexpr uint32_t kHeadMaxLines = 1000;
constexpr size_t kHeadMaxBytes = 256 * 1024;
// A chunk's size line, extensions and all; the line after a chunk's data.
constexpr size_t kChunkLineMax = 64 * 1024;
// Bodies grow by doubling from here, so a long body costs a handful of copies.
constexpr size_t kFirstBodyBlock = 64 * 1024;
constexpr size_t kInputBlock = 16 * 1024;
// A large body block is made present a slice at a time, just ahead of the bytes.
constexpr size_t kPopulateBlock = 1u << 20;
constexpr size_t kPopulateSlice = 2u << 20;

std::atomic<uint32_t> gLineTimeoutMS {kDefaultLineTimeoutMS};
std::atomic<uint32_t> gBodyMaxWait {kDefaultBodyMaxWait};
std::atomic<uint32_t> gHeadLimitMS {kDefaultHeadLimitMS};
std::atomic<aHTTPInternal_Resolver> gResolver {nullptr};

std::string lowered(const char* text)
{
    std::string out(text != nullptr ? text : "");
    for (char& c : out) {
        c = aHTTPInternal_Lower(c);
    }
    return out;
}

bool sameWithoutCase(const char* a, const char* b)
{
    return aHTTPInternal_SameWithoutCase(a, strlen(a), b, strlen(b));
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string trimmed(const std::string& text)
{
    size_t first = 0;
    size_t last = text.size();
    while (first < last && isBlank(text[first])) {
        ++first;
    }
    while (last > first && isBlank(text[last - 1])) {
        --last;
    }
    return text.substr(first, last - first);
}

// True when the comma-separated list holds the token, compared without case ("Keep-Alive,
// Close" holds "close").
bool listHolds(const std::string& list, const char* token)
{
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) {
            end = list.size();
        }
        if (sameWithoutCase(trimmed(list.substr(start, end - start)).c_str(), token)) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The status code of a status line: three digits after the first space, then the reason
// after a space or nothing; -1 for anything else (no code, fewer or more digits, a sign).
int statusCodeOf(const char* line)
{
    const char* space = strchr(line, ' ');
    if (space == nullptr) {
        return -1;
    }
    const char* digit = space + 1;
    int value = 0;
    for (int n = 0; n < 3; ++n, ++digit) {
        if (*digit < '0' || *digit > '9') {
            return -1;
        }
        value = value * 10 + (*digit - '0');
    }
    return *digit == '\0' || *digit == ' ' ? value : -1;
}

// The request target as it goes into the request line: a space would end the target early and
// let the server read the rest as the version, so blanks, control characters, DEL and bytes
// from 0x80 are percent-encoded. A '%' is left alone: the URL may hold escapes already.
std::string requestTarget(const acpString& path)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string target;
    const char* text = path.text();
    for (size_t i = 0; i < path.length(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c >= 0x7F) {
            target += '%';
            target += kHex[c >> 4];
            target += kHex[c & 0x0F];
        } else {
            target += static_cast<char>(c);
        }
    }
    return target;
}

// Digits of the base (10 or 16), nothing else, within size_t.
bool parseNumber(const std::string& text, size_t base, size_t& value)
{
    const std::string digits = trimmed(text);
    if (digits.empty()) {
        return false;
    }
    size_t result = 0;
    for (char c : digits) {
        const int digit = aHexDigitInternal_Value(static_cast<unsigned char>(c));
        if (digit < 0 || static_cast<size_t>(digit) >= base) {
            return false;
        }
        if (result > (SIZE_MAX - static_cast<size_t>(digit)) / base) {
            return false;
        }
        result = result * base + static_cast<size_t>(digit);
    }
    value = result;
    return true;
}

// Content-Length: plain decimal. Chunk size: hexadecimal.
bool parseLength(const std::string& text, size_t& value)
{
    return parseNumber(text, 10, value);
}

bool parseChunkSize(const std::string& text, size_t& value)
{
    return parseNumber(text, 16, value);
}

// The body block made size bytes long, its bytes kept; null (the old block untouched) when
// there is no memory. A large block is moved by the system without copying.
uint8_t* grownBlock(uint8_t* old, size_t size)
{
    // The library's planned allocation failures count every growth as one allocation.
    void* probe = aMemInternal_Alloc(1);
    if (probe == nullptr) {
        return nullptr;
    }
    aMemInternal_Free(probe);
    // aMemInternal_Alloc is malloc, and aMemInternal_Free free: realloc fits between them.
    return static_cast<uint8_t*>(realloc(old, size));
}

// Makes the whole pages of [from, to) present in one call. Fresh pages faulted in one by one
// as the socket's bytes land cost more than the download itself (on a virtual machine 256 MiB
// of faults take ~170 ms, populating calls ~100 ms), and done a slice ahead of the reads the
// server keeps sending meanwhile. Huge pages were slower still there. An older kernel refuses
// the call: the pages then come as they are written.
void populate(uint8_t* from, uint8_t* to)
{
#ifdef MADV_POPULATE_WRITE
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
    if (end > start) {
        (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
    }
#else
    (void)from;
    (void)to;
#endif
}

struct KeyMatch {
    const char* name;
    std::string key;
    bool found;
};

// The key of the table that equals name without case; exact matches are found first.
bool findKey(acpHash* table, const char* name, std::string& key)
{
    if (table->lookup(name) != nullptr) {
        key = name;
        return true;
    }
    KeyMatch match {name, std::string(), false};
    table->traverse(
        [](const char* k, const char*, void* context) {
            auto* m = static_cast<KeyMatch*>(context);
            if (sameWithoutCase(k, m->name)) {
                m->key = k;
                m->found = true;
                return false;
            }
            return true;
        },
        &match);
    key = match.key;
    return match.found;
}

}  // namespace

void aHTTPInternal_SetWaits(uint32_t lineTimeoutMS, uint32_t bodyMaxWait)
{
    gLineTimeoutMS = lineTimeoutMS != 0 ? lineTimeoutMS : kDefaultLineTimeoutMS;
    gBodyMaxWait = bodyMaxWait != 0 ? bodyMaxWait : kDefaultBodyMaxWait;
}

void aHTTPInternal_SetHeadLimit(uint32_t headLimitMS)
{
    gHeadLimitMS = headLimitMS != 0 ? headLimitMS : kDefaultHeadLimitMS;
}

void aHTTPInternal_SetResolver(aHTTPInternal_Resolver resolver)
{
    gResolver = resolver;
}

const char* aHTTPInternal_ErrName(aErr code)
{
    static const char* const names[] = {
        "aErrNone", "aErrMemory", "aErrParam", "aErrNotFound", "aErrFileNameLength", "aErrBusy", "aErrIO",
        "aErrMode", "aErrWrite", "aErrRead", "aErrEOF", "aErrNotReady", "aErrPermission", "aErrRange",
        "aErrSize", "aErrOverrun", "aErrParse", "aErrConfiguration", "aErrTimeout", "aErrInitialization",
        "aErrVersion", "aErrUnimplemented", "aErrDuplicate", "aErrCancel", "aErrPacket", "aErrConnection",
        "aErrIndexRange", "aErrShortCommand", "aErrInvalidEntity", "aErrInvalidOption", "aErrResource",
        "aErrMedia", "aErrAsyncReturn", "aErrStreamStale", "aErrUnknown"};
    return code < sizeof names / sizeof names[0] ? names[code] : "an unknown code";
}

// ---------------------------------------------------------------------------------------
// Reading a reply. The socket stream's own get takes one byte per call and answers "not
// ready" for a closed peer as for a quiet one (and connects again after a reset): the
// client reads the descriptor itself, in blocks, and tells an end or a reset from a pause.
// Bytes the stream holds given back are taken first; bytes this reader holds unused at its
// end go back to the stream, in order, so nothing is lost between two readers.

class acpHTTPRequest::Input {
public:
    explicit Input(void* stream)
        : mStream(static_cast<aStream>(stream)),
          mDescriptor(aStreamInternal_IsValid(mStream) ? aStreamInternal_Descriptor(mStream) : -1)
    {
        startHead();
    }
    ~Input() { giveBack(); }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    bool valid() const { return aStreamInternal_IsValid(mStream); }
    bool socket() const { return mDescriptor >= 0; }
    // True once any byte was taken from the stream.
    bool receivedAny() const { return mReceivedAny; }

    // A head (a reply's status line and headers, or a chunked body's trailers) begins now:
    // all of its lines must be in by the deadline.
    void startHead() { mHeadDeadline = aIOInternal_MonotonicMS() + gHeadLimitMS.load(); }
    uint64_t headDeadline() const { return mHeadDeadline; }

    // Bytes in hand after fill().
    size_t available() const { return mEnd - mStart; }
    const uint8_t* data() const { return mBuffer + mStart; }
    void consume(size_t n) { mStart += n; }

    // Makes bytes available: aErrNone, or why none are (aErrNotReady for a pause, aErrEOF
    // at the end, aErrConnection after a reset, any other code of the stream).
    aErr fill()
    {
        if (available() > 0) {
            return aErrNone;
        }
        mStart = mEnd = 0;
        return take(mBuffer, sizeof mBuffer, mEnd);
    }

    // Up to max bytes into target: those in hand first, then straight from the stream.
    aErr read(uint8_t* target, size_t max, size_t& got)
    {
        got = 0;
        if (available() > 0) {
            got = available() < max ? available() : max;
            memcpy(target, data(), got);
            consume(got);
            return aErrNone;
        }
        return take(target, max, got);
    }

    // Waits at most ms for bytes: on a socket until it is readable, else a plain sleep.
    void wait(uint32_t ms)
    {
        if (mDescriptor >= 0) {
            pollfd entry {mDescriptor, POLLIN, 0};
            ::poll(&entry, 1, static_cast<int>(ms));
        } else {
            aOSInternal_MSSleep(ms);
        }
    }

    void giveBack()
    {
        if (!valid()) {
            return;
        }
        // In front of anything still in the stream's ring, last byte first.
        while (available() > 0) {
            --mEnd;
            if (aStreamInternal_Unread(mStream, mBuffer[mEnd]) != aErrNone) {
                mEnd = mStart;
            }
        }
    }

private:
    aErr take(uint8_t* target, size_t max, size_t& got)
    {
        got = 0;
        if (!valid()) {
            return aErrParam;
        }
        aErr code = aErrNone;
        // Given-back bytes come first: they were read before anything still in the socket.
        while (got < max && mStream->pushCount > 0) {
            if (aStream_Read(mStream->reference, mStream, target + got, 1, &code)) {
                break;
            }
            ++got;
        }
        if (got > 0) {
            mReceivedAny = true;
            return aErrNone;
        }
        if (mDescriptor >= 0) {
            for (;;) {
                const ssize_t n = ::recv(mDescriptor, target, max, MSG_DONTWAIT);
                if (n > 0) {
                    got = static_cast<size_t>(n);
                    mReceivedAny = true;
                    return aErrNone;
                }
                if (n == 0) {
                    return aErrEOF;
                }
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return aErrNotReady;
                }
                return errno == ECONNRESET ? aErrConnection : aErrIO;
            }
        }
        while (got < max) {
            if (aStream_Read(mStream->reference, mStream, target + got, 1, &code)) {
                break;
            }
            ++got;
        }
        if (got > 0) {
            mReceivedAny = true;
            return aErrNone;
        }
        return code;
    }

    aStream mStream;
    int mDescriptor;
    bool mReceivedAny = false;
    uint64_t mHeadDeadline = 0;
    size_t mStart = 0;
    size_t mEnd = 0;
    uint8_t mBuffer[kInputBlock];
};

// A reply's own headers, by lower-case name, each with the values of its lines in order: the
// body is framed from these, never from the joined text the caller's table keeps ("5" twice
// is not "55", "gzip" then "chunked" is not "gzipchunked").
class acpHTTPRequest::Head {
public:
    void add(const std::string& name, const std::string& value)
    {
        const std::string key = lowered(name.c_str());
        for (auto& entry : mEntries) {
            if (entry.first == key) {
                entry.second.push_back(value);
                return;
            }
        }
        mEntries.emplace_back(key, std::vector<std::string> {value});
    }
    // The values of this reply's header, null when it did not come.
    const std::vector<std::string>* values(const char* lowerName) const
    {
        for (const auto& entry : mEntries) {
            if (entry.first == lowerName) {
                return &entry.second;
            }
        }
        return nullptr;
    }
    // The values joined as the caller's table holds them: one after the other, nothing between.
    bool joined(const char* lowerName, std::string& out) const { return join(lowerName, "", out); }
    // The values of a list header (Transfer-Encoding, Connection) as one list: repeated lines
    // are parts of one list, joined with ", ".
    bool list(const char* lowerName, std::string& out) const { return join(lowerName, ", ", out); }

private:
    bool join(const char* lowerName, const char* between, std::string& out) const
    {
        const std::vector<std::string>* all = values(lowerName);
        if (all == nullptr) {
            return false;
        }
        out.clear();
        for (const std::string& value : *all) {
            if (!out.empty()) {
                out += between;
            }
            out += value;
        }
        return true;
    }

    std::vector<std::pair<std::string, std::vector<std::string>>> mEntries;
};

// ---------------------------------------------------------------------------------------

acpHTTPRequest::acpHTTPRequest()
    : mRef(nullptr), mConnection(nullptr), mSocket(nullptr), mDone(0), mSecure(0), mSendCredentials(0), mTrace(0),
      mPort(80), mAddress(0), mUpdateInterval(30), mMethod("GET"), mBody(nullptr), mHeadLines(0), mHeadBytes(0), mConnectedAddress(0), mConnectedPort(0), mNextUpdate(0)
{
    memset(&mSubject, 0, sizeof mSubject);
    memset(&mIssuer, 0, sizeof mIssuer);
    aErr code = aErrNone;
    if (aIO_GetLibRef(&mRef, &code)) {
        aExceptionInternal_Throw(code, "Getting aIOLib ref");
    }
}

acpHTTPRequest::acpHTTPRequest(const acpString& url, const char* method, const char* user, const char* password,
                               bool sendCredentials)
    : mRef(nullptr), mConnection(nullptr), mSocket(nullptr), mDone(0), mUserAgent("QuorvaneHTTP-client"),
      mSecure(0), mSendCredentials(sendCredentials ? 1 : 0), mTrace(0), mPort(80), mAddress(0),
      mUpdateInterval(30), mMethod(method != nullptr ? method : "GET"), mBody(nullptr), mHeadLines(0), mHeadBytes(0), mConnectedAddress(0), mConnectedPort(0), mNextUpdate(0)
{
    memset(&mSubject, 0, sizeof mSubject);
    memset(&mIssuer, 0, sizeof mIssuer);
    aErr code = aErrNone;
    if (aIO_GetLibRef(&mRef, &code)) {
        aExceptionInternal_Throw(code, "Getting aIOLib ref");
    }
    // The destructor does not run for a constructor that throws: the reference goes here.
    try {
        if (parseURL(url, &code)) {
            aExceptionInternal_Throw(code, "Parsing Inet address");
        }
        updateCredentials(user != nullptr ? user : "", password != nullptr ? password : "");
    } catch (...) {
        aIO_ReleaseLibRef(mRef, nullptr);
        throw;
    }
}

acpHTTPRequest::~acpHTTPRequest()
{
    closeConnectionQuietly();
    aErr code = aErrNone;
    if (aIO_ReleaseLibRef(mRef, &code)) {
        fprintf(stderr, "acpHTTPRequest: releasing aIO reference failed: %s\n", aHTTPInternal_ErrName(code));
    }
    delete mBody;
}

uint32_t acpHTTPRequest::update(size_t, size_t)
{
    return 0;
}

void acpHTTPRequest::closeConnection()
{
    aErr connectionCode = aErrNone;
    aErr socketCode = aErrNone;
    if (mConnection != nullptr) {
        aStream_Destroy(mRef, mConnection, &connectionCode);
        mConnection = nullptr;
    }
    if (mSocket != nullptr) {
        aStream_Destroy(mRef, mSocket, &socketCode);
        mSocket = nullptr;
    }
    if (connectionCode != aErrNone) {
        aExceptionInternal_Throw(connectionCode, "cleaning up connection stream");
    }
    if (socketCode != aErrNone) {
        aExceptionInternal_Throw(socketCode, "cleaning up socket stream");
    }
}

void acpHTTPRequest::closeConnectionQuietly()
{
    aErr code = aErrNone;
    if (mConnection != nullptr && aStream_Destroy(mRef, mConnection, &code)) {
        fprintf(stderr, "acpHTTPRequest: cleaning up connection stream failed: %s\n", aHTTPInternal_ErrName(code));
    }
    mConnection = nullptr;
    if (mSocket != nullptr && aStream_Destroy(mRef, mSocket, &code)) {
        fprintf(stderr, "acpHTTPRequest: cleaning up socket stream failed: %s\n", aHTTPInternal_ErrName(code));
    }
    mSocket = nullptr;
}

void acpHTTPRequest::setURL(const acpString& url)
{
    closeConnection();
    mDone = 0;
    aErr code = aErrNone;
    if (parseURL(url, &code)) {
        aExceptionInternal_Throw(code, "Parsing Inet address");
    }
}

bool acpHTTPRequest::parseURL(const acpString& url, aErr* err)
{
    const std::string text(url.text(), url.length());
    // A CR or LF here would end the request line early and smuggle headers in.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            return aIOInternal_Report(err, aErrParam);
        }
    }
    bool secure = false;
    int32_t port = 80;
    std::string rest;
    if (text.compare(0, 7, "http://") == 0) {
        rest = text.substr(7);
    } else if (text.compare(0, 8, "https://") == 0) {
        rest = text.substr(8);
        port = 443;
        secure = true;
    } else {
        return aIOInternal_Report(err, aErrParam);
    }
    const size_t slash = rest.find('/');
    std::string hostPart = rest.substr(0, slash);
    const std::string pathPart = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    const size_t colon = hostPart.find(':');
    if (colon != std::string::npos) {
        const std::string digits = hostPart.substr(colon + 1);
        hostPart.erase(colon);
        if (digits.empty() || digits.size() > 5) {
            return aIOInternal_Report(err, aErrParam);
        }
        int32_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') {
                return aIOInternal_Report(err, aErrParam);
            }
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) {
            return aIOInternal_Report(err, aErrParam);
        }
        port = value;
        if (port == 443) {
            secure = true;
        }
    }
    if (hostPart.empty()) {
        return aIOInternal_Report(err, aErrParam);
    }
    const std::string path = !pathPart.empty() && pathPart[0] == '/' ? pathPart : "/" + pathPart;
    unsigned int address = 0;
    aErr code = aErrNone;
    const aHTTPInternal_Resolver resolve = gResolver.load();
    if (resolve != nullptr ? resolve(mRef, address, acpString(hostPart.c_str()), &code)
                           : aIO_GetNamedHostIP4Address(mRef, address, acpString(hostPart.c_str()), &code)) {
        return aIOInternal_Report(err, code != aErrNone ? code : aErrNotFound);
    }
    // Everything is known good: only now does the request take the new address.
    mHost = hostPart.c_str();
    mPath = path.c_str();
    mPort = port;
    mSecure = secure ? 1 : 0;
    mAddress = address;
    return aIOInternal_Report(err, aErrNone);
}

void acpHTTPRequest::updateCredentials(const acpString& user, const acpString& password)
{
    if (user.length() == 0) {
        return;
    }
    acpString pair;
    pair.format("%s:%s", user.text(), password.text());
    acpString encoded;
    if (!base64Write(encoded, pair, nullptr)) {
        mCredentials = encoded;
    }
}

bool acpHTTPRequest::base64Write(acpString& target, const acpString& source, aErr* err)
{
    aStream buffer = nullptr;
    aErr code = aErrNone;
    if (aStreamBuffer_Create(mRef, 50, &buffer, &code)) {
        return aIOInternal_Report(err, code);
    }
    aStream filter = nullptr;
    if (aStream_CreateBase64Filter(mRef, buffer, 1, &filter, &code)) {
        aStream_Destroy(mRef, buffer, nullptr);
        return aIOInternal_Report(err, code);
    }
    if (source.length() > 0) {
        aStream_Write(mRef, filter, reinterpret_cast<const unsigned char*>(source.text()), source.length(), &code);
    }
    // Destroying the filter writes the last, padded group.
    aErr closing = aErrNone;
    aStream_Destroy(mRef, filter, &closing);
    if (code == aErrNone) {
        code = closing;
    }
    size_t count = 0;
    unsigned char* bytes = nullptr;
    if (code == aErrNone) {
        aStreamBuffer_Get(mRef, buffer, &count, &bytes, &code);
    }
    if (code == aErrNone) {
        // The filter breaks its lines every 76 characters; a header value is one line.
        std::string text;
        text.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            if (bytes[i] != '\r' && bytes[i] != '\n') {
                text += static_cast<char>(bytes[i]);
            }
        }
        target = text.c_str();
    }
    aStream_Destroy(mRef, buffer, nullptr);
    return aIOInternal_Report(err, code);
}

void acpHTTPRequest::addReqHeader(const acpString& name, const acpString& value)
{
    // A line break would end the header early and start lines the host never asked for.
    if (strpbrk(name.text(), "\r\n") != nullptr || strpbrk(value.text(), "\r\n") != nullptr) {
        aExceptionInternal_Throw(aErrParam, "line break in a request header");
    }
    auto* line = new acpString();
    try {
        line->format("%s: %s", name.text(), value.text());
        mExtraHeaders.toBack(line);
    } catch (...) {
        delete line;
        throw;
    }
}

aErr acpHTTPRequest::getHeaderVal(acpString& value, const char* name, acpHash* headers)
{
    if (headers == nullptr || name == nullptr) {
        return aErrNotFound;
    }
    std::string key;
    if (!findKey(headers, name, key)) {
        return aErrNotFound;
    }
    value = headers->find(key.c_str());
    return aErrNone;
}

void acpHTTPRequest::getSSLInfo(aSSLInfoStruct& subject, aSSLInfoStruct& issuer)
{
    if (mDone) {
        subject = mSubject;
        issuer = mIssuer;
    }
}

void acpHTTPRequest::showSSLInfo(const acpString& label, const aSSLInfoStruct* info)
{
    if (info == nullptr) {
        return;
    }
    // The fields need not end in a NUL: at most their 32 bytes are printed.
    fprintf(stderr, "  %s\n", label.text());
    fprintf(stderr, "    organization: %.32s\n", info->organization);
    fprintf(stderr, "    unit: %.32s\n", info->unit);
    fprintf(stderr, "    name: %.32s\n", info->name);
    fprintf(stderr, "    email: %.32s\n", info->email);
}

void acpHTTPRequest::setBody(acpTypedData* body)
{
    if (body != mBody) {
        delete mBody;
        mBody = body;
    }
}

void acpHTTPRequest::setTrace(bool on)
{
    mTrace = on ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// Lines

bool acpHTTPRequest::lineFrom(Input& in, acpString& line, uint32_t timeoutMS, size_t maxLength, aErr* err)
{
    std::string text;
    const uint64_t deadline = aIOInternal_MonotonicMS() + timeoutMS;
    bool afterCR = false;
    aErr code = aErrNone;
    for (;;) {
        code = in.fill();
        if (code == aErrNone) {
            const uint8_t* bytes = in.data();
            const size_t count = in.available();
            if (afterCR) {
                // CR LF, or a lone CR that ended the line by itself.
                if (bytes[0] == '\n') {
                    in.consume(1);
                }
                break;
            }
            size_t end = 0;
            while (end < count && bytes[end] != '\n' && bytes[end] != '\r') {
                ++end;
            }
            if (text.size() + end > maxLength) {
                code = aErrIO;
                break;
            }
            text.append(reinterpret_cast<const char*>(bytes), end);
            if (end == count) {
                in.consume(count);
                continue;
            }
            in.consume(end + 1);
            if (bytes[end] == '\n') {
                break;
            }
            afterCR = true;
            continue;
        }
        if (afterCR && code != aErrNotReady) {
            code = aErrNone;  // the end of the stream right after a CR: the line is whole
            break;
        }
        if (code != aErrNotReady) {
            break;
        }
        const uint64_t now = aIOInternal_MonotonicMS();
        if (now >= deadline) {
            code = afterCR ? aErrNone : aErrTimeout;
            break;
        }
        // A socket wakes the wait as soon as bytes come; another stream is polled every ms.
        in.wait(in.socket() ? static_cast<uint32_t>(deadline - now) : 1);
    }
    line = text.c_str();
    if (mTrace) {
        fprintf(stderr, "< %s\n", line.text());
    }
    return aIOInternal_Report(err, code);
}

bool acpHTTPRequest::headLine(Input& in, acpString& line, aErr* err)
{
    if (++mHeadLines > kHeadMaxLines || mHeadBytes >= kHeadMaxBytes) {
        return aIOInternal_Report(err, aErrIO);
    }
    // Each line has its own time-out, and all of them together what is left of the head's.
    const uint64_t now = aIOInternal_MonotonicMS();
    if (now >= in.headDeadline()) {
        line = "";
        return aIOInternal_Report(err, aErrTimeout);
    }
    const uint64_t left = in.headDeadline() - now;
    const uint32_t timeout = left < gLineTimeoutMS.load() ? static_cast<uint32_t>(left) : gLineTimeoutMS.load();
    aErr code = aErrNone;
    if (lineFrom(in, line, timeout, kHeadMaxBytes - mHeadBytes, &code)) {
        return aIOInternal_Report(err, code);
    }
    // The line's end counts too: a flood of empty lines is bounded by bytes as well.
    mHeadBytes += line.length() + 2;
    return aIOInternal_Report(err, aErrNone);
}

bool acpHTTPRequest::readLine(void* stream, acpString& line, size_t timeoutMS, aErr* err)
{
    Input in(stream);
    if (!in.valid()) {
        line = "";
        return aIOInternal_Report(err, aErrParam);
    }
    const uint32_t limit = timeoutMS > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(timeoutMS);
    return lineFrom(in, line, limit, kHeadMaxBytes, err);
}

bool acpHTTPRequest::writeLine(void* stream, const acpString& line, aErr* err)
{
    auto* target = static_cast<aStream>(stream);
    aErr code = aErrNone;
    if (line.length() > 0) {
        aStream_Write(mRef, target, reinterpret_cast<const unsigned char*>(line.text()), line.length(), &code);
    }
    if (code == aErrNone) {
        aStream_Write(mRef, target, reinterpret_cast<const unsigned char*>("\r\n"), 2, &code);
    }
    if (mTrace) {
        fprintf(stderr, "> %s Res: %d\n", line.text(), static_cast<int>(code));
    }
    return aIOInternal_Report(err, code);
}

// ---------------------------------------------------------------------------------------
// Headers

bool acpHTTPRequest::headersFrom(Input& in, acpHash* headers, Head& head, aErr* err)
{
    std::string name;
    std::string value;
    bool pending = false;
    acpString line;
    for (;;) {
        aErr code = aErrNone;
        if (headLine(in, line, &code)) {
            return aIOInternal_Report(err, code);
        }
        const char* text = line.text();
        if ((text[0] == ' ' || text[0] == '\t') && pending) {
            value += ", ";
            value += trimmed(text);
            continue;
        }
        if (pending) {
            head.add(name, value);
            // The table holds this reply's value: joined within the reply, replacing what an
            // earlier reply left under the same name (spelled in any case).
            std::string joined;
            head.joined(lowered(name.c_str()).c_str(), joined);
            std::string key;
            if (findKey(headers, name.c_str(), key)) {
                headers->set(key.c_str(), joined.c_str());
            } else {
                headers->set(name.c_str(), joined.c_str());
            }
            pending = false;
        }
        if (line.length() == 0) {
            return aIOInternal_Report(err, aErrNone);
        }
        const std::string whole(text);
        const size_t colon = whole.find(':');
        name = trimmed(whole.substr(0, colon));
        value = colon == std::string::npos ? std::string() : trimmed(whole.substr(colon + 1));
        pending = !name.empty();
    }
}

bool acpHTTPRequest::readRespHeaders(void* stream, acpHash* headers, aErr* err)
{
    Input in(stream);
    if (!in.valid() || headers == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    Head head;
    mHeadLines = 0;
    mHeadBytes = 0;
    in.startHead();
    return headersFrom(in, headers, head, err);
}

// ---------------------------------------------------------------------------------------
// Bodies

size_t acpHTTPRequest::bytesFrom(Input& in, uint8_t* buffer, acpTypedData* response, size_t n, bool bounded,
                                 uint32_t maxWait, size_t progressBase, size_t progressTotal, bool& stopped,
                                 aErr* err)
{
    stopped = false;
    uint8_t scratch[kInputBlock];
    size_t done = 0;
    // How much of the body block is known to be present.
    size_t present = 0;
    uint32_t step = 1;
    aErr code = aErrNone;
    while (!bounded || done < n) {
        uint8_t* target = nullptr;
        size_t room = 0;
        if (buffer != nullptr) {
            target = buffer + done;
            room = n - done;
        } else if (response != nullptr) {
            if (response->mLength == response->mCapacity) {
                // Doubling as the bytes come, never what the peer announced ahead of them.
                size_t grown = response->mCapacity < kFirstBodyBlock / 2 ? kFirstBodyBlock : response->mCapacity * 2;
                if (grown <= response->mCapacity || grown == SIZE_MAX) {
                    code = aErrMemory;
                    break;
                }
                if (bounded && grown - response->mLength > n - done) {
                    grown = response->mLength + (n - done);
                }
                uint8_t* block = grownBlock(response->mData, grown + 1);
                if (block == nullptr) {
                    code = aErrMemory;
                    break;
                }
                block[response->mLength] = 0;
                response->mData = block;
                response->mCapacity = grown;
            }
            target = response->mData + response->mLength;
            room = response->mCapacity - response->mLength;
            if (response->mCapacity >= kPopulateBlock) {
                // Offsets, not addresses: growing moves the block, and its pages with it.
                if (room > kPopulateSlice) {
                    room = kPopulateSlice;
                }
                const size_t ahead = response->mLength + room;
                if (ahead > present) {
                    populate(response->mData + (present > response->mLength ? present : response->mLength),
                             response->mData + ahead);
                    present = ahead;
                }
            }
        } else {
            target = scratch;
            room = sizeof scratch;
        }
        if (bounded && room > n - done) {
            room = n - done;
        }
        size_t got = 0;
        code = in.read(target, room, got);
        if (code == aErrNone) {
            done += got;
            if (buffer == nullptr && response != nullptr) {
                response->mLength += got;
                response->mData[response->mLength] = 0;
            }
            step = 1;
            const uint64_t now = aIOInternal_MonotonicMS();
            if (now >= mNextUpdate) {
                const uint32_t stop = update(progressBase + done, progressTotal);
                if (stop != 0) {
                    code = static_cast<aErr>(stop);
                    stopped = true;
                    break;
                }
                mNextUpdate = now + mUpdateInterval;
            }
            continue;
        }
        if (code != aErrNotReady) {
            break;
        }
        // A growing back-off: the silence given up on is 1 + 2 + ... + maxWait ms.
        if (step > maxWait) {
            break;
        }
        in.wait(step);
        ++step;
    }
    // A stop is the host's answer even when it came with the last byte.
    if (bounded && done == n && !stopped) {
        code = aErrNone;
    }
    aIOInternal_Report(err, code);
    return done;
}

size_t acpHTTPRequest::readBytes(void* stream, size_t n, uint8_t* buffer, aErr* err, uint32_t maxWait)
{
    Input in(stream);
    if (!in.valid() || (buffer == nullptr && n > 0)) {
        aIOInternal_Report(err, aErrParam);
        return 0;
    }
    mNextUpdate = aIOInternal_MonotonicMS() + mUpdateInterval;
    bool stopped = false;
    return bytesFrom(in, buffer, nullptr, n, true, maxWait, 0, n, stopped, err);
}

bool acpHTTPRequest::chunkedFrom(Input& in, acpTypedData* response, aErr* err)
{
    acpString line;
    aErr code = aErrNone;
    size_t body = 0;
    for (;;) {
        if (lineFrom(in, line, gLineTimeoutMS, kChunkLineMax, &code)) {
            return aIOInternal_Report(err, code);
        }
        std::string sizeText(line.text());
        sizeText = sizeText.substr(0, sizeText.find(';'));
        size_t size = 0;
        if (!parseChunkSize(sizeText, size)) {
            return aIOInternal_Report(err, aErrIO);
        }
        if (size == 0) {
            break;
        }
        if (response != nullptr && size > SIZE_MAX - 1 - response->mLength) {
            return aIOInternal_Report(err, aErrIO);
        }
        // Progress counts the whole body; its size is not known before the last chunk.
        bool stopped = false;
        bytesFrom(in, nullptr, response, size, true, gBodyMaxWait, body, 0, stopped, &code);
        body += size;
        if (code != aErrNone) {
            return aIOInternal_Report(err, code);
        }
        // The line that ends the chunk is empty; anything else means the sizes are wrong.
        if (lineFrom(in, line, gLineTimeoutMS, kChunkLineMax, &code)) {
            return aIOInternal_Report(err, code);
        }
        if (line.length() != 0) {
            return aIOInternal_Report(err, aErrIO);
        }
    }
    // The trailers, through the empty line: left unread they would be taken for the next
    // reply. They count against the bounds of the reply's head, and have a head's time of
    // their own: the body before them may have taken any time.
    in.startHead();
    for (;;) {
        if (headLine(in, line, &code)) {
            return aIOInternal_Report(err, code);
        }
        if (line.length() == 0) {
            return aIOInternal_Report(err, aErrNone);
        }
    }
}

bool acpHTTPRequest::getChunked(void* stream, acpTypedData* response, aErr* err)
{
    Input in(stream);
    if (!in.valid()) {
        return aIOInternal_Report(err, aErrParam);
    }
    if (response != nullptr) {
        response->mLength = 0;
    }
    mHeadLines = 0;
    mHeadBytes = 0;
    mNextUpdate = aIOInternal_MonotonicMS() + mUpdateInterval;
    return chunkedFrom(in, response, err);
}

bool acpHTTPRequest::contentFrom(Input& in, acpTypedData* response, const Head& head, bool noBody,
                                 bool& closeDelimited, aErr* err)
{
    closeDelimited = false;
    if (response != nullptr) {
        std::string type;
        response->mType = head.joined("content-type", type) ? type.c_str() : "application/octet-stream";
        // Every body starts empty, whatever the block held before.
        response->mLength = 0;
        if (response->mData != nullptr) {
            response->mData[0] = 0;
        }
    }
    if (noBody) {
        return aIOInternal_Report(err, aErrNone);
    }
    std::string coding;
    if (head.list("transfer-encoding", coding) && listHolds(coding, "chunked")) {
        return chunkedFrom(in, response, err);
    }
    aErr code = aErrNone;
    bool stopped = false;
    if (const std::vector<std::string>* lengths = head.values("content-length")) {
        // The same length said again is that length; two different ones leave no way to tell
        // where the body ends.
        size_t count = 0;
        for (size_t i = 0; i < lengths->size(); ++i) {
            size_t value = 0;
            if (!parseLength((*lengths)[i], value) || (i > 0 && value != count)) {
                return aIOInternal_Report(err, aErrIO);
            }
            count = value;
        }
        bytesFrom(in, nullptr, response, count, true, gBodyMaxWait, 0, count, stopped, &code);
        return aIOInternal_Report(err, code);
    }
    closeDelimited = true;
    // Only the server's orderly close ends such a body. A pause is waited out like one in any
    // other body; a reset, or a silence past that wait, leaves the body cut: a failure, with
    // the bytes received kept.
    bytesFrom(in, nullptr, response, 0, false, gBodyMaxWait, 0, 0, stopped, &code);
    if (code == aErrEOF && !stopped) {
        code = aErrNone;
    }
    return aIOInternal_Report(err, code);
}

bool acpHTTPRequest::assembleContent(void* stream, acpTypedData* response, acpHash* headers, aErr* err)
{
    Input in(stream);
    if (!in.valid()) {
        return aIOInternal_Report(err, aErrParam);
    }
    Head head;
    if (headers != nullptr) {
        headers->traverse(
            [](const char* key, const char* value, void* context) {
                static_cast<Head*>(context)->add(key, value);
                return true;
            },
            &head);
    }
    mHeadLines = 0;
    mHeadBytes = 0;
    mNextUpdate = aIOInternal_MonotonicMS() + mUpdateInterval;
    bool closeDelimited = false;
    return contentFrom(in, response, head, false, closeDelimited, err);
}

// ---------------------------------------------------------------------------------------
// The exchange

bool acpHTTPRequest::connectionUsable()
{
    if (mConnection == nullptr || mConnection->pushCount > 0) {
        return false;
    }
    const int descriptor = aStreamInternal_Descriptor(mConnection);
    if (descriptor < 0) {
        return false;
    }
    // Between two replies the server has nothing to say: a byte, the end or a reset waiting
    // means the connection is gone or out of step.
    pollfd entry {descriptor, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

aErr acpHTTPRequest::sendRequest(acpTypedData* response, acpHash* headers, int* status)
{
    mDone = 0;
    if (mHost.length() == 0) {
        return aErrParam;
    }
    aErr code = aErrNone;
    bool close = false;
    acpString block;
    // A kept connection the server closed just as it was reused shows as a reply that never
    // began: the request goes once more on a new connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // parseURL may have moved the request to another server since the connection opened.
        const bool reused = mConnection != nullptr && mConnectedAddress == mAddress && mConnectedPort == mPort &&
                            connectionUsable();
        if (mConnection != nullptr && !reused) {
            closeConnection();
        }
        if (mConnection == nullptr) {
            aStream socket = nullptr;
            if (aStream_CreateSocket(mRef, mAddress, static_cast<uint16_t>(mPort), false, &socket, &code)) {
                return code;
            }
            if (mSecure) {
                aStream filter = nullptr;
                if (aStream_CreateSSLFilter(mRef, socket, mHost.text(), nullptr, &filter, &code)) {
                    aErr cleanup = aErrNone;
                    if (aStream_Destroy(mRef, socket, &cleanup)) {
                        aExceptionInternal_Throw(cleanup, "cleaning up connection stream");
                    }
                    fprintf(stderr, "Error creating SSL connection: %d", static_cast<int>(code));
                    return code;
                }
                mSocket = socket;
                mConnection = filter;
            } else {
                mConnection = socket;
            }
            mConnectedAddress = mAddress;
            mConnectedPort = mPort;
        }
        // Once, with the connection in hand: the queued headers are taken off as they go in.
        if (attempt == 0) {
            requestHead(block);
        }
        bool nothingReceived = false;
        code = exchange(block, response, headers, status, close, nothingReceived);
        // Only an end or a reset before any byte: a server that is merely slow is not sent the
        // request twice.
        if (code == aErrNone || !reused || !nothingReceived || (code != aErrEOF && code != aErrConnection)) {
            break;
        }
        close = true;
        closeConnection();
    }
    if (close || code != aErrNone) {
        closeConnection();
    }
    if (code == aErrNone) {
        mDone = 1;
    }
    return code;
}

void acpHTTPRequest::requestHead(acpString& block)
{
    block.format("%s %s HTTP/1.1\r\n", mMethod.text(), requestTarget(mPath).c_str());
    block += "Host: ";
    block += mHost;
    // A server with several sites on other ports tells them apart by the port here too.
    if (mPort != 80) {
        block += ":";
        block += static_cast<long>(mPort);
    }
    block += "\r\nUser-Agent: ";
    block += mUserAgent;
    block += "\r\n";
    if (mSendCredentials) {
        block += "Authorization: Basic ";
        block += mCredentials;
        block += "\r\n";
    }
    while (acpString* extra = mExtraHeaders.removeHead()) {
        block += *extra;
        block += "\r\n";
        delete extra;
    }
    if (mBody != nullptr && mBody->mLength > 0) {
        block += "Content-Type: ";
        block += mBody->mType;
        block += "\r\nContent-Length: ";
        block += static_cast<unsigned long>(mBody->mLength);
        block += "\r\n";
    }
    block += "\r\n";
}

aErr acpHTTPRequest::exchange(const acpString& block, acpTypedData* response, acpHash* headers, int* status,
                              bool& close, bool& nothingReceived)
{
    const bool withBody = mBody != nullptr && mBody->mLength > 0;
    aErr code = aErrNone;
    aStream_Write(mRef, mConnection, reinterpret_cast<const unsigned char*>(block.text()), block.length(), &code);
    if (mTrace) {
        fprintf(stderr, "> %s Res: %d\n", block.text(), static_cast<int>(code));
    }
    if (code != aErrNone) {
        fprintf(stderr, "Error writing headers %d\n", static_cast<int>(code));
    } else if (withBody) {
        aStream_Write(mRef, mConnection, mBody->mData, mBody->mLength, &code);
        if (code != aErrNone) {
            fprintf(stderr, "Error writing %d\n", static_cast<int>(code));
        }
    }

    Input in(mConnection);
    return replyFrom(in, response, headers, status, close, nothingReceived);
}

aErr acpHTTPRequest::replyFrom(Input& in, acpTypedData* response, acpHash* headers, int* status, bool& close,
                               bool& nothingReceived)
{
    close = false;
    nothingReceived = false;
    mHeadLines = 0;
    mHeadBytes = 0;
    // The head's time runs from the request: interim replies and all.
    in.startHead();
    // Whatever the reply turns out to be, the block no longer holds an earlier body.
    if (response != nullptr) {
        response->mLength = 0;
        if (response->mData != nullptr) {
            response->mData[0] = 0;
        }
    }
    acpString line;
    aErr result = aErrNone;
    int statusCode = 0;
    bool oldVersion = false;
    acpHash own;
    acpHash* table = headers != nullptr ? headers : &own;
    Head head;
    // Interim replies (100 Continue and the like) come before the real one; their heads are
    // read and left, within the bounds of the whole head.
    for (;;) {
        if (headLine(in, line, &result)) {
            nothingReceived = !in.receivedAny();
            return result;
        }
        const char* text = line.text();
        if (line.length() > 0) {
            if (strncmp(text, "HTTP/1.", 7) != 0) {
                fprintf(stderr, "Line: (%s)\n", text);
                return aErrAsyncReturn;
            }
            oldVersion = text[7] == '0';
            statusCode = statusCodeOf(text);
            if (statusCode < 0) {
                fprintf(stderr, "Status code not three digits: (%s)\n", text);
                return aErrIO;
            }
        }
        if (status != nullptr) {
            *status = statusCode;
        }
        if (statusCode < 100 || statusCode >= 200 || statusCode == 101) {
            break;
        }
        acpHash interim;
        Head interimHead;
        if (headersFrom(in, &interim, interimHead, &result)) {
            fprintf(stderr, "Error reading headers %d", static_cast<int>(result));
            return result;
        }
    }

    if (headersFrom(in, table, head, &result)) {
        fprintf(stderr, "Error reading headers %d", static_cast<int>(result));
        return result;
    }
    // Nothing follows the head of these replies, whatever their headers say.
    const bool noBody = sameWithoutCase(mMethod.text(), "HEAD") || statusCode == 204 || statusCode == 304;
    bool closeDelimited = false;
    acpTypedData* target = response;
    // One progress clock for the whole body, across its chunks.
    mNextUpdate = aIOInternal_MonotonicMS() + mUpdateInterval;
    if (contentFrom(in, target, head, noBody, closeDelimited, &result)) {
        fprintf(stderr, "Error assembling content %d", static_cast<int>(result));
        return result;
    }
    std::string connection;
    const bool saysConnection = head.list("connection", connection);
    // A body that ran to the end of the connection used it up; an HTTP/1.0 server keeps a
    // connection only when it says so.
    close = closeDelimited || (saysConnection && listHolds(connection, "close")) ||
            (oldVersion && (!saysConnection || !listHolds(connection, "keep-alive")));
    return aErrNone;
}

aErr aHTTPInternal_ReadReply(acpHTTPRequest& request, void* stream, acpTypedData* response, acpHash* headers,
                             int* status, bool* close)
{
    acpHTTPRequest::Input in(stream);
    if (!in.valid()) {
        return aErrParam;
    }
    bool closing = false;
    bool nothingReceived = false;
    const aErr code = request.replyFrom(in, response, headers, status, closing, nothingReceived);
    if (close != nullptr) {
        *close = closing || code != aErrNone;
    }
    return code;
}
