// The server side of a sharing-server client stream, for tests: a ZeroMQ ROUTER bound to
// tcp://127.0.0.1 at a port the system picks. Every message a client sends arrives as
// [client id][frame...]; the peer records each frame with its client's id, can answer a
// frame through a handler, and sends what a test queues. The socket is used only by the
// peer's own thread.
#ifndef TESTKIT_ROUTERPEER_H
#define TESTKIT_ROUTERPEER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct _zsock_t;

namespace testkit {

class RouterPeer {
public:
    using Bytes = std::vector<uint8_t>;

    struct Received {
        Bytes client; // the ROUTER's id of the client
        Bytes frame;
    };

    // Frames to send back to the client, one message each; none for no answer.
    using Handler = std::function<std::vector<Bytes>(const Bytes& frame)>;

    RouterPeer();
    ~RouterPeer();
    RouterPeer(const RouterPeer&) = delete;
    RouterPeer& operator=(const RouterPeer&) = delete;

    // 0 when the socket could not be bound.
    uint16_t port() const { return mPort; }

    void onFrame(Handler handler);
    // Sends one message [client][frames...] (several frames make one multi-part message).
    void send(const Bytes& client, const std::vector<Bytes>& frames);

    // Keeps sending frame to the client for as long as its queues take more, until
    // stopFlood (or the peer's end); the client's queues then stay full.
    void startFlood(const Bytes& client, const Bytes& frame);
    void stopFlood();

    std::vector<Received> received() const;
    // True once at least count frames have arrived.
    bool waitForFrames(size_t count, int timeoutMs) const;

private:
    void run();
    void flood(const Bytes& client, const Bytes& frame);

    _zsock_t* mRouter = nullptr;
    uint16_t mPort = 0;
    mutable std::mutex mMutex;
    Handler mHandler;
    std::vector<Received> mReceived;
    std::vector<std::pair<Bytes, std::vector<Bytes>>> mOutbox;
    bool mFlooding = false; // under mMutex, with the two below
    Bytes mFloodClient;
    Bytes mFloodFrame;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

} // namespace testkit

#endif
