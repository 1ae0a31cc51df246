// An HTTP/1.1 client over the library's TCP socket stream: one request object talks to one
// host, keeps the connection open while the server allows it, and reads Content-Length,
// chunked or close-delimited replies into an acpTypedData.
//
// "https" addresses parse, but no secure layer is built in: every request to one fails with
// aErrUnimplemented before anything is sent.
//
// Replies are untrusted: the status line with the headers (and the trailers of a chunked
// body) may hold at most 1000 lines and 256 KiB and must arrive within 60 s (aErrTimeout), a
// bad Content-Length or chunk size is aErrIO, and a silent peer is given up after about 20 s
// (15 s for a line). Bodies grow as their bytes arrive, never by what the peer claims. A body
// without a length ends only at the server's orderly close; a reset or a silence of about
// 20 s fails it, the bytes received kept in the response.
//
// A body that keeps coming, however slowly and however long, is read as long as it comes:
// nothing here limits its time or size. Only the host's update hook bounds it; a host that
// wants a limit answers non-zero there.
//
// One request object is used by one thread at a time; it takes no lock.
#ifndef aMORVELLAN2_ACPHTTPREQUEST_H
#define aMORVELLAN2_ACPHTTPREQUEST_H

#include <stddef.h>
#include <stdint.h>

#include "aErr.h"
#include "aMorvellan2Export.h"
#include "aStream.h"
#include "acpHash.h"
#include "acpList.h"
#include "acpString.h"
#include "acpTypedData.h"

// What a secure layer tells of a certificate's subject or issuer. Only the four texts at the
// start are used here; the rest of the 1024 bytes is kept for the layer's own use.
struct aSSLInfoStruct {
    char organization[32];
    char unit[32];
    char name[32];
    char email[32];
    char reserved[1024 - 4 * 32];
};

class aMV2_API acpHTTPRequest {
public:
    // An empty request: method "GET", no host (sendRequest answers aErrParam until setURL).
    // A failing library reference throws acpException(its code, "Getting aIOLib ref").
    acpHTTPRequest();
    // A request for url with the method (null: "GET") and Basic credentials of user and
    // password (null counts as ""), sent when sendCredentials is set. A URL that does not
    // parse or a host that does not resolve throws acpException(its code, "Parsing Inet
    // address").
    acpHTTPRequest(const acpString& url, const char* method, const char* user, const char* password,
                   bool sendCredentials);
    // Closes the connection, releases the reference and deletes the body. A failed step is
    // reported on stderr by its name, never thrown.
    virtual ~acpHTTPRequest();

    // Progress of a body being read: done bytes of total (total is 0 when the reply does
    // not say). Called at most every update interval; a non-zero answer stops the read and
    // becomes the request's result, whatever its value (never taken for the body's end).
    virtual uint32_t update(size_t done, size_t total);

    // Closes an open connection, clears done, then parses url. Failure throws
    // acpException(its code, "Parsing Inet address"); the old address stays.
    void setURL(const acpString& url);
    // Splits and resolves an "http://" or "https://" URL. True on failure, with the code in
    // *err: aErrParam for another scheme, a port that is not 1..65535 in digits, or a
    // control character anywhere in the URL; the resolver's code for an unknown host. The
    // request keeps its old address unless everything succeeded.
    bool parseURL(const acpString& url, aErr* err);
    // Basic credentials from user and password; an empty user leaves them as they are.
    void updateCredentials(const acpString& user, const acpString& password);
    // The base64 of source, on one line, into target. True on failure.
    bool base64Write(acpString& target, const acpString& source, aErr* err);
    // Queues the header line "name: value" for the next request only. A CR or LF in the name
    // or value throws acpException(aErrParam, "line break in a request header"), nothing
    // queued.
    void addReqHeader(const acpString& name, const acpString& value);
    // The value of a reply header, the name compared without case. aErrNotFound when the
    // table has no such header (or is null).
    aErr getHeaderVal(acpString& value, const char* name, acpHash* headers);
    // One exchange. The reply body goes to response (null: read and dropped), its headers
    // to headers (null: a table of the request's own), the status code to *status when
    // status is not null. Returns 0 or the failure's code; after a failure, a reply closed
    // by the server or an HTTP/1.0 reply the connection is closed, else it is kept for the
    // next request.
    aErr sendRequest(acpTypedData* response, acpHash* headers, int* status);

    // The steps of an exchange, for hosts that drive one themselves. The stream is an
    // aStream; each returns true on failure with the code in *err unless said otherwise.
    // One line within timeoutMS (aErrTimeout when it does not come).
    bool readLine(void* stream, acpString& line, size_t timeoutMS, aErr* err);
    // The line (when not empty) and CR LF.
    bool writeLine(void* stream, const acpString& line, aErr* err);
    // Up to n bytes into buffer; gives up when nothing arrives for about maxWait * maxWait
    // / 2 ms. Returns the count read, with the reason it stopped early in *err.
    size_t readBytes(void* stream, size_t n, uint8_t* buffer, aErr* err, uint32_t maxWait);
    // Header lines up to the empty line into headers (which must not be null).
    bool readRespHeaders(void* stream, acpHash* headers, aErr* err);
    // The body the headers announce into response (null: dropped).
    bool assembleContent(void* stream, acpTypedData* response, acpHash* headers, aErr* err);
    // A chunked body, its trailers included, into response (null: dropped).
    bool getChunked(void* stream, acpTypedData* response, aErr* err);

