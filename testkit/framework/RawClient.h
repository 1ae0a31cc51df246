// A raw TCP client of a server on 127.0.0.1: exact bytes in chosen pieces with pauses between
// them, reads bounded by a deadline, HTTP replies read by their Content-Length, half-close and
// reset. Every wait is bounded by the time-out given.
#ifndef TESTKIT_FW_RAWCLIENT_H
#define TESTKIT_FW_RAWCLIENT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testkit::fw {

class RawClient {
public:
    RawClient() = default;
    // Closes the connection.
    ~RawClient();
    RawClient(RawClient&& other) noexcept;
    RawClient& operator=(RawClient&& other) noexcept;
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Connects to 127.0.0.1:port, closing any connection held before. False when the connect
    // fails or takes longer than timeoutMS. receiveBuffer: bytes (0 for the system's size); a
    // small one keeps most of a large reply waiting on the server's side.
    bool connect(uint16_t port, int timeoutMS = 2000, int receiveBuffer = 0);
    // Reads from now on at most chunk bytes at a time and pauses pauseMS after each read, as a
    // slow reader does.
    void pace(size_t chunk, int pauseMS);
    bool connected() const { return m_socket >= 0; }

    // Sends bytes in pieces of the sizes given (the last size repeats; all at once when pieces
    // is empty), pausing pauseMS after each piece but the last. False when a send fails.
    bool send(std::string_view bytes, const std::vector<size_t>& pieces = {}, int pauseMS = 0);
    // Reads until count bytes are in hand, the connection ends or timeoutMS pass.
    std::string receive(size_t count, int timeoutMS = 2000);
    // Reads one reply: the head up to its empty line and as many body bytes as its
    // Content-Length says (none without one). Empty when no complete head came in time.
    std::string receiveReply(int timeoutMS = 2000);
    // Everything until the server ends the connection; ended tells whether it did in time.
    std::string receiveAll(int timeoutMS, bool* ended = nullptr);
    // True when the server ended the connection (end of stream or reset) within timeoutMS;
    // bytes still arriving are read and dropped.
    bool waitForEnd(int timeoutMS = 2000);
    // True when the end came as a reset.
    bool wasReset() const { return m_reset; }

    // No more bytes from this side; the server reads the end of the stream.
    void halfClose();
    // Closes in order / with a reset (linger on, time 0).
    void close();
    void reset();

    // count clients connected to port, each idle; fewer when connects fail.
    static std::vector<RawClient> connectMany(uint16_t port, size_t count, int timeoutMS = 2000);

private:
    // Waits for input until the deadline (steady-clock milliseconds); false at the deadline.
    bool readSome(long long deadlineMS);

    int m_socket = -1;
    size_t m_chunk = 4096;
    int m_pauseMS = 0;
    bool m_reset = false;
    bool m_ended = false;
    std::string m_pending;
};

// Splits a reply's head and body: the body is what follows the first empty line.
std::string replyBody(const std::string& reply);

}  // namespace testkit::fw

#endif
