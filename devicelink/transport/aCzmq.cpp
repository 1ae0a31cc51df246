#include "aCzmq.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

void aCzmq_KeepSignals()
{
    static const bool once = (zsys_handler_set(nullptr), true);
    (void)once;
}

aErr aCzmq_MakePair(zsock_t** bound, zsock_t** connected, int* port)
{
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    if (*bound == nullptr || *connected == nullptr) {
        return aErrMemory;
    }
    *port = zsock_bind(*bound, "tcp://127.0.0.1:*");
    if (*port <= 0 || zsock_connect(*connected, "tcp://127.0.0.1:%d", *port) != 0) {
        return aErrConnection;
    }
    return aErrNone;
}

int aCzmq_TakeSignal(zsock_t* pipe)
{
    zmsg_t* message = zmsg_recv(pipe);
    const int signal = message != nullptr ? zmsg_signal(message) : -1;
    zmsg_destroy(&message);
    return signal;
}

aErr aCzmqShared::open(zsock_t* taken)
{
    socket = taken;
    zsock_set_rcvtimeo(socket, 0);
    mFd = zsock_fd(socket);
    mWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return mWake >= 0 ? aErrNone : aErrResource;
}

void aCzmqShared::close()
{
    zsock_destroy(&socket);
    mFd = -1;
    if (mWake >= 0) {
        ::close(mWake);
        mWake = -1;
    }
}

void aCzmqShared::wakeReceiverIfInput()
{
    if (receiverSleeping.load() && (zsock_events(socket) & ZMQ_POLLIN) != 0) {
        wakeReceiver();
    }
}

void aCzmqShared::wakeReceiver()
{
    if (!receiverSleeping.load()) {
        return;
    }
    const uint64_t one = 1;
    // A full counter already wakes the receiver; nothing else can fail here.
    (void)!::write(mWake, &one, sizeof one);
}

void aCzmqShared::pollItems(zmq_pollitem_t items[2]) const
{
    items[0] = zmq_pollitem_t{nullptr, mFd, ZMQ_POLLIN, 0};
    items[1] = zmq_pollitem_t{nullptr, mWake, ZMQ_POLLIN, 0};
}

void aCzmqShared::takeWake()
{
    uint64_t count = 0;
    (void)!::read(mWake, &count, sizeof count);
}

zframe_t* aCzmqShared::receiveFrame(std::chrono::steady_clock::time_point deadline, int* error)
{
    *error = 0;
    zmq_pollitem_t items[2];
    pollItems(items);
    for (;;) {
        // The coming sleep is told to senders before the look, so that a send after the
        // look wakes it. Told after the look, a send in between could take the socket's
        // signal of a frame that came meanwhile, and the sleep would last to the deadline
        // with the frame there.
        receiverSleeping = true;
        zframe_t* frame = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            frame = zframe_recv(socket); // returns at once: see open
            if (frame == nullptr && zmq_errno() != EAGAIN && zmq_errno() != EINTR) {
                *error = zmq_errno();
            }
        }
        if (frame != nullptr || *error != 0) {
            receiverSleeping = false;
            return frame;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            receiverSleeping = false;
            return nullptr;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        const int ready = zmq_poll(items, 2, static_cast<long>(left.count()));
        receiverSleeping = false;
        if (ready < 0 && zmq_errno() != EINTR) {
            *error = zmq_errno();
            return nullptr;
        }
        if (ready > 0 && (items[1].revents & ZMQ_POLLIN) != 0) {
            takeWake();
        }
    }
}
