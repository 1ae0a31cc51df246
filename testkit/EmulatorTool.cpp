/*
 * Parses the testkit_emulator command line into EmulatorToolOptions and serves one emulated engine
 * over TCP until a stop flag is set. serve() binds a listener, optionally registers the device
 * with a DiscoveryResponder, prints the bound port, then loops in 10 ms polls. In that loop it
 * accepts a single connection, feeds received bytes to hostWrote and drains hostRead into the
 * socket. When the engine's connection epoch changes mid-connection, the socket is closed and new
 * connections are turned away for a while. runEmulatorTool builds either a VoskPeer or an Emulator
 * and hands it to serve().
 */
#include "EmulatorTool.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DiscoveryResponder.h"
#include "Emulator.h"
#include "VoskPeer.h"

namespace testkit {

const char* const kEmulatorToolUsage =
    "usage: testkit_emulator [--serial HEX] [--model N] [--address N] [--build N] [--port N] [--discovery]\n"
    "                        [--vosk] [--heartbeat MS]\n"
    "Serves one emulated device on 127.0.0.1 and prints the port it listens on.\n"
    "--discovery: listen on every interface and answer UDP discovery.\n"
    "--vosk: serve a module of the framework library's link (address and serial number apply).\n"
    "--heartbeat: send a heartbeat every MS milliseconds.\n";

namespace {

// Every poll waits at most this long, which bounds how late a stop request or an epoch change is
// noticed.
constexpr int kPollMs = 10;
// A device that dropped its link on its own (a reboot) is away this long before it
// accepts a connection again, so the host sees the link go down.
constexpr auto kAwayAfterDrop = std::chrono::milliseconds(1000);

// Rejects leading signs because strtoull would accept '-' and negate the result. Base 0 picks hex
// for a 0x prefix and decimal otherwise, so "0x1F" gives 31 and "010" gives 10, not octal 8.
// Returns false on empty text, trailing characters, overflow or a value above max.
bool parseNumber(const std::string& text, int base, uint64_t max, uint64_t& value)
{
    // Twenty characters cover the longest 64-bit decimal number.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text.size() > 20)
        return false;
    if (base == 0)
        base = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? 16 : 10;
    // Cleared first because strtoull sets errno only on failure.
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || end == text.c_str() || *end != '\0' || parsed > max)
        return false;
    value = parsed;
    return true;
}

// Owns one file descriptor and closes it on destruction or reset; copying is deleted so each
// descriptor is closed once.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// False when the connection failed or the tool is stopping.
bool sendAll(int fd, const uint8_t* data, size_t n, const std::atomic<bool>& stop)
{
    size_t sent = 0;
    while (sent < n) {
        if (stop.load())
            return false;
        pollfd p = {fd, POLLOUT, 0};
        // A timeout just loops back to check stop again.
        if (poll(&p, 1, kPollMs) <= 0)
            continue;
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; EINTR and EAGAIN are retried, and
        // any other error ends the send.
        const ssize_t r = send(fd, data + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0)
            sent += static_cast<size_t>(r);
        else if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
    }
    return true;
}

} // namespace

// Walks the arguments in order, and options that take a value consume the next argument, so a
// repeated option overrides the earlier one. On false, options may already hold values taken from
// earlier arguments.
bool parseEmulatorToolArguments(const std::vector<std::string>& args, EmulatorToolOptions& options, std::string& error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--help" || name == "-h") {
            options.help = true;
            continue;
        }
        if (name == "--discovery") {
            options.discovery = true;
            continue;
        }
        if (name == "--vosk") {
            options.vosk = true;
            continue;
        }
        if (name != "--serial" && name != "--model" && name != "--address" && name != "--build" && name != "--port" &&
            name != "--heartbeat") {
            error = "unknown option: " + name;
            return false;
        }
        if (i + 1 >= args.size()) {
            error = name + " needs a value";
            return false;
        }
        std::string text = args[++i];
        uint64_t value = 0;
        bool ok = false;
        if (name == "--serial") {
            // The serial number is always hex, so any prefix is removed and base 16 forced: "1A"
            // and "0x1A" both give 26.
            if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0)
                text.erase(0, 2);
            ok = parseNumber(text, 16, 0xFFFFFFFF, value);
            options.device.serial = static_cast<uint32_t>(value);
        } else if (name == "--model") {
            ok = parseNumber(text, 0, 0xFF, value);
            options.device.model = static_cast<uint8_t>(value);
        } else if (name == "--address") {
            // The address must be even and nonzero: 4 passes, while 3 and 0 fail.
            ok = parseNumber(text, 0, 0xFE, value) && value != 0 && (value & 1) == 0;
            options.device.address = static_cast<uint8_t>(value);
        } else if (name == "--build") {
            ok = parseNumber(text, 0, 0xFFFFFFFF, value);
            options.device.build = static_cast<uint32_t>(value);
        } else if (name == "--heartbeat") {
            // Up to one hour, in milliseconds.
            ok = parseNumber(text, 0, 3600000, value);
            options.heartbeatMs = static_cast<int>(value);
        } else {
            // The only name left here is --port; 0 lets the kernel choose.
            ok = parseNumber(text, 0, 0xFFFF, value);
            options.port = static_cast<uint16_t>(value);
        }
        if (!ok) {
            error = "bad value for " + name + ": " + args[i];
            return false;
        }
    }
    // Checked after all arguments are read, so the order of the two flags does not matter.
    if (options.vosk && options.discovery) {
        error = "--vosk and --discovery cannot be combined";
        return false;
    }
    return true;
}

