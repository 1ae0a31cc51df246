#include "acpHTTPServer.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "aHTTPRequestInternal.h"
#include "aIOTimeInternal.h"
#include "aOSSleep.h"
#include "aSocketDrainInternal.h"
#include "acpConnectionDoneMessage.h"
#include "acpHTTPServerInternal.h"
#include "acpOSFactory.h"
#include "acpThreadInternal.h"

std::atomic<uint32_t> acpHTTPServerInternal_LimitMS {30000};
std::atomic<uint32_t> acpHTTPServerInternal_DrainMS {2000};
thread_local acpHTTPServer::connection* acpHTTPServerInternal_Serving = nullptr;

namespace {

// A wait on the socket is cut into slices of at most this, so a thread told to stop by its
// done flag alone (no shutdown) still notices.
constexpr uint64_t kSliceMS = 1000;

enum class End {
    // The client's end of input: what was sent still goes out whole, then the socket closes.
    finished,
    // The request was refused, the limit passed, a send failed or the server stops: give up
    // at once.
    abort,
    // The reply asked to close: the client reads the end after the reply.
    graceful,
};

// Waits until the socket has events or the deadline passes; false at the deadline.
bool sWaitFor(int socket, short events, uint64_t deadline)
{
    const uint64_t now = aIOInternal_MonotonicMS();
    if (now >= deadline) {
        return false;
    }
    const uint64_t wait = deadline - now < kSliceMS ? deadline - now : kSliceMS;
    pollfd entry {socket, events, 0};
    (void)::poll(&entry, 1, static_cast<int>(wait));
    return true;
}

bool sStopping(acpHTTPServer::connection& self)
{
    // An orphan's server is gone: nothing of it may be touched any more.
    return self.mOrphaned.load() || self.mThread->isDone() || acpHTTPServerInternal::stopping(self.mServer);
}

// Sets the socket's receive timeout to the time left to the deadline, at most a slice, so a
// plain blocking recv waits (no poll before every receive). armed: the timeout now set, in
// ms; changed only when the time left is shorter, or a shortened one can grow back, so a kept
// connection's usual wait costs no call. False once the deadline has passed.
bool sArmReceive(int socket, uint64_t deadline, uint64_t& armed)
{
    const uint64_t now = aIOInternal_MonotonicMS();
    if (now >= deadline) {
        return false;
    }
    const uint64_t left = deadline - now < kSliceMS ? deadline - now : kSliceMS;
    if (left < armed || (armed < kSliceMS && left > armed)) {
        const timeval wait {static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
        if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
            return false;
        }
        armed = left;
    }
    return true;
}

End sServe(acpHTTPServer::connection& self)
{
    const int socket = self.mSocket;
    uint64_t deadline = aIOInternal_MonotonicMS() + acpHTTPServerInternal_LimitMS.load();
    // True from a request's first byte to its end: the request's own limit runs.
    bool started = false;
    // No timeout set yet: the first arming sets one.
    uint64_t armed = UINT64_MAX;
    for (;;) {
        if (sStopping(self)) {
            return End::abort;
        }
        (void)self.mThread->handleMessage();
        if (!sArmReceive(socket, deadline, armed)) {
            return End::abort;
        }
        const ssize_t got = ::recv(socket, self.mBuffer, sizeof self.mBuffer, 0);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                // Interrupted, or the slice passed: the loop checks stop and deadline.
                continue;
            }
            return End::abort;
        }
        if (got == 0) {
            return End::finished;
        }
        if (!started) {
            started = true;
            deadline = aIOInternal_MonotonicMS() + acpHTTPServerInternal_LimitMS.load();
        }
        uint32_t offset = 0;
        const uint32_t count = static_cast<uint32_t>(got);
        while (offset < count) {
            uint32_t consumed = 0;
            const int result = aHTTPRequestInternal_Feed(&self.mRequest->mRecord, self.mBuffer + offset,
                                                         count - offset, &consumed);
            // The request object answered is replaced while its parser is on the stack; it
            // goes once the parser has returned.
            delete self.mRetired;
            self.mRetired = nullptr;
            offset += consumed;
            if (result == aHTTPRequestInternal_kRefused) {
                return End::abort;
            }
            if (result == aHTTPRequestInternal_kMore) {
                break;
            }
            if (self.mSendFailed) {
                return End::abort;
            }
            if (self.mCloseAfterReply) {
                return End::graceful;
            }
            // The next request (pipelined bytes) or the idle time of a kept connection.
            started = offset < count;
            deadline = aIOInternal_MonotonicMS() + acpHTTPServerInternal_LimitMS.load();
        }
    }
}

