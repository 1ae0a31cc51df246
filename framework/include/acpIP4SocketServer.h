// The base of plain TCP servers. A thread named "socket" listens on an IPv4 address and port,
// accepts clients up to a maximum, wraps each in a connection and offers it to the virtual
// acceptConnection, which a derived server overrides to take the client on (typically by
// handing it to a thread of its own). The base keeps the accepted connections in a list and
// offers a blocking receive and a whole-buffer send on them; it makes no thread per client.
//
// A derived server's destructor calls stop() first: it ends the accepting thread (so no
// acceptConnection runs on a half-destroyed object) and shuts every connection's socket (so
// the derived server's threads blocked in blockingReceive see 0 and can be joined). The base
// destructor then deletes the connections still listed.
#ifndef aMORVELLAN2_ACPIP4SOCKETSERVER_H
#define aMORVELLAN2_ACPIP4SOCKETSERVER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "aErr.h"
#include "aMorvellan2Export.h"
#include "acpList.h"
#include "acpRunable.h"
#include "acpThread.h"

class aMV2_API acpIP4SocketServer : public acpRunable {
public:
    // One accepted client. Deleting it closes its socket and takes it off its server's list;
    // whoever owns it (the derived server, or the server's destructor) deletes it once.
    class aMV2_API connection {
    public:
        // Takes the socket over. address: the client's, host byte order.
        connection(acpIP4SocketServer& server, int socket, uint32_t address);
        // Closes in order: ends the sending side, waits until the client has taken every byte
        // sent (as long as it keeps taking them, giving up after 30 s without progress), then
        // closes. Once the server is stopped, a send has failed or the client was refused, it
        // closes at once with a reset.
        ~connection();

        // One receive of up to length bytes: the count received, or 0 when the peer has
        // closed, on an error, or once the server has been stopped.
        size_t blockingReceive(void* buffer, size_t length);
        // Sends all length bytes: aErrNone when every byte went, else aErrIO (a failed send,
        // a partial one, or one whose client took no byte for 30 s; a client that keeps
        // reading is never cut, however long the whole takes). A peer gone never raises
        // SIGPIPE.
        aErr sendData(const void* data, size_t length);

        // Through the library's allocator; null when it fails.
        static void* operator new(size_t size) noexcept;
        static void operator delete(void* block) noexcept;

        connection(const connection&) = delete;
        connection& operator=(const connection&) = delete;

        acpIP4SocketServer& mServer;
        // -1 once closed. Read by stop() on another thread, hence atomic.
        std::atomic<int> mSocket;
        uint32_t mAddress;
        // A send failed or the client was refused: closing need not wait for the client.
        std::atomic<bool> mGivenUp;
    };

    // Starts the thread "socket" and returns once it listens (state bit 0) or its set-up
    // failed (bit 1); a thread that has not got that far after 5 s counts as failed. Port 0
    // lets the system pick one: getPort() tells which. No memory for the thread throws
    // acpException(aErrMemory).
    acpIP4SocketServer(uint32_t ip, uint16_t port, uint32_t maxConnections);
    // stop(), then deletes every connection still listed.
    virtual ~acpIP4SocketServer();

    // The accepting loop of the thread "socket".
    virtual int run() override;
    // Offered each new client on the thread "socket"; the connection is already listed.
    // True keeps it; false closes and deletes it. The base version keeps every client.
    virtual bool acceptConnection(connection* client);

    // Ends the accepting thread and waits for it, closes the listening socket and shuts the
    // socket of every listed connection. Idempotent; safe from any thread (called on the
    // thread "socket" itself it only asks it to end). An acceptConnection still at work after
    // 5 s is reported on the error stream and waited for, however long it takes.
    void stop();

    // Bit 0 listening, bit 1 start failed; 0 while starting.
    uint32_t getState() const { return mState.load(); }
    // The port listened on (the one the system picked when 0 was asked for).
    uint16_t getPort() const { return mPort.load(); }
    // Connections now listed.
    unsigned int connectionCount();

    acpIP4SocketServer(const acpIP4SocketServer&) = delete;
    acpIP4SocketServer& operator=(const acpIP4SocketServer&) = delete;

protected:
    friend struct acpIP4SocketServerInternal;

    std::atomic<uint32_t> mState;
    uint32_t mAddress;
    std::atomic<uint16_t> mPort;
    // Changed only under mLock, by the thread "socket" (adding) and by connections'
    // destructors (removing).
    acpList<connection> mConnections;
    uint32_t mMaxConnections;
    acpThread* mThread;
    // The listening socket; -1 when there is none.
    std::atomic<int> mSocket;

    // Guards the list, the connections' sockets against a concurrent shutdown, and the
    // listening socket's closing.
    std::mutex mLock;
    // Set once stop() has begun: no client is listed any more.
    std::atomic<bool> mStopping;
    // Serialises stop() calls.
    std::mutex mStopLock;
    // Set as run()'s last touch of this object.
    std::atomic<bool> mRunEnded;
};

#endif
