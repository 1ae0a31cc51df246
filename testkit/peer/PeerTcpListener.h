// A peer engine behind a TCP listener on 127.0.0.1 (an ephemeral port), the way a
// device with an Ethernet port is reached. One connection at a time unless told more;
// once one ends (dropped here, by the engine, or closed by the host) the next one is
// accepted. A reader thread feeds the connections' bytes to the engine (not while the
// engine stops reading) and a writer thread sends the engine's output to the connection
// whose bytes came last; the destructor stops both within a bounded time. The engine must
// outlive the listener.
//
// Several connections share the one engine and its two threads: hosts that take turns,
// each waiting for its replies before the next one writes, are answered alike (a
// benchmark's measured side and its floors). Hosts that write at the same time could get
// each other's replies.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "PeerEngine.h"

namespace testkit {

class PeerTcpListener {
public:
    // Throws std::runtime_error when the socket cannot be set up.
    explicit PeerTcpListener(PeerEngine& engine, size_t connections = 1);
    ~PeerTcpListener();
    PeerTcpListener(const PeerTcpListener&) = delete;
    PeerTcpListener& operator=(const PeerTcpListener&) = delete;

    uint16_t port() const { return m_port; }
    // 127.0.0.1 in network byte order, as aStream_CreateSocket and aLink_CreateTCPIP take it.
    uint32_t address() const;

    // Closes the current connections (each host sees the end of the stream at once).
    void dropConnection();
    bool connected() const;
    // Connections accepted so far.
    size_t acceptCount() const;
    // True once acceptCount() has reached n, within timeoutMs.
    bool waitForAccepts(size_t n, int timeoutMs) const;

    // Called on the writer thread just before each write to a host, with the bytes it is
    // about to write: for timing what a host does from the moment bytes reach it.
    using WriteHook = std::function<void(const uint8_t* bytes, size_t n)>;
    void onWrite(WriteHook hook);

private:
    struct Connection;

    void readLoop();
    void writeLoop();
    void accept();
    void endConnection(const std::shared_ptr<Connection>& connection);

    PeerEngine& m_engine;
    const size_t m_most;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    uint16_t m_port = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::shared_ptr<Connection>> m_connections;
    // Where the engine's output goes: the connection whose bytes came last.
    std::shared_ptr<Connection> m_replyTo;
    std::shared_ptr<const WriteHook> m_onWrite; // under m_mutex
    size_t m_accepts = 0;

    std::atomic<bool> m_stopping{false};
    std::thread m_reader;
    std::thread m_writer;
};

} // namespace testkit
