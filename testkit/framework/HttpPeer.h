// A raw HTTP server on 127.0.0.1 for the client's tests: every connection it accepts plays
// the next script of steps (record a request, send bytes, pause, drip, flood, go silent,
// close, reset), so one connection can carry several exchanges and a test decides exactly
// what the client sees and when. It records the requests and counts the connections.
//
// A script that runs out leaves the connection open, read and drained, until the client
// closes it or the peer stops. A connection without a script of its own is closed at once.
// Each connection runs on a thread of its own; every wait is bounded and stop() (or the
// destructor) ends everything promptly, even mid-pause.
#ifndef TESTKIT_FW_HTTPPEER_H
#define TESTKIT_FW_HTTPPEER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit::fw {

struct HttpStep {
    enum class Kind { Record, Send, Pause, Drip, Flood, Silent, Close, Reset };

    Kind kind = Kind::Send;
    std::string bytes;
    int ms = 0;
    size_t piece = 1;

    // Reads one request (its head and a Content-Length body) and records it; gives up the
    // connection when none comes within 5 s.
    static HttpStep record() { return {Kind::Record, {}, 0, 1}; }
    static HttpStep send(std::string bytes) { return {Kind::Send, std::move(bytes), 0, 1}; }
    static HttpStep pause(int ms) { return {Kind::Pause, {}, ms, 1}; }
    // The bytes in pieces of piece bytes, ms apart.
    static HttpStep drip(std::string bytes, size_t piece, int ms) { return {Kind::Drip, std::move(bytes), ms, piece}; }
    // The bytes over and over until the client stops reading or goes (or the peer stops).
    static HttpStep flood(std::string bytes) { return {Kind::Flood, std::move(bytes), 0, 1}; }
    // Nothing more: the connection stays open and quiet until the client goes.
    static HttpStep silent() { return {Kind::Silent, {}, 0, 1}; }
    static HttpStep close() { return {Kind::Close, {}, 0, 1}; }
    // Ends the connection with a reset (linger 0).
    static HttpStep reset() { return {Kind::Reset, {}, 0, 1}; }
};

class HttpPeer {
public:
    // Listens at once; throws std::runtime_error when it cannot.
    HttpPeer();
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    uint16_t port() const { return m_port; }
    // "http://127.0.0.1:PORT" followed by path.
    std::string url(const std::string& path = "/") const;

    // The script of the next connection not yet given one, in the order added.
    void script(std::vector<HttpStep> steps);
    // A reply with the status, the extra header lines ("Name: value\r\n" each) and a
    // Content-Length body: the usual Send step.
    static std::string reply(int status, const std::string& body, const std::string& headers = "");

    // The requests recorded so far, head and body, in the order they came.
    std::vector<std::string> requests() const;
    // Connections accepted so far.
    unsigned connections() const { return m_connections; }
    // Connections whose client has gone (or that the script ended).
    unsigned finished() const { return m_finished; }
    // Waits at most timeoutMS until finished() reaches count.
    bool waitFinished(unsigned count, int timeoutMS = 3000) const;

    // Stops accepting and ends every connection. Idempotent.
    void stop();

private:
    void acceptLoop();
    void serve(int fd, std::vector<HttpStep> steps);
    bool recordRequest(int fd, std::string& pending);
    void drain(int fd) const;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::deque<std::vector<HttpStep>> m_scripts;
    std::vector<std::string> m_requests;
    std::vector<std::thread> m_threads;

    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping {false};
    std::atomic<unsigned> m_connections {0};
    std::atomic<unsigned> m_finished {0};
    std::thread m_acceptor;
};

}  // namespace testkit::fw

#endif
