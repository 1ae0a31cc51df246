// The other end of the library's TCP streams, on 127.0.0.1: a listener a client stream
// connects to, or a client of a listening stream. It sends scripted bytes in chosen pieces,
// reads now, slowly on a thread of its own, or not at all (with a small receive buffer the
// stream's sends then go partial), closes, resets (linger 0) and counts the connections it
// has taken or made. Every wait is bounded by the time-out given.
#ifndef TESTKIT_FW_TCPPEER_H
#define TESTKIT_FW_TCPPEER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testkit::fw {

class TcpPeer {
public:
    TcpPeer() = default;
    // Closes everything; stops the slow reader.
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    // Listens on 127.0.0.1 at a port the system picks and returns it. receiveBuffer (bytes,
    // 0 for the system's size) is what accepted connections start with. backlog is passed to
    // listen(): with 0, one pending client fills the queue and later connects go unanswered.
    // Throws std::runtime_error on failure.
    uint16_t listen(int receiveBuffer = 0, int backlog = 4);
    // Stops listening (a client stream's reconnect is then refused). The connection stays.
    void closeListener();
    // Takes the next client, closing the connection held before. False when none came in
    // timeoutMS.
    bool accept(int timeoutMS = 2000);

    // Connects to 127.0.0.1:port as a client, closing the connection held before. False
    // when the connect fails or takes longer than timeoutMS.
    bool connect(uint16_t port, int receiveBuffer = 0, int timeoutMS = 2000);

    // Connections accepted or made so far.
    unsigned connections() const { return m_connections; }
    // The connection's descriptor, -1 without one.
    int connection() const { return m_connection; }

    // Sends bytes in pieces of the sizes given (repeating the last size; all at once when
    // pieces is empty), pausing pauseMS after each piece but the last. False when a send fails.
    bool send(std::string_view bytes, const std::vector<size_t>& pieces = {}, int pauseMS = 0);
    // Reads until count bytes are in hand, the connection ends or timeoutMS pass.
    std::string receive(size_t count, int timeoutMS = 2000);
    // True when the other side ended the connection (end of stream or reset) within timeoutMS.
    // Bytes still arriving before the end are read and dropped.
    bool waitForEnd(int timeoutMS = 2000);

    // Ends the connection in order (the other side reads the end of the stream).
    void close();
    // Ends the connection with a reset: linger on with time 0, then close.
    void reset();

    // Reads chunk bytes every pauseMS on a thread until stopReading() or the connection ends.
    void startReading(size_t chunk, int pauseMS);
    // Stops the reader (it gives up within one pause) and returns what it read.
    std::string stopReading();

private:
    void closeConnection();
    void adopt(int descriptor);

    int m_listener = -1;
    int m_connection = -1;
    unsigned m_connections = 0;

    std::thread m_reader;
    std::atomic<bool> m_stop {false};
    std::mutex m_readLock;
    std::string m_read;
};

}  // namespace testkit::fw

#endif