    // The certificate records of the last completed request; unchanged when none completed.
    void getSSLInfo(aSSLInfoStruct& subject, aSSLInfoStruct& issuer);
    // Prints a record under a label on stderr; nothing for null.
    void showSSLInfo(const acpString& label, const aSSLInfoStruct* info);

    // The request body sent with every following request; the request takes ownership and
    // deletes the previous one (null: no body).
    void setBody(acpTypedData* body);
    // Prints the exchange on stderr when on.
    void setTrace(bool on);

protected:
    void* mRef;
    aStream mConnection;
    aStream mSocket;
    uint8_t mDone;
    acpString mUserAgent;
    acpString mCredentials;
    acpString mHost;
    uint8_t mSecure;
    uint8_t mSendCredentials;
    uint8_t mTrace;
    int32_t mPort;
    uint32_t mAddress;
    uint32_t mUpdateInterval;
    acpString mPath;
    acpString mMethod;
    acpList<acpString> mExtraHeaders;
    acpTypedData* mBody;
    aSSLInfoStruct mSubject;
    aSSLInfoStruct mIssuer;

    // Lines and bytes of the current reply's head (status line, headers, trailers), held
    // against the bounds on hostile replies.
    uint32_t mHeadLines;
    size_t mHeadBytes;
    // Where the open connection goes: parseURL may point the request elsewhere meanwhile.
    uint32_t mConnectedAddress;
    int32_t mConnectedPort;
    // When update is due next: one clock for a whole body, across its chunks.
    uint64_t mNextUpdate;

public:
    acpHTTPRequest(const acpHTTPRequest&) = delete;
    acpHTTPRequest& operator=(const acpHTTPRequest&) = delete;

private:
#if defined(__GNUC__) || defined(__clang__)
#define aHTTP_INTERNAL __attribute__((visibility("hidden")))
#else
#define aHTTP_INTERNAL
#endif
    // The reading side of one exchange: bytes the stream gave back first, then the socket's
    // descriptor read in blocks (other streams byte by byte).
    class aHTTP_INTERNAL Input;
    // This reply's own headers, by lower-case name, for the decisions on its body.
    class aHTTP_INTERNAL Head;

    // Destroys the connection (and for https the socket under it); throws on a failed step.
    aHTTP_INTERNAL void closeConnection();
    // The same for the destructor: reports a failed step on stderr.
    aHTTP_INTERNAL void closeConnectionQuietly();
    // True when the kept connection can carry another request: no byte, end or reset waiting.
    aHTTP_INTERNAL bool connectionUsable();
    // The request line and headers; the queued extra headers are taken off the queue.
    aHTTP_INTERNAL void requestHead(acpString& block);
    // Writes the head and the body, then reads the reply.
    aHTTP_INTERNAL aErr exchange(const acpString& block, acpTypedData* response, acpHash* headers, int* status,
                                 bool& close, bool& nothingReceived);
    // The reading half: status line, headers and body of one reply.
    aHTTP_INTERNAL aErr replyFrom(Input& in, acpTypedData* response, acpHash* headers, int* status, bool& close,
                                  bool& nothingReceived);
    // The reading half over any stream, for the library's own checks.
    friend aErr aHTTPInternal_ReadReply(acpHTTPRequest& request, void* stream, acpTypedData* response,
                                        acpHash* headers, int* status, bool* close);
    aHTTP_INTERNAL bool lineFrom(Input& in, acpString& line, uint32_t timeoutMS, size_t maxLength, aErr* err);
    // A line of the reply's head, counted against its bounds.
    aHTTP_INTERNAL bool headLine(Input& in, acpString& line, aErr* err);
    aHTTP_INTERNAL bool headersFrom(Input& in, acpHash* headers, Head& head, aErr* err);
    aHTTP_INTERNAL bool contentFrom(Input& in, acpTypedData* response, const Head& head, bool noBody,
                                    bool& closeDelimited, aErr* err);
    aHTTP_INTERNAL bool chunkedFrom(Input& in, acpTypedData* response, aErr* err);
    // Up to n bytes (or up to the end of the connection when !bounded) into buffer, else
    // appended to response, else dropped. update is told progressBase plus the bytes read,
    // of progressTotal; stopped tells whether its answer ended the read. Returns the count.
    aHTTP_INTERNAL size_t bytesFrom(Input& in, uint8_t* buffer, acpTypedData* response, size_t n, bool bounded,
                                    uint32_t maxWait, size_t progressBase, size_t progressTotal, bool& stopped,
                                    aErr* err);
#undef aHTTP_INTERNAL
};

#endif
