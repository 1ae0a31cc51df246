#include "acpIP4SocketServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "aIOTimeInternal.h"
#include "aMemoryInternal.h"
#include "aOSSleep.h"
#include "aSocketAcceptInternal.h"
#include "aSocketDrainInternal.h"
#include "acpIP4SocketServerInternal.h"
#include "acpOSFactory.h"
#include "acpThreadInternal.h"

std::atomic<uint32_t> acpIP4SocketServerInternal_StartLimitMS{5000};
std::atomic<uint32_t> acpIP4SocketServerInternal_SendLimitMS{30000};

namespace {

constexpr uint32_t kListening = 1u;
constexpr uint32_t kStartFailed = 2u;

// How long the accepting thread waits for a client before it looks at its messages and at
// the stop flag again. stop() wakes it at once; this only bounds the wait should it not.
constexpr int kPollMS = 100;
// The pause before accepting again after a failure that may pass (no descriptor free, the
// kernel short of memory): without it a full descriptor table would spin the thread.
constexpr uint64_t kRetryPauseMS = 10;
// A send waiting for room looks at the stop flag at least this often, should no shutdown
// wake it.
constexpr uint64_t kSendSliceMS = 1000;

// The server whose run() is on this thread: stop() called from acceptConnection must not
// wait for its own thread.
thread_local const acpIP4SocketServer* tRunning = nullptr;

void sSetSendTimeout(int socket, uint64_t ms)
{
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(ms / 1000u);
    limit.tv_usec = static_cast<suseconds_t>((ms % 1000u) * 1000u);
    if (limit.tv_sec == 0 && limit.tv_usec == 0) {
        // 0 would mean "no limit at all".
        limit.tv_usec = 1000;
    }
    (void)::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void sReportCloseFailure(int error)
{
    fprintf(stderr, "socket couldn't close %d\n", error);
    fprintf(stderr, "(%s)\n", strerror(error));
}

void sClose(int socket)
{
    if (::close(socket) != 0 && errno != EINTR) {
        sReportCloseFailure(errno);
    }
}

}  // namespace

// --- connection ---------------------------------------------------------------------------

acpIP4SocketServer::connection::connection(acpIP4SocketServer& server, int socket, uint32_t address)
    : mServer(server), mSocket(socket), mAddress(address), mGivenUp(false)
{
    // A derived server's own blocking send on the socket to a client that stops reading would
    // otherwise wait for ever (sendData keeps its own limit).
    if (socket >= 0) {
        sSetSendTimeout(socket, acpIP4SocketServerInternal_SendLimitMS.load());
    }
}

acpIP4SocketServer::connection::~connection()
{
    int socket = -1;
    bool inOrder = false;
    {
        // Unlinked under the server's lock: stop() shuts listed sockets down under it, so it
        // never touches a number that has been closed and perhaps handed out again.
        std::lock_guard<std::mutex> guard(mServer.mLock);
        (void)mServer.mConnections.remove(this);
        socket = mSocket.exchange(-1);
        inOrder = socket >= 0 && !mServer.mStopping.load() && !mGivenUp.load();
        if (socket >= 0 && !inOrder) {
            // Stopped or given up: the reset (linger 0) ends it at once.
            sClose(socket);
        }
    }
    if (!inOrder) {
        return;
    }
    // What was sent reaches the client before the end of the stream does: a close while the
    // socket still holds bytes would drop them and reset the connection.
    bool taken = false;
    if (::shutdown(socket, SHUT_WR) == 0) {
        const aSocketDrain drained = aSocketInternal_AwaitTaken(
            socket, acpIP4SocketServerInternal_SendLimitMS.load(), [this] { return mServer.mStopping.load(); },
            [](unsigned long ms) { aOSInternal_MSSleep(ms); });
        taken = drained == aSocketDrain::taken;
    }
    if (taken) {
        // The client has everything and the end of the stream is on its way: no reset.
        const linger orderly {0, 0};
        (void)::setsockopt(socket, SOL_SOCKET, SO_LINGER, &orderly, sizeof orderly);
    }
    sClose(socket);
}

size_t acpIP4SocketServer::connection::blockingReceive(void* buffer, size_t length)
{
    const int socket = mSocket.load();
    if (socket < 0 || buffer == nullptr || length == 0) {
        return 0;
    }
    for (;;) {
        const ssize_t got = ::recv(socket, buffer, length, 0);
        if (got > 0) {
            return static_cast<size_t>(got);
        }
        // A signal is not the end of the client.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return 0;
    }
}

aErr acpIP4SocketServer::connection::sendData(const void* data, size_t length)
{
    const int socket = mSocket.load();
    if (socket < 0) {
        return aErrIO;
    }
    if (length == 0) {
        return aErrNone;
    }
    if (data == nullptr) {
        return aErrParam;
    }
    // The limit is for a client that is stuck, not for the whole buffer: it runs from the
    // last byte the socket took, so a client that keeps reading, however slowly, gets all of
    // it. The sends never block and the waits for room are polls, so a signal only restarts
    // a wait and a stop() (which shuts the socket down) ends it at once.
    const uint64_t limit = acpIP4SocketServerInternal_SendLimitMS.load();
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    uint64_t deadline = 0;
    while (sent < length) {
        const ssize_t put = ::send(socket, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0) {
            sent += static_cast<size_t>(put);
            deadline = 0;
            continue;
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || mServer.mStopping.load()) {
            break;
        }
        const uint64_t now = aIOInternal_MonotonicMS();
        if (deadline == 0) {
            deadline = now + limit;
        }
        if (now >= deadline) {
            break;
        }
        const uint64_t left = deadline - now;
        pollfd room{socket, POLLOUT, 0};
        (void)::poll(&room, 1, static_cast<int>(left < kSendSliceMS ? left : kSendSliceMS));
    }
    // Part of the bytes is a failure too: the client has them out of order with what follows,
    // so the caller must learn the send failed.
    const aErr result = sent == length ? aErrNone : aErrIO;
    if (result != aErrNone) {
        // A client that cannot be sent to is not waited for when the connection goes.
        mGivenUp.store(true);
    }
    return result;
}

void* acpIP4SocketServer::connection::operator new(size_t size) noexcept
{
    return aMemInternal_Alloc(size);
}

void acpIP4SocketServer::connection::operator delete(void* block) noexcept
{
    aMemInternal_Free(block);
}

// The accepting thread's helpers, kept out of the class so they are not exported with it.
struct acpIP4SocketServerInternal {
    static void offer(acpIP4SocketServer& server, int client, uint32_t address);
};

// --- server -------------------------------------------------------------------------------

acpIP4SocketServer::acpIP4SocketServer(uint32_t ip, uint16_t port, uint32_t maxConnections)
    : mState(0),
      mAddress(ip),
      mPort(port),
      mConnections(),
      mMaxConnections(maxConnections),
      mThread(nullptr),
      mSocket(-1),
      mLock(),
      mStopping(false),
      mStopLock(),
      mRunEnded(false)
{
    mThread = acpOSFactory::thread("socket", false);
    mThread->start(this);
    const uint64_t start = aIOInternal_MonotonicMS();
    const uint64_t limit = acpIP4SocketServerInternal_StartLimitMS.load();
    while (mState.load() == 0) {
        // A thread that could not be made, or one that has not listened in time, is a failed
        // start; the thread sees the bit and gives up instead of listening unnoticed.
        if (mThread->isDone() || aIOInternal_MonotonicMS() - start >= limit) {
            uint32_t starting = 0;
            (void)mState.compare_exchange_strong(starting, kStartFailed);
            break;
        }
        aOSInternal_MSSleep(1);
    }
}

acpIP4SocketServer::~acpIP4SocketServer()
{
    stop();
    for (;;) {
        connection* left = nullptr;
        {
            std::lock_guard<std::mutex> guard(mLock);
            left = mConnections.removeHead();
        }
        if (left == nullptr) {
            break;
        }
        delete left;
    }
}

bool acpIP4SocketServer::acceptConnection(connection*)
{
    return true;
}

unsigned int acpIP4SocketServer::connectionCount()
{
    std::lock_guard<std::mutex> guard(mLock);
    return mConnections.count();
}

void acpIP4SocketServer::stop()
{
    {
        std::lock_guard<std::mutex> guard(mLock);
        mStopping.store(true);
        // Wakes the accepting thread out of its wait, and every blocked receive of a
        // derived server's threads (they read 0, as from a client that went).
        const int listener = mSocket.load();
        if (listener >= 0) {
            (void)::shutdown(listener, SHUT_RDWR);
        }
        acpListIterator<connection> each(mConnections);
        while (connection* client = each.next()) {
            const int socket = client->mSocket.load();
            if (socket >= 0) {
                (void)::shutdown(socket, SHUT_RDWR);
            }
        }
    }
    if (tRunning == this) {
        // Asked from acceptConnection: the thread ends by itself once that returns, and
        // whoever deletes the server waits for it.
        return;
    }
    std::lock_guard<std::mutex> serial(mStopLock);
    acpThread* const thread = mThread;
    if (thread != nullptr) {
        // Waits for run() to return, at most 5 s; an acceptConnection that takes longer is
        // reported on the error stream and still runs on this object, so the wait goes on.
        delete thread;
        if (aThreadInternal_IsKept(thread)) {
            while (!mRunEnded.load()) {
                aOSInternal_MSSleep(1);
            }
        }
        mThread = nullptr;
    }
    // Normally run() has closed it already; not when the thread never ran.
    int listener = -1;
    {
        std::lock_guard<std::mutex> guard(mLock);
        listener = mSocket.exchange(-1);
    }
    if (listener >= 0 && ::close(listener) != 0 && errno != EINTR) {
        sReportCloseFailure(errno);
    }
    mState.fetch_and(~kListening);
}

int acpIP4SocketServer::run()
{
    // The thread's last touch of this object, on every way out: from then on the destructor
    // may free it.
    struct Ended {
        std::atomic<bool>& flag;
        ~Ended() { flag.store(true); }
    } ended {mRunEnded};
    tRunning = this;
    acpThread* const thread = mThread;
    // Every way out of the set-up: the failure bit, the listening socket gone.
    auto failStart = [this](int listener, uint32_t result) -> int {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mSocket.store(-1);
        }
        if (listener >= 0) {
            (void)::close(listener);
        }
        mState.fetch_or(kStartFailed);
        return result == 0 ? static_cast<int>(mState.load()) : static_cast<int>(result);
    };

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        fputs("socket creation error\n", stderr);
        return failStart(-1, 0);
    }
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mStopping.load()) {
            (void)::close(listener);
            mState.fetch_or(kStartFailed);
            return static_cast<int>(mState.load());
        }
        mSocket.store(listener);
    }
    linger noLinger{};
    noLinger.l_onoff = 1;
    noLinger.l_linger = 0;
    if (::setsockopt(listener, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger) != 0) {
        fputs("setsockopt SO_LINGER for client failed\n", stderr);
        return failStart(listener, aErrIO);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(mAddress);
    address.sin_port = htons(mPort.load());
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        fprintf(stderr, "socket bind error %d\n", error);
        fprintf(stderr, "(%s)\n", strerror(error));
        return failStart(listener, 0);
    }
    // A backlog of 1 leaves clients that arrive together in connect retries for seconds;
    // the maximum number of connections, not the queue, decides who is served.
    if (::listen(listener, SOMAXCONN) != 0) {
        fputs("listen error\n", stderr);
        return failStart(listener, 0);
    }
    sockaddr_in bound{};
    socklen_t boundSize = sizeof bound;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &boundSize) == 0) {
        mPort.store(ntohs(bound.sin_port));
    }
    // Accepting never blocks: a client that resets between the wake-up and accept() must not
    // leave the thread stuck where stop() and the messages cannot reach it.
    const int flags = ::fcntl(listener, F_GETFL);
    if (flags >= 0) {
        (void)::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
    }
    uint32_t starting = 0;
    if (!mState.compare_exchange_strong(starting, kListening)) {
        // The constructor gave up waiting: the host has been told the start failed.
        return failStart(listener, 0);
    }

    int result = 0;
    while (!mStopping.load() && !thread->isDone()) {
        try {
            if (thread->handleMessage()) {
                continue;
            }
        } catch (...) {
            // A message that failed is the sender's trouble, not a reason to stop serving.
        }
        pollfd waiting{};
        waiting.fd = listener;
        waiting.events = POLLIN;
        if (::poll(&waiting, 1, kPollMS) <= 0) {
            continue;
        }
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        const int client = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &fromSize, SOCK_CLOEXEC);
        if (client < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || mStopping.load()) {
                continue;
            }
            if (aSocketInternal_AcceptMayPass(error)) {
                aOSInternal_MSSleep(kRetryPauseMS);
                continue;
            }
            fprintf(stderr, "socket accept error: %s\n", strerror(error));
            break;
        }
        if (::setsockopt(client, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger) != 0) {
            fputs("setsockopt SO_LINGER for client failed\n", stderr);
            (void)::close(client);
            result = aErrIO;
            break;
        }
        // A reply written as header and body in two sends would otherwise wait for the
        // client's delayed acknowledgement of the first.
        int on = 1;
        (void)::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        acpIP4SocketServerInternal::offer(*this, client, ntohl(from.sin_addr.s_addr));
    }

    int open = -1;
    {
        std::lock_guard<std::mutex> guard(mLock);
        open = mSocket.exchange(-1);
    }
    if (open >= 0 && ::close(open) != 0 && errno != EINTR) {
        sReportCloseFailure(errno);
    }
    mState.fetch_and(~kListening);
    return result;
}

