// The other end of the library's UDP sockets: a receiver bound to 127.0.0.1, or one that
// joined the multicast group 224.0.0.7 (on loopback unless told otherwise), and a sender of
// datagrams of chosen sizes to either. Every wait is bounded by the time-out given.
#ifndef TESTKIT_FW_UDPPEER_H
#define TESTKIT_FW_UDPPEER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testkit::fw {

class UdpPeer {
public:
    // The multicast group of the tests, in host order.
    static constexpr uint32_t kGroup = 0xE0000007u;  // 224.0.0.7
    static constexpr uint32_t kLoopback = 0x7F000001u;

    // A socket whose multicast datagrams leave through the interface of the address given
    // (host order) and come back to this host as well. Throws std::runtime_error on failure.
    explicit UdpPeer(uint32_t multicastInterface = kLoopback);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    // A UDP port nobody holds now (bound once at port 0 and let go).
    static uint16_t freePort();
    // size bytes of a pattern that differs from one position to the next and by seed.
    static std::string pattern(size_t size, unsigned seed = 0);

    // Binds the peer's socket to 127.0.0.1 at a free port and returns it.
    uint16_t bindLoopback();
    // Binds the peer's socket to any address at port (sharing it with other members) and
    // joins kGroup on the interface given to the constructor.
    void joinGroup(uint16_t port);
    // The port the peer's socket is bound to (0 before a bind).
    uint16_t port() const;

    // Sends one datagram to address (host order) and port; false when the send fails.
    bool sendTo(uint32_t address, uint16_t port, std::string_view bytes);

    struct Datagram {
        std::string bytes;
        uint32_t sender;  // host order
        uint16_t senderPort;
    };
    // The next datagram (up to 65536 bytes), or nothing when none came within timeoutMS.
    std::optional<Datagram> receive(int timeoutMS = 2000);

private:
    int m_socket = -1;
    uint32_t m_interface;
};

}  // namespace testkit::fw

#endif
