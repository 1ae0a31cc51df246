#include "aHTTPRequest.h"

#include <cstring>

#include "aHTTPRequestInternal.h"
#include "aHTTPTextInternal.h"
#include "aHexDigitInternal.h"

namespace {

// Bits of the record's own state.
constexpr uint32_t kLineDone = 1u << 0;     // the request line has ended
constexpr uint32_t kRefused = 1u << 2;      // over a bound: the request never completes
constexpr uint32_t kEscapeFirst = 1u << 3;  // '%' seen, its first digit next
constexpr uint32_t kEscapeSecond = 1u << 4; // '%' and one digit seen
constexpr uint32_t kValueEnded = 1u << 5;   // a control code ended the value
constexpr uint32_t kLengthSeen = 1u << 6;   // a Content-Length header was read

constexpr uint32_t kTokenLimit = 2048;
constexpr uint32_t kNameLimit = 63;
constexpr uint32_t kValueLimit = 511;

bool sameText(const char* token, uint32_t length, const char* text)
{
    return aHTTPInternal_SameWithoutCase(token, length, text, strlen(text));
}

// What a decoded byte becomes in a value: printable text and the four layout codes stay,
// other control codes end the value (0), and bytes from 127 on read as a space.
unsigned char mapDecoded(unsigned char c)
{
    if (c >= 127) {
        return ' ';
    }
    if (c >= 32 || c == 8 || c == 9 || c == 10 || c == 13) {
        return c;
    }
    return 0;
}

void refuse(aHTTPRequest* r)
{
    r->state |= kRefused;
}

void flushParam(aHTTPRequest* r)
{
    if ((r->state & (kEscapeFirst | kEscapeSecond)) != 0 && (r->state & kValueEnded) == 0 &&
        (r->flags & aHTTPREQUEST_IN_VALUE) != 0 && r->paramIndex < kValueLimit) {
        // An escape cut short by the end of the text stands for a space.
        r->paramValue[r->paramIndex++] = ' ';
    }
    const bool inValue = (r->flags & aHTTPREQUEST_IN_VALUE) != 0;
    const uint32_t valueLength = inValue ? r->paramIndex : 0;
    r->paramValue[valueLength] = '\0';
    if (inValue && valueLength > 0 && r->paramName[0] != '\0' && r->paramCount < aHTTPRequestInternal_kParamLimit) {
        r->paramCount++;
        if (r->callbacks != nullptr && r->callbacks->setParam != nullptr) {
            r->callbacks->setParam(r->paramName, r->paramValue, r->ref);
        }
    }
    r->flags &= ~aHTTPREQUEST_IN_VALUE;
    r->state &= ~(kEscapeFirst | kEscapeSecond | kValueEnded);
    r->paramIndex = 0;
    r->paramName[0] = '\0';
    r->paramValue[0] = '\0';
}

void addValueByte(aHTTPRequest* r, unsigned char decoded)
{
    if ((r->state & kValueEnded) != 0) {
        return;
    }
    const unsigned char c = mapDecoded(decoded);
    if (c == 0) {
        r->state |= kValueEnded;
        return;
    }
    if (r->paramIndex < kValueLimit) {
        r->paramValue[r->paramIndex++] = static_cast<char>(c);
        r->paramValue[r->paramIndex] = '\0';
    }
}

// One character of query or body text.
void paramChar(aHTTPRequest* r, unsigned char c)
{
    if ((r->flags & aHTTPREQUEST_IN_VALUE) == 0) {
        if (c == '=') {
            r->flags |= aHTTPREQUEST_IN_VALUE;
            r->paramIndex = 0;
            r->paramValue[0] = '\0';
        } else if (c == '&') {
            flushParam(r);
        } else if (r->paramIndex < kNameLimit) {
            // Names are taken as they come, undecoded.
            r->paramName[r->paramIndex++] = static_cast<char>(c);
            r->paramName[r->paramIndex] = '\0';
        }
        return;
    }
    if ((r->state & (kEscapeFirst | kEscapeSecond)) != 0) {
        const int digit = aHexDigitInternal_Value(c);
        if (digit >= 0 && (r->state & kEscapeFirst) != 0) {
            r->escapeHigh = static_cast<uint8_t>(digit);
            r->state = (r->state & ~kEscapeFirst) | kEscapeSecond;
            return;
        }
        r->state &= ~(kEscapeFirst | kEscapeSecond);
        if (digit >= 0) {
            addValueByte(r, static_cast<unsigned char>(r->escapeHigh * 16 + digit));
            return;
        }
        // A broken escape reads as a space; the character that broke it counts on its own.
        addValueByte(r, ' ');
    }
    switch (c) {
    case '&':
        flushParam(r);
        break;
    case '+':
        addValueByte(r, ' ');
        break;
    case '%':
        r->state |= kEscapeFirst;
        break;
    default:
        addValueByte(r, c);
        break;
    }
}

void processURI(aHTTPRequest* r, char* uri, uint32_t length)
{
    uint32_t pathLength = length;
    for (uint32_t i = 0; i < length; ++i) {
        if (uri[i] == '?') {
            pathLength = i;
            break;
        }
    }
    if (pathLength < length) {
        flushParam(r);
        for (uint32_t i = pathLength + 1; i < length; ++i) {
            paramChar(r, static_cast<unsigned char>(uri[i]));
        }
        flushParam(r);
    }
    uri[pathLength] = '\0';
    const char* dot = nullptr;
    for (uint32_t i = 0; i < pathLength; ++i) {
        if (uri[i] == '.') {
            dot = uri + i;
        }
    }
    if (dot != nullptr) {
        uint8_t id = 0;
        const uint32_t extensionLength = static_cast<uint32_t>(uri + pathLength - dot - 1);
        for (const aHTTPMimeType* row = aHTTPMimeTypes; row->type != nullptr; ++row) {
            if (sameText(dot + 1, extensionLength, row->extension)) {
                id = row->id;
                break;
            }
        }
        if (r->callbacks != nullptr && r->callbacks->setMimeType != nullptr) {
            r->callbacks->setMimeType(id, r->ref);
        }
    }
    if (r->callbacks != nullptr && r->callbacks->setURI != nullptr) {
        r->callbacks->setURI(uri, r->ref);
    }
    r->flags |= aHTTPREQUEST_URI;
}

// A Content-Length value: plain decimal digits, at most the body limit.
void readLength(aHTTPRequest* r, const char* text, uint32_t length)
{
    uint32_t value = 0;
    if (length == 0) {
        refuse(r);
        return;
    }
    for (uint32_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            refuse(r);
            return;
        }
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
        if (value > aHTTPRequestInternal_kBodyLimit) {
            refuse(r);
            return;
        }
    }
    // Two lengths that disagree leave the body's end in doubt.
    if ((r->state & kLengthSeen) != 0 && value != r->remaining) {
        refuse(r);
        return;
    }
    r->state |= kLengthSeen;
    r->remaining = value;
}

