// UDP sockets against a loopback peer: argument and mode checks, unicast both ways with
// datagrams of several sizes, datagrams longer than the buffer, time-outs, and multicast on
// 224.0.0.7 over loopback (this host's own address is 127.0.0.1 here, so the library's
// multicast modes use the loopback interface).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "ErrName.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "ProcessProbes.h"
#include "UdpPeer.h"
#include "aIONet.h"
#include "aUDPSocket.h"

namespace {

using testkit::fw::FailAllocations;
using testkit::fw::LibRef;
using testkit::fw::msSince;
using testkit::fw::openDescriptorCount;
using testkit::fw::UdpPeer;
using Clock = std::chrono::steady_clock;

// Both addresses come from UdpPeer, so the library's sockets and the raw peer in these tests name
// the same loopback host and the same group.
constexpr uint32_t kLoopback = UdpPeer::kLoopback;
constexpr uint32_t kGroup = UdpPeer::kGroup;

// A socket made for a test, destroyed at its end.
class Socket {
public:
    // Starts with no handle; the destructor calls aUDPSocket_Destroy only when m_socket is set, so
    // a test that stops at a failed ASSERT still releases whatever socket it created.
    Socket() = default;
    ~Socket()
    {
        if (m_socket != nullptr) {
            aUDPSocket_Destroy(m_socket, nullptr);
        }
    }
    // Copies are refused because two wrappers holding one handle would destroy it twice.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Returns the code rather than the boolean so tests can compare it with ASSERT_EQ; it starts
    // as aErrUnknown so a call that never writes it is not read as success.
    aErr create(void* ref, uint32_t address, uint16_t port, uint32_t mode)
    {
        aErr code = aErrUnknown;
        aUDPSocket_Create(ref, address, port, mode, &m_socket, &code);
        return code;
    }
    // Lets a Socket be passed straight to the aUDPSocket_ functions, as the argument tests do with
    // receiver.
    operator aUDPSocket() const { return m_socket; }

    // Sends the whole string as one datagram; an empty string sends a datagram of zero bytes.
    aErr send(const std::string& bytes) const
    {
        aErr code = aErrUnknown;
        aUDPSocket_Send(m_socket, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &code);
        return code;
    }