namespace {

// Serves the engine until stop; device, when given, is announced to discovery.
int serve(PeerEngine& emulator, const EmulatorModule::Options* device, const EmulatorToolOptions& options,
          std::ostream& out, std::ostream& err, const std::atomic<bool>& stop)
{
    Descriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) {
        err << "testkit_emulator: socket: " << strerror(errno) << '\n';
        return 1;
    }
    const int on = 1;
    // Lets the port be bound again right after an earlier run has closed it.
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Discovery replies carry the network interface's address, so the device must be
    // reachable there too.
    local.sin_addr.s_addr = htonl(options.discovery ? INADDR_ANY : INADDR_LOOPBACK);
    local.sin_port = htons(options.port);
    socklen_t length = sizeof local;
    // getsockname reads back the port actually bound, which differs from options.port when that is
    // 0.
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        listen(listener.get(), 4) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        err << "testkit_emulator: cannot listen on 127.0.0.1 port " << options.port << ": " << strerror(errno) << '\n';
        return 1;
    }
    std::unique_ptr<DiscoveryResponder> responder;
    if (options.discovery) {
        responder = std::make_unique<DiscoveryResponder>(firstNetworkAddress());
        if (!responder->error().empty()) {
            err << "testkit_emulator: discovery: " << responder->error() << '\n';
            return 1;
        }
        // Discovery announces the bound port, not the requested one.
        if (device != nullptr)
            responder->addDevice({device->serial, device->address, ntohs(local.sin_port), device->model});
    }
    if (options.heartbeatMs > 0)
        emulator.setHeartbeatPeriod(options.heartbeatMs);
    // std::endl flushes, so a process reading out sees the port as soon as the listener is ready.
    out << ntohs(local.sin_port) << std::endl;

    Descriptor connection;
    // Sampled again on each accept; a change while connected means the engine dropped its link.
    uint64_t epoch = emulator.connectionEpoch();
    std::chrono::steady_clock::time_point awayUntil{};
    uint8_t buf[512];
    // Closing the socket and notifying the engine always happen together, so every end of a
    // connection reaches connectionClosed.
    const auto endConnection = [&] {
        connection.reset();
        emulator.connectionClosed();
    };
    while (!stop.load()) {
        if (connection.get() >= 0 && emulator.connectionEpoch() != epoch) {
            endConnection(); // the device dropped its link (a reboot, say)
            awayUntil = std::chrono::steady_clock::now() + kAwayAfterDrop;
        }
        if (connection.get() < 0) {
            if (std::chrono::steady_clock::now() < awayUntil) {
                // The kernel completes connections on its own: turn them away.
                pollfd p = {listener.get(), POLLIN, 0};
                if (poll(&p, 1, kPollMs) > 0)
                    Descriptor(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                continue;
            }
            pollfd p = {listener.get(), POLLIN, 0};
            if (poll(&p, 1, kPollMs) > 0) {
                connection.reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                // Re-read after accept so an epoch change from before this connection does not end
                // it.
                epoch = emulator.connectionEpoch();
                if (connection.get() >= 0)
                    setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            }
            continue;
        }
        pollfd p = {connection.get(), POLLIN, 0};
        if (poll(&p, 1, kPollMs) > 0) {
            const ssize_t n = recv(connection.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                emulator.hostWrote(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                endConnection();
                continue;
            }
        }
        // Drains everything the engine has queued before polling again.
        while (const size_t n = emulator.hostRead(buf, sizeof buf, 0)) {
            if (!sendAll(connection.get(), buf, n, stop)) {
                endConnection();
                break;
            }
        }
    }
    return 0;
}

} // namespace

int runEmulatorTool(const EmulatorToolOptions& options, std::ostream& out, std::ostream& err,
                    const std::atomic<bool>& stop)
{
    // The peer lives on this stack frame for the whole serve() call. No device is announced, and
    // parsing already rules out --discovery together with --vosk.
    if (options.vosk) {
        VoskPeer peer(options.device.address);
        peer.module().setSerialNumber(options.device.serial);
        return serve(peer, nullptr, options, out, err, stop);
    }
    Emulator emulator(options.device);
    return runEmulatorTool(emulator, options, out, err, stop);
}

int runEmulatorTool(Emulator& emulator, const EmulatorToolOptions& options, std::ostream& out, std::ostream& err,
                    const std::atomic<bool>& stop)
{
    // The emulator's own options supply the serial number, address and model announced to
    // discovery.
    return serve(emulator, &emulator.options(), options, out, err, stop);
}

} // namespace testkit
