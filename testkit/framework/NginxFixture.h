// nginx on 127.0.0.1 at a free port, serving files from a temporary root: the reference
// server the HTTP client is checked against and the floor of the server benchmark. The
// config is generated (access log off, unlimited keep-alive requests, the worker count the
// caller asks for); nginx runs in the foreground as a child of the test and is stopped by
// its pid. Every wait is bounded.
//
// When nginx is not installed or does not come up, available() is false and whyNot() says
// why, so a test or benchmark can skip with that text.
#ifndef TESTKIT_FW_NGINXFIXTURE_H
#define TESTKIT_FW_NGINXFIXTURE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testkit {
class TempDir;
}

namespace testkit::fw {

class NginxFixture {
public:
    // Files to serve may be added before or after start(): the root is read on each request.
    // workers: nginx's worker_processes (0: one per core).
    explicit NginxFixture(unsigned workers = 1);
    // Stops nginx (SIGTERM, then SIGKILL after 3 s) and removes the root.
    ~NginxFixture();
    NginxFixture(const NginxFixture&) = delete;
    NginxFixture& operator=(const NginxFixture&) = delete;

    // Writes the config and starts nginx; waits at most 5 s for it to accept connections.
    // Tries a few ports when the one picked was taken meanwhile. False (and whyNot()) when
    // nginx is missing or would not start.
    bool start();
    bool available() const { return m_pid > 0; }
    const std::string& whyNot() const { return m_whyNot; }

    uint16_t port() const { return m_port; }
    // "http://127.0.0.1:PORT" followed by path.
    std::string url(const std::string& path) const;
    // The directory served at "/" (world-readable).
    const std::string& root() const { return m_root; }

    // Writes root()/name with the given bytes and returns the path.
    std::string addFile(const std::string& name, const std::string& content) const;
    // Before start(): nginx answers GET path with status 200 and this body from its
    // configuration, without touching a file. The body is plain text: no '$' (nginx would
    // read a variable there), no quote, backslash or line break. Throws
    // std::invalid_argument otherwise.
    void addMemoryBody(const std::string& path, const std::string& body);
    // Writes root()/name with size bytes of the pattern below (written in blocks, so large
    // files need no buffer of their size) and returns the path.
    std::string addPatternFile(const std::string& name, size_t size) const;
    // The byte at offset of a pattern file: not periodic over short spans, so a lost,
    // doubled or reordered block shows.
    static unsigned char patternByte(size_t offset);

    // Statuses nginx answers at "/status/NNN" with a short text body: 400 401 403 404 500 503.
    static const std::vector<int>& statuses();

    // The nginx program, or "" when it is not installed.
    static std::string program();

private:
    bool startOnce(std::string& reason);
    void stop();

    unsigned m_workers;
    std::unique_ptr<TempDir> m_dir;
    std::string m_root;
    std::string m_whyNot;
    std::vector<std::pair<std::string, std::string>> m_memoryBodies;
    uint16_t m_port = 0;
    pid_t m_pid = -1;
};

}  // namespace testkit::fw

#endif