void headerValue(aHTTPRequest* r, const char* text, uint32_t length)
{
    if ((r->flags & aHTTPREQUEST_CONNECTION_NEXT) != 0) {
        if (sameText(text, length, "close")) {
            r->flags |= aHTTPREQUEST_CLOSE;
        }
    } else if ((r->flags & aHTTPREQUEST_LENGTH_NEXT) != 0) {
        readLength(r, text, length);
    }
    r->flags &= ~(aHTTPREQUEST_CONNECTION_NEXT | aHTTPREQUEST_LENGTH_NEXT);
}

void headerName(aHTTPRequest* r, const char* text, uint32_t length)
{
    if (sameText(text, length, "Connection:")) {
        r->flags |= aHTTPREQUEST_CONNECTION_NEXT;
    } else if (sameText(text, length, "Content-Length:")) {
        r->flags |= aHTTPREQUEST_LENGTH_NEXT;
    } else if (sameText(text, length, "Transfer-Encoding:")) {
        // Only bodies of a stated length are read.
        refuse(r);
    }
}

void processToken(aHTTPRequest* r)
{
    char* text = r->token;
    const uint32_t length = r->tokenLength;
    text[length] = '\0';
    r->tokenLength = 0;
    if ((r->state & kLineDone) == 0) {
        switch (r->word) {
        case 0:
            if (sameText(text, length, "GET")) {
                r->flags |= aHTTPREQUEST_GET;
            } else if (sameText(text, length, "POST")) {
                r->flags |= aHTTPREQUEST_POST;
            }
            r->flags |= aHTTPREQUEST_METHOD;
            break;
        case 1:
            processURI(r, text, length);
            break;
        case 2:
            r->flags |= aHTTPREQUEST_VERSION;
            r->flags |= sameText(text, length, "HTTP/1.1") ? aHTTPREQUEST_HTTP11 : aHTTPREQUEST_CLOSE;
            break;
        default:
            break;
        }
    } else if (r->word == 0) {
        // "Name:value" without a space is a name and its value.
        uint32_t colon = 0;
        while (colon < length && text[colon] != ':') {
            ++colon;
        }
        if (colon + 1 < length) {
            headerName(r, text, colon + 1);
            r->word = 1;
            headerValue(r, text + colon + 1, length - colon - 1);
        } else {
            headerName(r, text, length);
        }
    } else if (r->word == 1) {
        headerValue(r, text, length);
    }
    if (r->word < 255) {
        r->word++;
    }
}

