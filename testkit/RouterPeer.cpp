/*
 * Runs a ZeroMQ ROUTER socket on a thread of its own, the only one that touches the socket. Other
 * threads change shared state under mMutex: they queue messages, set the handler or flood target,
 * and read what was received. Each turn of run() sends the outbox, floods if asked, then waits up
 * to kPollMs for one message and records and answers its frames. The thread starts only after a
 * successful bind.
 */
#include "RouterPeer.h"

#include <czmq.h>

#include <chrono>

namespace testkit {

namespace {

constexpr int kPollMs = 2;

RouterPeer::Bytes sBytes(zframe_t* frame)
{
    const uint8_t* data = zframe_data(frame);
    return RouterPeer::Bytes(data, data + zframe_size(frame));
}

void sSend(zsock_t* router, const RouterPeer::Bytes& client, const std::vector<RouterPeer::Bytes>& frames)
{
    zmsg_t* message = zmsg_new();
    zmsg_addmem(message, client.data(), client.size());
    for (const auto& frame : frames) {
        zmsg_addmem(message, frame.data(), frame.size());
    }
    zmsg_send(&message, router);
    zmsg_destroy(&message);
}

} // namespace

RouterPeer::RouterPeer()
{
    // Keeps CZMQ from installing its own signal handler, leaving SIGINT to the test runner.
    zsys_handler_set(nullptr);
    mRouter = zsock_new(ZMQ_ROUTER);
    if (mRouter == nullptr) {
        return;
    }
    // The * lets the system pick the port; the call returns it, or -1 on failure.
    const int port = zsock_bind(mRouter, "tcp://127.0.0.1:*");
    if (port <= 0) {
        zsock_destroy(&mRouter);
        return;
    }
    mPort = static_cast<uint16_t>(port);
    mThread = std::thread([this] { run(); });
}

RouterPeer::~RouterPeer()
{
    // The socket is destroyed only after the thread has stopped using it.
    mStop = true;
    if (mThread.joinable()) {
        mThread.join();
    }
    zsock_destroy(&mRouter);
}

void RouterPeer::onFrame(Handler handler)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mHandler = std::move(handler);
}

void RouterPeer::send(const Bytes& client, const std::vector<Bytes>& frames)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mOutbox.emplace_back(client, frames);
}

void RouterPeer::startFlood(const Bytes& client, const Bytes& frame)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFloodClient = client;
    mFloodFrame = frame;
    mFlooding = true;
}

void RouterPeer::stopFlood()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFlooding = false;
}

// On the peer's thread: sends until the client's queue refuses one more (with the
// mandatory-routing option a full queue refuses instead of dropping), a bounded number.
void RouterPeer::flood(const Bytes& client, const Bytes& frame)
{
    void* router = zsock_resolve(mRouter);
    // Mandatory routing is on only for the flood, so ordinary sends keep ROUTER's usual dropping
    // of unroutable messages.
    zsock_set_router_mandatory(mRouter, 1);
    for (int i = 0; i < 1000; ++i) {
        // DONTWAIT on the id part makes a full queue fail at once instead of blocking the peer's
        // thread; the 1000 cap bounds one turn, and run() floods again on the next while mFlooding
        // holds.
        if (zmq_send(router, client.data(), client.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) == -1) {
            break;
        }
        zmq_send(router, frame.data(), frame.size(), 0);
    }
    zsock_set_router_mandatory(mRouter, 0);
}

std::vector<RouterPeer::Received> RouterPeer::received() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceived;
}

bool RouterPeer::waitForFrames(size_t count, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // The count is checked before the deadline, so a timeoutMs of 0 still checks once.
            if (mReceived.size() >= count) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void RouterPeer::run()
{
    zpoller_t* poller = zpoller_new(mRouter, nullptr);
    zpoller_set_nonstop(poller, true);
    while (!mStop) {
        std::vector<std::pair<Bytes, std::vector<Bytes>>> outbox;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Swapping empties the outbox under the lock and sends outside it, so send() never
            // waits on the network.
            outbox.swap(mOutbox);
        }
        for (const auto& message : outbox) {
            sSend(mRouter, message.first, message.second);
        }
        Bytes floodClient;
        Bytes floodFrame;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mFlooding) {
                floodClient = mFloodClient;
                floodFrame = mFloodFrame;
            }
        }
        if (!floodClient.empty()) {
            flood(floodClient, floodFrame);
        }
        // kPollMs bounds how long a queued message or mStop waits for the loop's next turn.
        if (zpoller_wait(poller, kPollMs) != mRouter) {
            continue;
        }
        zmsg_t* message = zmsg_recv(mRouter);
        if (message == nullptr) {
            continue;
        }
        zframe_t* id = zmsg_pop(message);
        if (id != nullptr) {
            const Bytes client = sBytes(id);
            for (zframe_t* frame = zmsg_first(message); frame != nullptr; frame = zmsg_next(message)) {
                const Bytes bytes = sBytes(frame);
                Handler handler;
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    // The frame is recorded before the handler runs, and the handler is copied out
                    // so it runs without mMutex: a handler that calls send() or onFrame() would
                    // otherwise deadlock on the same mutex.
                    mReceived.push_back({client, bytes});
                    handler = mHandler;
                }
                if (handler) {
                    for (const auto& answer : handler(bytes)) {
                        sSend(mRouter, client, {answer});
                    }
                }
            }
        }
        zframe_destroy(&id);
        zmsg_destroy(&message);
    }
    zpoller_destroy(&poller);
}

} // namespace testkit