// Ends the sending side and waits until the client has taken every byte sent: closing the
// socket (linger 0) drops what it still holds. False when the client stopped taking them for
// the limit, or the server stops: the connection is then given up.
bool sEndSending(acpHTTPServer::connection& self)
{
    if (::shutdown(self.mSocket, SHUT_WR) != 0) {
        return false;
    }
    const aSocketDrain drained = aSocketInternal_AwaitTaken(
        self.mSocket, acpHTTPServerInternal_LimitMS.load(), [&self] { return sStopping(self); },
        [&self](unsigned long ms) {
            (void)self.mThread->handleMessage();
            (void)self.mThread->yield(ms);
        });
    return drained == aSocketDrain::taken;
}

// After a closing reply: once the client has the reply, reads until the client closes too, for
// at most the drain time: closing with unread bytes would reset the connection and could cost
// the client its reply.
void sDrain(acpHTTPServer::connection& self)
{
    const int socket = self.mSocket;
    if (!sEndSending(self)) {
        return;
    }
    const uint64_t deadline = aIOInternal_MonotonicMS() + acpHTTPServerInternal_DrainMS.load();
    // The deadline holds also for a client that never stops sending.
    while (!sStopping(self) && aIOInternal_MonotonicMS() < deadline) {
        const ssize_t got = ::recv(socket, self.mBuffer, sizeof self.mBuffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return;
        }
        if (got < 0 && errno != EINTR && !sWaitFor(socket, POLLIN, deadline)) {
            return;
        }
    }
}

}  // namespace

void acpHTTPServerInternal::wake(acpHTTPServer::connection& connection)
{
    if (connection.mOrphaned.load()) {
        return;
    }
    std::lock_guard<std::mutex> guard(connection.mServer.mLock);
    if (connection.mSocket >= 0) {
        (void)::shutdown(connection.mSocket, SHUT_RDWR);
    }
}

void acpHTTPServerInternal::finish(acpHTTPServer::connection& connection)
{
    if (connection.mOrphaned.load()) {
        (void)::close(connection.mSocket);
        connection.mSocket = -1;
        return;
    }
    acpHTTPServer& server = connection.mServer;
    std::lock_guard<std::mutex> guard(server.mLock);
    // Closed now, not when the server's thread gets round to deleting the connection.
    if (connection.mSocket >= 0) {
        (void)::close(connection.mSocket);
        connection.mSocket = -1;
    }
    if (connection.mListed && !server.mStopping.load() && server.mThread != nullptr) {
        try {
            server.mThread->sendMessage(new acpConnectionDoneMessage(server, &connection), true);
        } catch (...) {
            // No memory for the message: the connection stays listed until the server stops.
        }
    }
}

void acpHTTPServerInternal::release(acpHTTPServer::connection& connection)
{
    // Its thread object may go only once the thread is over, which the thread cannot wait for
    // itself: a short-lived thread waits, then frees both.
    acpHTTPServer::connection* const orphan = &connection;
    try {
        std::thread([orphan] { delete orphan; }).detach();
        return;
    } catch (...) {
    }
    // No thread to be had: the thread object is left to the ending thread for good.
    aThreadInternal_Keep(connection.mThread);
    connection.mThread = nullptr;
    delete orphan;
}

aHTTPSendResult aHTTPServerInternal_Send(acpHTTPServer::connection& connection, const uint8_t* data,
                                         uint32_t length, bool more)
{
    const int socket = connection.mSocket;
    // A header kept back goes first, in the same call as the data.
    const uint32_t head = connection.mHeaderSize;
    connection.mHeaderSize = 0;
    uint32_t headSent = 0;
    uint32_t sent = 0;
    // The limit runs from the last progress; the clock is read only when a wait begins (0:
    // not read since).
    uint64_t deadline = 0;
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
    while ((headSent < head || sent < length) && socket >= 0 && !connection.mSendFailed) {
        iovec parts[2];
        size_t count = 0;
        if (headSent < head) {
            parts[count++] = {connection.mHeader + headSent, head - headSent};
        }
        if (sent < length) {
            parts[count++] = {const_cast<uint8_t*>(data + sent), length - sent};
        }
        msghdr message {};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        const ssize_t put = ::sendmsg(socket, &message, flags);
        if (put > 0) {
            const uint32_t gone = static_cast<uint32_t>(put);
            const uint32_t fromHead = gone < head - headSent ? gone : head - headSent;
            headSent += fromHead;
            sent += gone - fromHead;
            deadline = 0;
            continue;
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !sStopping(connection)) {
            if (deadline == 0) {
                deadline = aIOInternal_MonotonicMS() + acpHTTPServerInternal_LimitMS.load();
            }
            if (sWaitFor(socket, POLLOUT, deadline)) {
                continue;
            }
        }
        // Failed, stuck for the limit, or the server stops: the connection is given up.
        connection.mSendFailed = true;
    }
    if (sent == length && headSent == head) {
        return aHTTPSendResult::all;
    }
    connection.mSendFailed = true;
    return sent == 0 && headSent == 0 ? aHTTPSendResult::failed : aHTTPSendResult::partial;
}