void acpIP4SocketServerInternal::offer(acpIP4SocketServer& server, int client, uint32_t address)
{
    using connection = acpIP4SocketServer::connection;
    bool room = false;
    {
        std::lock_guard<std::mutex> guard(server.mLock);
        room = !server.mStopping.load() && server.mConnections.count() < server.mMaxConnections;
    }
    if (!room) {
        (void)::close(client);
        return;
    }
    connection* made = new connection(server, client, address);
    if (made == nullptr) {
        // No memory for this client: it goes, the server stays.
        (void)::close(client);
        return;
    }
    // Listed before the derived server sees it, so stop() reaches its socket even while
    // acceptConnection runs, and a connection handed to another thread and deleted there at
    // once unlinks cleanly.
    bool listed = false;
    {
        std::lock_guard<std::mutex> guard(server.mLock);
        if (!server.mStopping.load()) {
            try {
                (void)server.mConnections.toBack(made);
                listed = true;
            } catch (...) {
            }
        }
    }
    if (!listed) {
        made->mGivenUp.store(true);
        delete made;
        return;
    }
    bool keep = false;
    try {
        keep = server.acceptConnection(made);
    } catch (...) {
        // The derived server may have handed the connection on (and had it deleted) before
        // it threw, so it is left to its owner, or to the destructor when still listed; its
        // client is told to go.
        std::lock_guard<std::mutex> guard(server.mLock);
        acpListIterator<connection> each(server.mConnections);
        while (connection* listedOne = each.next()) {
            if (listedOne == made) {
                made->mGivenUp.store(true);
                const int socket = made->mSocket.load();
                if (socket >= 0) {
                    (void)::shutdown(socket, SHUT_RDWR);
                }
                break;
            }
        }
        return;
    }
    if (!keep) {
        fputs("didn't accept\n", stdout);
        made->mGivenUp.store(true);
        delete made;
    }
}