    struct Received {
        aErr code;
        std::string bytes;
        uint32_t sender;
    };
    // Receives into a buffer of size bytes followed by a guard that must stay untouched.
    Received receive(size_t size, size_t timeoutMS = 2000) const
    {
        // Example: size 16 gives a 32-byte buffer of '#', and length tells the library only about
        // the first 16 bytes, so the last 16 are the guard.
        std::string buffer(size + 16, '#');
        size_t length = size;
        uint32_t sender = 0;
        aErr code = aErrUnknown;
        aUDPSocket_Receive(m_socket, reinterpret_cast<unsigned char*>(buffer.data()), &length, &sender, timeoutMS,
                           &code);
        EXPECT_EQ(buffer.substr(size), std::string(16, '#')) << "written past the buffer";
        EXPECT_LE(length, size);
        // The min keeps the returned bytes inside the buffer even if the library reported a larger
        // length, which the EXPECT_LE above has already flagged.
        return {code, buffer.substr(0, std::min(length, size)), sender};
    }

private:
    // Stays nullptr until a create sets it, and the destructor tests it.
    aUDPSocket m_socket = nullptr;
};

// As used here, mode 0 only sends, 2 only receives and 4 does neither; each refuses the other use
// with aErrMode, while null or foreign handles give aErrParam except on Destroy, which answers
// aErrIO.
TEST(aUDPSocket, RefusesBadArgumentsAndUseAgainstTheMode)
{
    LibRef ref;
    aUDPSocket socket = nullptr;
    aErr err = aErrNone;
    EXPECT_TRUE(aUDPSocket_Create(nullptr, kLoopback, 0, 0, &socket, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aUDPSocket_Create(ref, kLoopback, 0, 0, nullptr, &err));
    EXPECT_EQ(err, aErrParam);

    // A record of another kind: its check word is not where a socket's is.
    alignas(8) unsigned char junk[64] = {};
    auto* wrong = reinterpret_cast<aUDPSocket>(junk);
    unsigned char byte = 0;
    size_t length = 1;
    for (aUDPSocket bad : {static_cast<aUDPSocket>(nullptr), wrong}) {
        EXPECT_TRUE(aUDPSocket_Send(bad, &byte, 1, &err));
        EXPECT_EQ(err, aErrParam);
        EXPECT_TRUE(aUDPSocket_Receive(bad, &byte, &length, nullptr, 10, &err));
        EXPECT_EQ(err, aErrParam);
        EXPECT_TRUE(aUDPSocket_Destroy(bad, &err));
        EXPECT_EQ(err, aErrIO);
    }

    Socket receiver;
    ASSERT_EQ(receiver.create(ref, kLoopback, 0, 2), aErrNone);
    // A receiver still needs the length pointer, so passing nullptr is aErrParam even on a valid
    // socket.
    EXPECT_TRUE(aUDPSocket_Receive(receiver, &byte, nullptr, nullptr, 10, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_EQ(receiver.send("x"), aErrMode);

    Socket sender;
    // Port 9 is only the destination of this send-only socket; nothing is sent to it.
    ASSERT_EQ(sender.create(ref, kLoopback, 9, 0), aErrNone);
    EXPECT_EQ(sender.receive(1, 10).code, aErrMode);

    Socket neither;
    ASSERT_EQ(neither.create(ref, kLoopback, 9, 4), aErrNone);
    EXPECT_EQ(neither.send("x"), aErrMode);
    EXPECT_EQ(neither.receive(1, 10).code, aErrMode);
}

TEST(aUDPSocket, CreationFailuresLeaveNothingOpen)
{
    LibRef ref;
    UdpPeer holder;
    const uint16_t taken = holder.bindLoopback();
    // The count is taken after the holder has bound, so the final check sees only descriptors left
    // by the two failed creates.
    const int before = openDescriptorCount();
    aUDPSocket socket = nullptr;
    aErr err = aErrNone;
    // The port is already bound by holder, so binding the receiver there fails with aErrIO.
    EXPECT_TRUE(aUDPSocket_Create(ref, kLoopback, taken, 2, &socket, &err));
    EXPECT_EQ(err, aErrIO);
    {
        FailAllocations fail;
        EXPECT_TRUE(aUDPSocket_Create(ref, kLoopback, 0, 2, &socket, &err));
    }
    EXPECT_EQ(err, aErrMemory);
    EXPECT_EQ(socket, nullptr);
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(aUDPSocket, CarriesDatagramsOfEverySizeBothWays)
{
    LibRef ref;
    UdpPeer peer;
    const uint16_t peerPort = peer.bindLoopback();
    Socket sender;
    ASSERT_EQ(sender.create(ref, kLoopback, peerPort, 0), aErrNone);
    const uint16_t receivePort = UdpPeer::freePort();
    Socket receiver;
    ASSERT_EQ(receiver.create(ref, kLoopback, receivePort, 2), aErrNone);

    // Sizes run from an empty datagram to 65507, the largest UDP payload over IPv4 (65535 less 20
    // header bytes for IP and 8 for UDP); 1472 fills a 1500-byte frame.
    for (size_t size : {size_t {0}, size_t {1}, size_t {16}, size_t {1472}, size_t {9000}, size_t {65507}}) {
        SCOPED_TRACE(size);
        const std::string bytes = UdpPeer::pattern(size, static_cast<unsigned>(size));
        EXPECT_EQ(sender.send(bytes), aErrNone);
        const auto got = peer.receive();
        ASSERT_TRUE(got.has_value());
        // Compared with == rather than EXPECT_EQ so a failure does not print a datagram of up to
        // 64 KiB.
        EXPECT_TRUE(got->bytes == bytes);

        ASSERT_TRUE(peer.sendTo(kLoopback, receivePort, bytes));
        // A 65536-byte buffer holds the largest size in the list whole.
        const Socket::Received received = receiver.receive(65536);
        EXPECT_EQ(received.code, aErrNone);
        EXPECT_TRUE(received.bytes == bytes);
        EXPECT_EQ(received.sender, kLoopback);
    }
}

// The length reports what the buffer holds, never the datagram's own size: a caller that
// trusts it must not read past its buffer.
TEST(aUDPSocket, CutsADatagramLongerThanTheBuffer)
{
    LibRef ref;
    UdpPeer peer;
    const uint16_t port = UdpPeer::freePort();
    Socket receiver;
    ASSERT_EQ(receiver.create(ref, kLoopback, port, 2), aErrNone);
    const std::string bytes = UdpPeer::pattern(100, 3);
    ASSERT_TRUE(peer.sendTo(kLoopback, port, bytes));
    // A 100-byte datagram read into 16 bytes gives back only its first 16 bytes, with aErrNone.
    const Socket::Received received = receiver.receive(16);
    EXPECT_EQ(received.code, aErrNone);
    EXPECT_EQ(received.bytes, bytes.substr(0, 16));

    // The rest of the cut datagram is gone; the next one comes whole.
    ASSERT_TRUE(peer.sendTo(kLoopback, port, "next"));
    EXPECT_EQ(receiver.receive(16).bytes, "next");
}

TEST(aUDPSocket, ReceiveWithoutASenderTimesOut)
{
    LibRef ref;
    Socket receiver;
    ASSERT_EQ(receiver.create(ref, kLoopback, 0, 2), aErrNone);
    for (size_t timeout : {size_t {100}, size_t {2000}}) {
        SCOPED_TRACE(timeout);
        unsigned char buffer[16];
        size_t length = sizeof buffer;
        aErr err = aErrNone;
        const auto start = Clock::now();
        EXPECT_TRUE(aUDPSocket_Receive(receiver, buffer, &length, nullptr, timeout, &err));
        const long took = msSince(start);
        EXPECT_EQ(err, aErrTimeout);
        // On a time-out no bytes are reported, so length comes back 0.
        EXPECT_EQ(length, 0u);
        // The call may return up to 20 ms early or up to 500 ms late for the same timeout.
        EXPECT_GE(took, static_cast<long>(timeout) - 20);
        EXPECT_LT(took, static_cast<long>(timeout) + 500);
    }
}

TEST(aUDPSocket, MulticastSendsAndReceivesOnThisHostsInterface)
{
    LibRef ref;
    unsigned int own = 0;
    // The host's own address is used both for binding the peers and for checking the sender below.
    ASSERT_FALSE(aIO_GetIP4Address(ref, &own, nullptr));
    const uint16_t port = UdpPeer::freePort();

    // Two members on one port: both hear each datagram sent to the group.
    Socket first;
    Socket second;
    ASSERT_EQ(first.create(ref, kGroup, port, 3), aErrNone);
    // Both creates succeed on the same port in mode 3, and each member then gets its own copy of
    // the group datagram.
    ASSERT_EQ(second.create(ref, kGroup, port, 3), aErrNone);
    UdpPeer peer(own);
    ASSERT_TRUE(peer.sendTo(kGroup, port, "to the group"));
    for (const Socket* member : {&first, &second}) {
        const Socket::Received received = member->receive(64);
        EXPECT_EQ(received.code, aErrNone);
        EXPECT_EQ(received.bytes, "to the group");
    }

    // The sending mode leaves through the same interface; a member there hears it.
    UdpPeer member(own);
    const uint16_t memberPort = UdpPeer::freePort();
    // The member joins before the first send, so the datagram reaches a group that already has a
    // listener on memberPort.
    member.joinGroup(memberPort);
    Socket sender;
    ASSERT_EQ(sender.create(ref, kGroup, memberPort, 1), aErrNone);
    EXPECT_EQ(sender.send("discover"), aErrNone);
    const auto got = member.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, "discover");
    // The sender address is this host's own, showing the datagram left through the interface the
    // library chose.
    EXPECT_EQ(got->sender, own);
}

}  // namespace