acpHTTPServer::connection::connection(acpHTTPServer& server, int socket)
    : mServer(server),
      mThread(nullptr),
      mSocket(socket),
      mBuffer(),
      mRequest(nullptr),
      mRetired(nullptr),
      mCloseAfterReply(false),
      mSendFailed(false),
      mStarted(false),
      mListed(false),
      mHeader(),
      mHeaderSize(0),
      mRunEnded(false),
      mOrphaned(false)
{
    mThread = acpOSFactory::thread("connection", false);
    mThread->start(this);
    if (mThread->isDone() && !mStarted.load()) {
        // The thread could not be made: run() never comes.
        mRunEnded.store(true);
    }
}

acpHTTPServer::connection::~connection()
{
    acpHTTPServerInternal::wake(*this);
    // Waits for run() to return, at most 5 s; a thread that takes longer (a handler still at
    // work) is reported on the error stream and its thread object left to it. Its handler still
    // uses this connection and its request, so they wait for it, however long it takes.
    acpThread* const thread = mThread;
    delete thread;
    if (aThreadInternal_IsKept(thread)) {
        while (!mRunEnded.load()) {
            aOSInternal_MSSleep(1);
        }
    }
    mThread = nullptr;
    if (mSocket >= 0) {
        (void)::close(mSocket);
        mSocket = -1;
    }
    delete mRetired;
    mRetired = nullptr;
    delete mRequest;
    mRequest = nullptr;
}

int acpHTTPServer::connection::run()
{
    mStarted.store(true);
    // A batch thread woken by its client's bytes waits for its turn instead of preempting the
    // thread that sent them, often the client itself on this host: with many kept connections
    // that spares a context switch per request. The thread still gets its fair share. A host
    // that chose another policy (real-time, idle) for its threads keeps it.
    if (::sched_getscheduler(0) == SCHED_OTHER) {
        sched_param fair {};
        (void)::sched_setscheduler(0, SCHED_BATCH, &fair);
    }
    acpHTTPServerInternal_Serving = this;
    int result = 0;
    End end = End::abort;
    try {
        mRequest = new http(*this);
        end = sServe(*this);
    } catch (...) {
        // A handler's or an allocation's exception ends this connection, never the process.
        result = -1;
    }
    delete mRetired;
    mRetired = nullptr;
    delete mRequest;
    mRequest = nullptr;
    if (end == End::graceful) {
        sDrain(*this);
    } else if (end == End::finished) {
        (void)sEndSending(*this);
    }
    acpHTTPServerInternal::finish(*this);
    acpHTTPServerInternal_Serving = nullptr;
    const bool orphan = mOrphaned.load();
    mRunEnded.store(true);
    if (orphan) {
        // The server was deleted from this connection's handler, so nobody else will free it.
        acpHTTPServerInternal::release(*this);
    }
    // Nothing of this object is touched from here on: whoever deletes it may go on.
    return result;
}

int acpHTTPServer::connection::handleRequest(const char* uri, request& req)
{
    // A request pipelined behind the one whose handler deleted the server.
    if (mOrphaned.load(std::memory_order_relaxed)) {
        return 0;
    }
    if (&req == static_cast<request*>(mRequest) && (mRequest->mRecord.flags & aHTTPREQUEST_CLOSE) != 0) {
        mCloseAfterReply = true;
    }
    int result = 0;
    try {
        result = mServer.handleHTTPRequest(uri, req);
    } catch (...) {
        mHeaderSize = 0;
        throw;
    }
    // A header whose body never came still goes out.
    if (mHeaderSize != 0 && aHTTPServerInternal_Send(*this, nullptr, 0, false) != aHTTPSendResult::all) {
        puts("send error");
    }
    if (&req == static_cast<request*>(mRequest)) {
        http* fresh = new http(*this);
        delete mRetired;
        mRetired = mRequest;
        mRequest = fresh;
    }
    return result;
}
