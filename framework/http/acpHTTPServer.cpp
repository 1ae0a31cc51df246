#include "acpHTTPServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "aIOTimeInternal.h"
#include "aOSSleep.h"
#include "aSocketAcceptInternal.h"
#include "acpHTTPServerInternal.h"
#include "acpOSFactory.h"
#include "acpThreadInternal.h"

namespace {

constexpr int kSettingUp = 0;
constexpr int kListening = 1;
constexpr int kFailed = 2;

// The constructor's wait for the socket to listen.
constexpr uint64_t kListenWaitMS = 5000;
// The accept loop looks at its messages (connections that ended) at least this often.
constexpr int kAcceptPollMS = 100;
// At the maximum of connections, the longest wait for one to end.
constexpr unsigned long kFullWaitMS = 10;
// After a failed accept (no descriptors left, a client gone before it was taken), the pause
// before the next try.
constexpr uint64_t kAcceptRetryMS = 10;

}  // namespace

uint16_t acpHTTPServerInternal::port(const acpHTTPServer& server)
{
    return server.mBoundPort.load();
}

unsigned acpHTTPServerInternal::connections(acpHTTPServer& server)
{
    std::lock_guard<std::mutex> guard(server.mLock);
    return server.mConnections.count();
}

bool acpHTTPServerInternal::stopping(const acpHTTPServer& server)
{
    return server.mStopping.load();
}

acpHTTPServer::acpHTTPServer(void* ioRef, unsigned long ip, uint16_t port, uint32_t maxConnections)
    : mIORef(ioRef),
      mIP(static_cast<uint32_t>(ip)),
      mPort(port),
      mMaxConnections(maxConnections),
      mThread(nullptr),
      mSocket(-1),
      mConnections(),
      mLock(),
      mStopLock(),
      mState(kSettingUp),
      mStopping(false),
      mCounter(1),
      mBoundPort(0),
      mRunEnded(false)
{
    mThread = acpOSFactory::thread("http", false);
    mThread->start(this);
    // A host that connects right after construction must find the socket listening.
    const uint64_t start = aIOInternal_MonotonicMS();
    while (mState.load() == kSettingUp && aIOInternal_MonotonicMS() - start < kListenWaitMS) {
        if (mThread->isDone() && mState.load() == kSettingUp) {
            // The thread could not be made: nothing will ever listen.
            mState.store(kFailed);
            break;
        }
        aOSInternal_MSSleep(1);
    }
}

acpHTTPServer::~acpHTTPServer()
{
    acpHTTPServerInternal::shutDown(*this, true);
}

void acpHTTPServer::stop()
{
    acpHTTPServerInternal::shutDown(*this, false);
}

void acpHTTPServerInternal::shutDown(acpHTTPServer& server, bool destroying)
{
    using connection = acpHTTPServer::connection;
    {
        std::lock_guard<std::mutex> guard(server.mLock);
        server.mStopping.store(true);
        // A shut-down socket wakes a blocked accept, receive or send at once.
        if (server.mSocket >= 0) {
            (void)::shutdown(server.mSocket, SHUT_RDWR);
        }
        acpListIterator<connection> each(server.mConnections);
        while (connection* live = each.next()) {
            if (live->mSocket >= 0) {
                (void)::shutdown(live->mSocket, SHUT_RDWR);
            }
        }
    }
    connection* const own = acpHTTPServerInternal_Serving != nullptr && &acpHTTPServerInternal_Serving->mServer == &server
                                ? acpHTTPServerInternal_Serving
                                : nullptr;
    if (own != nullptr && !destroying) {
        // Asked from a handler: its connection's thread cannot wait for itself. Every
        // connection now ends, this one once the handler returns; the destructor waits for
        // them and frees them.
        return;
    }
    std::lock_guard<std::mutex> stopping(server.mStopLock);
    // Waits for run() to return; done messages still queued go unprocessed, and their
    // connections are deleted below, once each. A thread slow beyond the thread's own wait
    // still runs on this object, so the wait goes on.
    acpThread* const thread = server.mThread;
    if (thread != nullptr) {
        delete thread;
        if (aThreadInternal_IsKept(thread)) {
            while (!server.mRunEnded.load()) {
                aOSInternal_MSSleep(1);
            }
        }
        server.mThread = nullptr;
    }
    for (;;) {
        connection* left = nullptr;
        {
            std::lock_guard<std::mutex> guard(server.mLock);
            left = server.mConnections.removeHead();
            if (left == nullptr) {
                break;
            }
            left->mListed = false;
            if (left == own) {
                // The server is deleted from this very handler, which still runs on its
                // connection: the connection frees itself once the handler has returned.
                left->mOrphaned.store(true);
                continue;
            }
        }
        // Waits for the connection's thread, however long its handler takes.
        delete left;
    }
    std::lock_guard<std::mutex> guard(server.mLock);
    if (server.mSocket >= 0) {
        (void)::close(server.mSocket);
        server.mSocket = -1;
    }
}