void endLine(aHTTPRequest* r)
{
    const bool empty = r->word == 0;
    r->word = 0;
    r->flags &= ~(aHTTPREQUEST_CONNECTION_NEXT | aHTTPREQUEST_LENGTH_NEXT);
    if ((r->state & kLineDone) == 0) {
        if (empty && (r->flags & aHTTPREQUEST_METHOD) == 0) {
            // Blank lines before a request line are tolerated.
            return;
        }
        if ((r->flags & aHTTPREQUEST_URI) == 0) {
            refuse(r);
            return;
        }
        if ((r->flags & aHTTPREQUEST_VERSION) == 0) {
            r->flags |= aHTTPREQUEST_CLOSE;
        }
        r->state |= kLineDone;
        return;
    }
    if (empty) {
        r->flags |= aHTTPREQUEST_HEADERS_END;
        // The body's parameters start afresh after the query's.
        flushParam(r);
        if (r->remaining == 0) {
            r->flags |= aHTTPREQUEST_COMPLETE;
        }
    }
}

void headByte(aHTTPRequest* r, unsigned char c)
{
    if (++r->headBytes > aHTTPRequestInternal_kHeadLimit) {
        refuse(r);
        return;
    }
    switch (c) {
    case ' ':
    case '\t':
        if (r->tokenLength > 0) {
            processToken(r);
        }
        break;
    case '\n':
        if (r->tokenLength > 0) {
            processToken(r);
        }
        endLine(r);
        break;
    case '\r':
        break;
    default:
        if (r->tokenLength < kTokenLimit) {
            r->token[r->tokenLength++] = static_cast<char>(c);
        } else {
            // The rest of an overlong token goes, up to the next separator.
        }
        break;
    }
}

void bodyByte(aHTTPRequest* r, unsigned char c)
{
    // Every byte counts against the length; white space is not part of the parameters.
    r->remaining--;
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
        paramChar(r, c);
    }
    if (r->remaining == 0) {
        flushParam(r);
        r->flags |= aHTTPREQUEST_COMPLETE;
    }
}

}  // namespace

void aHTTPRequest_Initialize(aHTTPRequest* record, const aHTTPRequestCallbacks* callbacks, void* ref)
{
    if (record == nullptr) {
        return;
    }
    record->flags = 0;
    record->word = 0;
    record->tokenLength = 0;
    record->token[0] = '\0';
    record->remaining = 0;
    record->paramIndex = 0;
    record->paramName[0] = '\0';
    record->paramValue[0] = '\0';
    record->callbacks = callbacks;
    record->ref = ref;
    record->state = 0;
    record->headBytes = 0;
    record->paramCount = 0;
    record->escapeHigh = 0;
}

int aHTTPRequestInternal_Feed(aHTTPRequest* record, const uint8_t* data, uint32_t length, uint32_t* consumed)
{
    uint32_t taken = 0;
    if (record == nullptr || (data == nullptr && length > 0)) {
        if (consumed != nullptr) {
            *consumed = 0;
        }
        return aHTTPRequestInternal_kRefused;
    }
    if ((record->flags & aHTTPREQUEST_COMPLETE) != 0) {
        // Reported once already; the record is spent and more bytes are dropped.
        if (consumed != nullptr) {
            *consumed = length;
        }
        return aHTTPRequestInternal_kMore;
    }
    while (taken < length && (record->state & kRefused) == 0) {
        const unsigned char c = data[taken++];
        if ((record->flags & aHTTPREQUEST_HEADERS_END) == 0) {
            headByte(record, c);
        } else {
            bodyByte(record, c);
        }
        if ((record->flags & aHTTPREQUEST_COMPLETE) != 0) {
            if (consumed != nullptr) {
                *consumed = taken;
            }
            const aHTTPRequestCallbacks* callbacks = record->callbacks;
            void* ref = record->ref;
            // Last use of the record: the handler may replace it.
            if (callbacks != nullptr && callbacks->handleRequest != nullptr) {
                callbacks->handleRequest(ref);
            }
            return aHTTPRequestInternal_kComplete;
        }
    }
    // All of them, or up to the byte that made the request refused.
    if (consumed != nullptr) {
        *consumed = taken;
    }
    return (record->state & kRefused) != 0 ? aHTTPRequestInternal_kRefused : aHTTPRequestInternal_kMore;
}

int aHTTPRequest_AddBytes(aHTTPRequest* record, const uint8_t* data, uint32_t length)
{
    uint32_t consumed = 0;
    return aHTTPRequestInternal_Feed(record, data, length, &consumed) == aHTTPRequestInternal_kComplete ? 1 : 0;
}

void aHTTPRequest_HandleContent(aHTTPRequest* record)
{
    (void)record;
}
