// A ZeroMQ socket shared by a receiver that sleeps and senders (aCzmqShared), against a
// DEALER peer over loopback TCP.

#include <gtest/gtest.h>

#include <czmq.h>

#include <chrono>
#include <string>
#include <thread>

#include "aCzmq.h"

// ThreadSanitizer cannot see the synchronisation inside libzmq and CZMQ (lock-free queues
// between their own threads, in libraries built without it), so it reports their internal
// hand-overs as races. Those are not ours; races in our code still show.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libzmq.so\nrace:libczmq.so\n";
}

namespace {

constexpr int kWaitMs = 2000;

class CzmqSharedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        aCzmq_KeepSignals();
        peer = zsock_new(ZMQ_DEALER);
        ASSERT_NE(peer, nullptr);
        const int port = zsock_bind(peer, "tcp://127.0.0.1:*");
        ASSERT_GT(port, 0);
        zsock_set_rcvtimeo(peer, kWaitMs);
        ASSERT_EQ(shared.open(zsock_new(ZMQ_DEALER)), aErrNone);
        ASSERT_EQ(zsock_connect(shared.socket, "tcp://127.0.0.1:%d", port), 0);
        // One message each way: the connection is up and both sides are quiet.
        ASSERT_EQ(send("hello"), 0);
        char* got = zstr_recv(peer);
        ASSERT_NE(got, nullptr);
        zstr_free(&got);
        ASSERT_EQ(zstr_send(peer, "back"), 0);
        shared.pollItems(items);
        ASSERT_EQ(receive(kWaitMs), "back");
        // ZeroMQ signals input only to a receiver that has found nothing: look once more.
        ASSERT_EQ(receive(0), "");
    }
    void TearDown() override { zsock_destroy(&peer); }

    // A sender's use of the socket, as the stream's writer and the server's sync worker
    // make it.
    int send(const char* text)
    {
        std::lock_guard<std::mutex> lock(shared.lock);
        const int rc = zstr_send(shared.socket, text);
        shared.wakeReceiverIfInput();
        return rc;
    }

    // The receiver's wait, for up to waitMs. Empty when nothing came.
    std::string receive(int waitMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        int error = 0;
        zframe_t* frame = shared.receiveFrame(deadline, &error);
        EXPECT_EQ(error, 0) << zmq_strerror(error);
        if (frame == nullptr) {
            return std::string();
        }
        std::string got(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
        zframe_destroy(&frame);
        return got;
    }

    // A frame comes in, and a sender's use of the socket a moment later takes ZeroMQ's
    // signal of it.
    void frameInAndSignalTaken()
    {
        ASSERT_EQ(zstr_send(peer, "in"), 0);
        ASSERT_TRUE(signalled(kWaitMs));
        // ZeroMQ looks at its signals on a send at most about once a millisecond.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(send("out"), 0);
        ASSERT_FALSE(signalled(0)) << "the send left ZeroMQ's signal: nothing to show here";
    }

    // True once the socket's descriptor says input may be there.
    bool signalled(int waitMs) { return zmq_poll(items, 1, waitMs) == 1; }

    zsock_t* peer = nullptr;
    aCzmqShared shared;
    zmq_pollitem_t items[2] = {};
};

TEST_F(CzmqSharedTest, ASendThatTakesTheSleepingReceiversSignalWakesIt)
{
    // The receiver has looked, found nothing and is on its way to sleep.
    shared.receiverSleeping = true;
    frameInAndSignalTaken();
    // Without the wake-up the receiver would sleep its whole wait with the frame there.
    EXPECT_EQ(zmq_poll(items, 2, 0), 1);
    EXPECT_EQ(receive(0), "in");
    char* out = zstr_recv(peer);
    EXPECT_STREQ(out, "out");
    zstr_free(&out);
}

TEST_F(CzmqSharedTest, AReceiverAsleepInItsWaitTellsSendersSoUntilAFrameWakesIt)
{
    // Senders wake the receiver only while it says it sleeps (the test above): its own
    // wait must say so while it sleeps, and no longer once it has the frame.
    std::string got;
    std::thread receiver([&] { got = receive(kWaitMs); });
    const auto start = std::chrono::steady_clock::now();
    while (!shared.receiverSleeping.load() &&
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kWaitMs / 4)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool told = shared.receiverSleeping.load();
    EXPECT_EQ(zstr_send(peer, "in"), 0);
    receiver.join();
    EXPECT_TRUE(told) << "the receiver slept without telling senders";
    EXPECT_EQ(got, "in");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kWaitMs / 2));
    EXPECT_FALSE(shared.receiverSleeping.load());
}

} // namespace