void acpHTTPServer::removeConnection(connection* done)
{
    connection* found = nullptr;
    {
        std::lock_guard<std::mutex> guard(mLock);
        found = mConnections.remove(done);
        if (found != nullptr) {
            found->mListed = false;
        }
    }
    // Outside the lock: the deletion waits for the connection's thread, whose last step
    // takes the lock.
    delete found;
}

int acpHTTPServer::run()
{
    // The thread's last touch of this object, on every way out: from then on the destructor
    // may free it.
    struct Ended {
        std::atomic<bool>& flag;
        ~Ended() { flag.store(true); }
    } ended {mRunEnded};
    // Accepting never blocks: a client that resets between poll() and accept() must not
    // leave the thread waiting where the connections' done messages cannot reach it.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        fputs("socket creation error\n", stderr);
        mState.store(kFailed);
        return 6;
    }
    // A restarted host takes its port back at once, without waiting out old connections.
    const int on = 1;
    (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(mPort);
    local.sin_addr.s_addr = htonl(mIP);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        fputs("socket bind error\n", stderr);
        (void)::close(listener);
        mState.store(kFailed);
        return 6;
    }
    // A backlog of one would leave concurrent clients in connect retries for seconds; the
    // maximum of connections decides who is served.
    if (::listen(listener, SOMAXCONN) != 0) {
        fputs("listen error\n", stderr);
        (void)::close(listener);
        mState.store(kFailed);
        return 6;
    }
    socklen_t size = sizeof local;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
        mBoundPort.store(ntohs(local.sin_port));
    }
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mStopping.load()) {
            (void)::close(listener);
            mState.store(kFailed);
            return 0;
        }
        mSocket = listener;
    }
    mState.store(kListening);

    while (!mThread->isDone() && !mStopping.load()) {
        bool handled = false;
        while (mThread->handleMessage()) {
            handled = true;
        }
        unsigned live = 0;
        {
            std::lock_guard<std::mutex> guard(mLock);
            live = mConnections.count();
        }
        if (live >= mMaxConnections) {
            if (!handled) {
                (void)mThread->yield(kFullWaitMS);
            }
            continue;
        }
        pollfd entry {listener, POLLIN, 0};
        const int ready = ::poll(&entry, 1, kAcceptPollMS);
        if (ready <= 0 || mStopping.load()) {
            continue;
        }
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            const int error = errno;
            if (mStopping.load()) {
                break;
            }
            if (aSocketInternal_AcceptMayPass(error)) {
                aOSInternal_MSSleep(kAcceptRetryMS);
                continue;
            }
            fprintf(stderr, "accept error: %s\n", strerror(error));
            return 6;
        }
        // Closing resets rather than lingers: a connection closes only after its peer has
        // had its reply, or when it is given up.
        const linger abortive {1, 0};
        if (::setsockopt(client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) != 0) {
            fputs("setsockopt SO_LINGER failed\n", stderr);
            (void)::close(client);
            return 6;
        }
        // A reply may go in several sends (a handler's body in pieces); with Nagle the later
        // ones would wait for the client's delayed acknowledgement.
        (void)::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Made and listed under the lock: a stop cannot slip in between, and whatever a
        // host published under it before the client came is seen by the new thread.
        connection* fresh = nullptr;
        bool listed = false;
        {
            std::lock_guard<std::mutex> guard(mLock);
            if (!mStopping.load()) {
                try {
                    fresh = new connection(*this, client);
                    // A thread that could not be made never runs, and never reports.
                    if (fresh->mStarted.load() || !fresh->mThread->isDone()) {
                        mConnections.toBack(fresh);
                        fresh->mListed = true;
                        listed = true;
                    }
                } catch (...) {
                }
            }
        }
        if (fresh == nullptr) {
            (void)::close(client);
        } else if (!listed) {
            // Outside the lock: the deletion wakes the connection through it.
            delete fresh;
        }
    }
    return 0;
}

int acpHTTPServer::handleHTTPRequest(const char* uri, request& req)
{
    (void)uri;
    char text[16];
    const uint32_t count = mCounter.fetch_add(1);
    (void)snprintf(text, sizeof text, "foo %08X", count);
    (void)req.replyHeader(200, 0, 12, false);
    (void)req.reply(reinterpret_cast<uint8_t*>(text), 12);
    return 0;
}
