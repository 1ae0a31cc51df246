/*
 * Runs a real nginx on a loopback port for HTTP tests, serving files written under a temporary
 * root, fixed status locations and small in-memory bodies. The constructor prepares the directory
 * tree. start() writes a fresh config, spawns nginx in the foreground and waits until its port
 * accepts connections, retrying with a new port when an attempt fails. In-memory bodies are read
 * only when that config is written. stop(), which the destructor also calls, ends the process with
 * TERM, then KILL if it does not exit. m_whyNot keeps the reason the last start failed.
 */
#include "NginxFixture.h"

#include "TempDir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testkit::fw {

namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path)
{
    // A file that cannot be read gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A free port at this moment: nginx binds it a moment later, so start() retries when another
// process took it in between.
uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    uint16_t port = 0;
    // The zeroed port lets the kernel choose one; getsockname reads back which it chose.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        port = ntohs(local.sin_port);
    }
    ::close(fd);
    // 0 means no port was found, and startOnce then fails the attempt.
    return port;
}

bool acceptsConnections(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // A blocking connect that succeeds shows nginx is listening; the probe connection is closed at
    // once.
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return ok;
}

// Waits for the child for at most timeoutMS; true when it was reaped.
bool reap(pid_t pid, int timeoutMS, int* status)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMS);
    for (;;) {
        const pid_t done = ::waitpid(pid, status, WNOHANG);
        // A waitpid error other than EINTR, such as a child that was already reaped, also ends the
        // wait as done.
        if (done == pid || (done < 0 && errno != EINTR)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        // The child is polled every 10 ms until the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

NginxFixture::NginxFixture(unsigned workers) : m_workers(workers), m_dir(std::make_unique<TempDir>())
{
    // nginx's workers drop to another user unless told otherwise: the whole tree must be
    // readable (and the directories searchable) by them.
    ::chmod(m_dir->path().c_str(), 0755);
    // The served root and nginx's temp directories both live inside the test's temporary
    // directory.
    m_root = m_dir->file("www");
    ::mkdir(m_root.c_str(), 0755);
    ::mkdir(m_dir->file("temp").c_str(), 0755);
}

NginxFixture::~NginxFixture()
{
    stop();
}

std::string NginxFixture::program()
{
    // Returns the first executable path in this fixed list; an empty result makes start() report
    // nginx as missing.
    for (const char* path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx", "/usr/local/bin/nginx"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return "";
}

const std::vector<int>& NginxFixture::statuses()
{
    // Each code becomes a location /status/N that answers with that code and the body "status N"
    // followed by a line break.
    static const std::vector<int> codes {400, 401, 403, 404, 500, 503};
    return codes;
}

std::string NginxFixture::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void NginxFixture::addMemoryBody(const std::string& path, const std::string& body)
{
    // The path goes into the config unquoted, so characters that would end or split the directive
    // are refused.
    if (path.empty() || path[0] != '/' || path.find_first_of("$\"\\\r\n;{} ") != std::string::npos) {
        throw std::invalid_argument("nginx memory body: the path must be plain: " + path);
    }
    // The body goes inside a double-quoted return string, so quotes, backslashes, $ (which nginx
    // reads as a variable) and line breaks are refused.
    if (body.find_first_of("$\"\\\r\n") != std::string::npos) {
        throw std::invalid_argument("nginx memory body: the body must be plain text");
    }
    // Bodies are kept here and written into the config only by startOnce.
    m_memoryBodies.emplace_back(path, body);
}

std::string NginxFixture::addFile(const std::string& name, const std::string& content) const
{
    const std::string path = m_root + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    ::chmod(path.c_str(), 0644);
    return path;
}

unsigned char NginxFixture::patternByte(size_t offset)
{
    // A mix of the offset's bytes: neighbouring blocks of any power-of-two size differ.
    const uint64_t x = static_cast<uint64_t>(offset) * 0x9E3779B97F4A7C15ULL;
    // The top byte of the product, the offset shifted right by 12 and the offset itself are XORed
    // and cut to one byte; offset 0 gives 0.
    return static_cast<unsigned char>((x >> 56) ^ (offset >> 12) ^ offset);
}

std::string NginxFixture::addPatternFile(const std::string& name, size_t size) const
{
    const std::string path = m_root + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block;
    for (size_t at = 0; at < size;) {
        // Blocks of at most 1 MiB bound the memory used: 2.5 MiB is written as 1, 1 and 0.5 MiB.
        // Byte i of the file is always patternByte(i), whatever the block size.
        const size_t n = std::min<size_t>(size - at, 1 << 20);
        block.resize(n);
        for (size_t i = 0; i < n; ++i) {
            block[i] = static_cast<char>(patternByte(at + i));
        }
        out.write(block.data(), static_cast<std::streamsize>(n));
        at += n;
    }
    out.close();
    ::chmod(path.c_str(), 0644);
    return path;
}

bool NginxFixture::start()
{
    if (available()) {
        return true;
    }
    if (program().empty()) {
        m_whyNot = "nginx is not installed (scripts/setup.sh installs it)";
        return false;
    }
    std::string reason;
    // Up to four attempts, each on a new port, because another process may take the chosen port
    // before nginx binds it.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (startOnce(reason)) {
            m_whyNot.clear();
            return true;
        }
    }
    // The reason given is the last attempt's.
    m_whyNot = "nginx did not start: " + reason;
    return false;
}

bool NginxFixture::startOnce(std::string& reason)
{
    m_port = freePort();
    if (m_port == 0) {
        reason = "no free loopback port";
        return false;
    }
    const std::string dir = m_dir->path();
    std::ostringstream conf;
    // When the tests run as root, the workers are told to stay root.
    if (::geteuid() == 0) {
        conf << "user root;\n";
    }
    // daemon off keeps the master as the spawned child, so its pid can be waited on and signalled.
    // The pid file, logs and temp paths all stay inside the temporary directory.
    conf << "daemon off;\n"
         << "worker_processes " << (m_workers == 0 ? std::string("auto") : std::to_string(m_workers)) << ";\n"
         << "pid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/error.log warn;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n"
         << "  access_log off;\n"
         << "  sendfile on;\n"
         << "  tcp_nopush on;\n"
         << "  tcp_nodelay on;\n"
         // nginx has no "unlimited": a count no test or benchmark reaches.
         << "  keepalive_requests 2000000000;\n"
         << "  keepalive_timeout 75s;\n"
         << "  default_type application/octet-stream;\n"
         << "  types { text/plain txt; text/html html; application/octet-stream bin; }\n"
         << "  client_body_temp_path " << dir << "/temp/body;\n"
         << "  proxy_temp_path " << dir << "/temp/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/temp/fastcgi;\n"
         << "  uwsgi_temp_path " << dir << "/temp/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/temp/scgi;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << m_port << ";\n"
         << "    root " << m_root << ";\n";
    for (int code : statuses()) {
        conf << "    location = /status/" << code << " { return " << code << " \"status " << code << "\\n\"; }\n";
    }
    for (const auto& [path, body] : m_memoryBodies) {
        conf << "    location = " << path << " { default_type text/html; return 200 \"" << body << "\"; }\n";
    }
    conf << "  }\n}\n";
    const std::string confPath = m_dir->write("nginx.conf", conf.str());
    const std::string errorLog = dir + "/error.log";
    ::unlink(errorLog.c_str());

    const std::string nginx = program();
    // -p sets the prefix to the temporary directory, -e names the error log used before the config
    // is read, and -c names the config.
    std::vector<std::string> args {nginx, "-p", dir + "/", "-e", errorLog, "-c", confPath};
    std::vector<char*> argv;
    for (std::string& a : args) {
        // argv points into args, which must outlive the posix_spawn call below.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin is /dev/null, stdout goes to output.log, and stderr is duplicated from stdout.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string output = dir + "/output.log";
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, nginx.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // posix_spawn returns its error number rather than setting errno.
        reason = std::string("spawning ") + nginx + ": " + std::strerror(spawned);
        return false;
    }

    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        int status = 0;
        // An exit before the port accepts fails this attempt; a port taken in the meantime is one
        // cause the retries in start() cover. The child's output and error log become the reason.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            reason = readFile(output) + readFile(errorLog);
            if (reason.empty()) {
                reason = "it exited at once";
            }
            return false;
        }
        // The port is polled every 20 ms for up to 5 s.
        if (acceptsConnections(m_port)) {
            m_pid = pid;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    // A child that never accepted a connection is killed and reaped, so no process is left behind.
    reap(pid, 2000, &status);
    reason = "no connection accepted within 5 s; " + readFile(errorLog);
    return false;
}

void NginxFixture::stop()
{
    // Nothing was started, or it was already stopped.
    if (m_pid <= 0) {
        return;
    }
    int status = 0;
    // TERM is nginx's fast shutdown: the master stops its workers and exits.
    ::kill(m_pid, SIGTERM);
    // The process gets 3 s to exit on TERM, then KILL and 2 s more.
    if (!reap(m_pid, 3000, &status)) {
        ::kill(m_pid, SIGKILL);
        reap(m_pid, 2000, &status);
    }
    // The reset makes any later stop(), including the destructor's, do nothing.
    m_pid = -1;
}

}  // namespace testkit::fw
