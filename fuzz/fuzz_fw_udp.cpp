// Datagrams from a loopback peer into the framework's UDP socket, most of them longer than
// the receiving buffer. Every receive must store at most the buffer's size, report exactly
// what it stored (the datagram's head, never its full length) and name the peer as sender;
// a receive with nothing sent times out with length 0. The buffer is allocated at its exact
// size, so a write or a reported length past it shows.
//
// Input: byte 0: the receive buffer (0 to 255 bytes); then datagrams, each a 2-byte length
// (low byte first, up to 9000) and its bytes, taken from the input again from its start
// when the input is shorter. At most 16 datagrams an input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FwFuzzCheck.h"
#include "UdpPeer.h"
#include "aIO.h"
#include "aUDPSocket.h"

namespace {

using testkit::fw::UdpPeer;

constexpr uint32_t kLoopback = UdpPeer::kLoopback;

constexpr fwfuzz::NamedCheck check{"fuzz_fw_udp"};

// One receiving socket and one peer for the whole run: making them anew for each input
// would cost more than the input itself.
struct Fixture {
    Fixture()
    {
        check(!aIO_GetLibRef(&ref, nullptr), "no library reference");
        port = UdpPeer::freePort();
        check(!aUDPSocket_Create(ref, kLoopback, port, 2, &socket, nullptr), "no receiving socket");
    }
    void* ref = nullptr;
    uint16_t port = 0;
    aUDPSocket socket = nullptr;
    UdpPeer peer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    if (size < 1) {
        return 0;
    }
    const size_t bufferSize = data[0];

    size_t at = 1;
    for (int count = 0; count < 16 && at + 2 <= size; count++) {
        const size_t length = (data[at] | (size_t {data[at + 1]} << 8)) % 9001;
        at += 2;
        std::string datagram(length, '\0');
        for (size_t i = 0; i < length; i++) {
            datagram[i] = static_cast<char>(data[(at + i) % size]);
        }
        at += std::min(length, size - at);
        check(fixture.peer.sendTo(kLoopback, fixture.port, datagram), "the peer could not send");

        std::unique_ptr<unsigned char[]> buffer(bufferSize > 0 ? new unsigned char[bufferSize] : nullptr);
        size_t stored = bufferSize;
        uint32_t sender = 0;
        aErr code = aErrUnknown;
        aUDPSocket_Receive(fixture.socket, buffer.get(), &stored, &sender, 2000, &code);
        check(code == aErrNone, "the datagram did not come");
        check(stored == std::min(length, bufferSize), "the length is not what the buffer holds");
        check(stored == 0 || std::memcmp(buffer.get(), datagram.data(), stored) == 0, "the bytes differ");
        check(sender == kLoopback, "the sender is not the peer");
    }

    // Nothing is left over: a short wait ends in a time-out with nothing stored. Only now and
    // then: the wait is the longest step of an input.
    if (data[0] % 16 == 1) {
        unsigned char byte = 0;
        size_t stored = 1;
        aErr code = aErrUnknown;
        aUDPSocket_Receive(fixture.socket, &byte, &stored, nullptr, 1, &code);
        check(code == aErrTimeout && stored == 0, "a receive with nothing sent did not time out");
    }
    return 0;
}
