// A scripted HTTP/1.1 server on 127.0.0.1 (ephemeral port) inside the test process. It answers
// one connection at a time, each with the next scripted reply (or the default reply once the
// script has run out), closes the connection after the reply, and records every request line.
// Every wait is bounded and stop() (or the destructor) ends it promptly, even mid-stall.
#ifndef TESTKIT_HTTPFIXTURE_H
#define TESTKIT_HTTPFIXTURE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

struct HttpReply {
    enum class Stall {
        None,
        BeforeHeaders, // read the request, then send nothing
        MidBody,       // send the headers and the first half of the body, then nothing more
        CutMidBody,    // send the headers and the first half of the body, then close the connection
    };

    int status = 200;
    std::string body;
    int delayMs = 0;               // wait before sending anything
    Stall stall = Stall::None;     // a stall lasts until the client gives up or the fixture stops
    size_t fillerBytes = 0;        // non-zero: the body is this many bytes of filler instead of `body`
    size_t chunkBytes = 0;         // non-zero: send the body in pieces of this size ...
    int chunkDelayMs = 0;          // ... with this pause before each piece after the first

    static HttpReply ok(std::string text) { HttpReply r; r.body = std::move(text); return r; }
    static HttpReply withStatus(int code, std::string text)
    {
        HttpReply r;
        r.status = code;
        r.body = std::move(text);
        return r;
    }
};

class HttpFixture {
public:
    // Listens at once; throws std::runtime_error when no socket or thread can be had.
    HttpFixture();
    ~HttpFixture();
    HttpFixture(const HttpFixture&) = delete;
    HttpFixture& operator=(const HttpFixture&) = delete;

    uint16_t port() const { return m_port; }
    // "http://127.0.0.1:PORT" followed by path.
    std::string url(const std::string& path = "/cgi/u") const;

    // Replies are used in the order given, one per request.
    void enqueue(HttpReply reply);
    // Answers requests once the script has run out; by default status 404 with an empty body.
    void setDefault(HttpReply reply);

    // Every request line received so far ("GET /cgi/u?op=hi&rv=2& HTTP/1.1"), in order.
    std::vector<std::string> requestLines() const;
    // The request targets of those lines ("/cgi/u?op=hi&rv=2&").
    std::vector<std::string> targets() const;
    // Requests that have been answered in full (not stalled or cut off).
    size_t completed() const;

    // Stops serving and closes the listening socket: later connections are refused. Idempotent.
    void stop();

private:
    void serve();
    void handle(int connection);
    bool pause(int ms) const;                                // false when stopped during the pause
    void holdUntilClosed(int fd) const;

    mutable std::mutex m_mutex;
    std::deque<HttpReply> m_script;
    HttpReply m_default;
    std::vector<std::string> m_lines;
    size_t m_completed = 0;

    int m_listen = -1;
    int m_wake[2] = {-1, -1}; // written once by stop()
    uint16_t m_port = 0;
    std::thread m_thread;
    std::once_flag m_stopOnce;
};

} // namespace testkit

#endif
