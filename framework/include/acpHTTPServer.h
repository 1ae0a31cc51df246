// A small embedded web server. One thread ("http") listens on an IPv4 address and port; each
// accepted client gets a connection with a thread of its own ("connection"), whose parser turns
// the bytes received into a request and hands the complete request to handleHTTPRequest. The
// handler answers on that thread through the request's reply, replyHeader and redirect.
// Connection threads made under the default policy run as batch threads (SCHED_BATCH), and so
// do threads a handler starts; a host's real-time or idle policy is kept.
//
// A host derives from acpHTTPServer and overrides handleHTTPRequest. Threads start in the base
// constructor, so the handler may be called before a derived constructor has finished: a
// derived server makes itself ready before clients can know its port. Its destructor calls
// stop() first, so that no handler runs on a half-destroyed object.
//
// Replies arrive whole: a connection that ends after a closing reply, or because the client
// has ended its side (a half-close after its last request), first ends its own sending side
// and waits until the client has taken every byte, for as long as the client keeps taking
// them; only a client that takes nothing for 30 s, or a server stopping, cuts a reply short.
//
// Hostile clients are bounded: a request head of at most 64 KiB, a body of at most 1 MiB
// (Content-Length, plain decimal), 256 parameters; a request with Transfer-Encoding or without
// a URI closes the connection without a call of the handler; a request not complete 30 s after
// its first byte, a kept connection idle for 30 s and a reply stuck for 30 s end the connection.
#ifndef aMORVELLAN2_ACPHTTPSERVER_H
#define aMORVELLAN2_ACPHTTPSERVER_H

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "aHTTPRequest.h"
#include "aMorvellan2Export.h"
#include "acpHash.h"
#include "acpList.h"
#include "acpRunable.h"
#include "acpString.h"
#include "acpThread.h"

class http;

class aMV2_API acpHTTPServer : public acpRunable {
public:
    class connection;

    // What a handler answers through. Replies are sent on the connection's own thread only.
    class aMV2_API request {
    public:
        explicit request(connection& owner);
        virtual ~request();

        virtual int addData(const uint8_t* data, uint32_t length) = 0;
        // The parameter's value, or null.
        virtual const char* param(const char* name) = 0;
        // 0 when the parameter is absent, does not read as a number or does not fit 32 bits.
        virtual int32_t intParam(const char* name) = 0;
        virtual float floatParam(const char* name) = 0;
        virtual aMimeType mimeType() const = 0;
        // Sends every byte (a partial send is continued); the count when all went, else 0
        // after "thread error" (not on the connection's thread), "send error" or "partial
        // send" on the standard output.
        virtual int32_t reply(uint8_t* data, uint32_t length);
        // "HTTP/1.1 <status> OK", Connection, Content-Type (row 0 for a type outside the table)
        // and, for a length or a kept connection, Content-Length. close ends the connection
        // once the handler returns.
        virtual int32_t replyHeader(uint32_t status, aMimeType type, uint32_t length, bool close);
        // A 302 to location; the connection ends once the handler returns.
        virtual int32_t redirect(const uint8_t* location);

        connection& mConnection;

        request(const request&) = delete;
        request& operator=(const request&) = delete;
    };

    class aMV2_API connection : public acpRunable {
    public:
        // Takes the socket and starts the thread "connection" on itself.
        connection(acpHTTPServer& server, int socket);
        // Stops the thread (its receive is woken) and waits for it, however long its handler
        // takes (after 5 s saying so on the error stream), then closes the socket when still
        // open.
        virtual ~connection();

        // Receives and parses until the client closes, a bound is met or the server stops.
        virtual int run() override;
        // Calls the server's handler, then puts a fresh request object in place of req.
        int handleRequest(const char* uri, request& req);

        acpHTTPServer& mServer;
        acpThread* mThread;
        // -1 when closed.
        int mSocket;
        uint8_t mBuffer[128];
        http* mRequest;

        // A request object replaced while its parser was still on the stack, deleted after.
        http* mRetired;
        // The reply said close, or a send failed or stuck: the connection ends after the
        // handler.
        bool mCloseAfterReply;
        bool mSendFailed;
        // Set once run() has begun; a thread that could not start never sets it.
        std::atomic<bool> mStarted;
        // In the server's list (guarded by the server's lock): only a listed connection
        // reports its end to the server's thread.
        bool mListed;
        // A reply's header announcing a body, kept until the body's first bytes (or the
        // handler's return) so both leave in one call; mHeaderSize 0 when none waits.
        uint8_t mHeader[256];
        uint32_t mHeaderSize;
        // Set as run()'s last touch of this object (or when its thread could not be made).
        std::atomic<bool> mRunEnded;
        // The server was deleted from this connection's handler: the connection no longer
        // touches it, and frees itself once its thread is over.
        std::atomic<bool> mOrphaned;

        connection(const connection&) = delete;
        connection& operator=(const connection&) = delete;
    };

    // ip in host order; port 0 lets the system pick one. Returns once the socket listens or
    // setting it up failed (at most 5 s). No memory for the thread throws acpException.
    acpHTTPServer(void* ioRef, unsigned long ip, uint16_t port, uint32_t maxConnections);
    // Runs stop() and waits for every thread, without a limit: a handler still at work keeps
    // the destructor waiting (said once on the error stream). Deleting the server from one of
    // its handlers waits for every other thread; that handler's connection frees itself once
    // the handler has returned, and touches the server no more.
    virtual ~acpHTTPServer();

    // The listen and accept loop of the thread "http": 0 when told to stop, 6 when the socket
    // could not be set up.
    virtual int run() override;
    // Answers "foo %08X" with a counter that starts at 1.
    virtual int handleHTTPRequest(const char* uri, request& req);

    // Takes the connection off the list and deletes it; one not in the list is left alone.
    void removeConnection(connection* done);
    // Stops accepting, wakes every connection's receive and send, ends every thread and
    // deletes every connection, within about a second unless a handler is slow to return,
    // which it waits for. Idempotent; the destructor runs it, and a derived server's
    // destructor should run it first. From a handler it only ends the connections (its own
    // once it returns); the destructor waits for them.
    void stop();

protected:
    friend struct acpHTTPServerInternal;

    void* mIORef;
    uint32_t mIP;
    uint16_t mPort;
    uint32_t mMaxConnections;
    acpThread* mThread;
    // -1 when none.
    int mSocket;
    acpList<connection> mConnections;

    // Guards the list, the sockets of the connections and the stopping flag.
    std::mutex mLock;
    std::mutex mStopLock;
    // 0 while setting up, 1 listening, 2 set-up failed.
    std::atomic<int> mState;
    std::atomic<bool> mStopping;
    std::atomic<uint32_t> mCounter;
    // The port the socket is bound to (the system's pick for port 0).
    std::atomic<uint16_t> mBoundPort;
    // Set as run()'s last touch of this object.
    std::atomic<bool> mRunEnded;

    acpHTTPServer(const acpHTTPServer&) = delete;
    acpHTTPServer& operator=(const acpHTTPServer&) = delete;
};

// The request object of a connection: the parser record and what it has found.
class aMV2_API http : public acpHTTPServer::request {
public:
    explicit http(acpHTTPServer::connection& owner);
    virtual ~http();

    virtual int addData(const uint8_t* data, uint32_t length) override;
    virtual const char* param(const char* name) override;
    virtual int32_t intParam(const char* name) override;
    virtual float floatParam(const char* name) override;
    virtual aMimeType mimeType() const override;

    aHTTPRequest mRecord;
    acpString mURI;
    aMimeType mMimeType;
    acpHash mParams;
};

#endif
