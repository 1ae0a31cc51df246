// Bytes from a loopback TCP peer through the framework's TCP stream, read with aStream_Read
// and aStream_ReadLine in turns: the stream is a client of a listening peer, or a listener a
// peer connects to; the peer sends the input in pieces, the stream reads what has come after
// each piece, and the peer ends with an orderly close or a reset. Beyond "no crash and no
// hang": what the readers return is the input in order with nothing added (a reset may
// lose the bytes still unread, and line readers drop line ends and the byte past a full
// buffer); a stream that only reads blocks returns the input exactly when the peer closes;
// and a listener whose client has gone takes the next client.
//
// Input: byte 0: bit 0 the stream listens, bit 1 the peer resets instead of closing, bit 2
// only block reads; byte 1: the piece size (1 to 64); byte 2: the line buffer (1 to 64
// bytes); byte 3: the readers' turns (bit n of it for calls n, n + 8, ...: 0 a block read of
// 1 to 7 bytes, 1 a line). The rest is what the peer sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "FwFuzzCheck.h"
#include "TcpPeer.h"
#include "aIO.h"
#include "aOSSleep.h"
#include "aStream.h"
#include "aStreamDeviceInternal.h"
#include "aStreamSocket.h"

// The stream pauses 10 ms after each close. Nothing here waits on that, and real pauses would
// hold the fuzzer to a few dozen inputs a second.
void aOSInternal_MSSleep(uint64_t) {}

namespace {

using testkit::fw::TcpPeer;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x7F000001u;

constexpr fwfuzz::NamedCheck check{"fuzz_fw_socket"};

struct Reader {
    void* ref;
    aStream stream;
    size_t lineSize;
    unsigned char turns;
    bool blocksOnly;
    unsigned call = 0;
    std::string got;  // every byte and line character returned, in order

    // Reads until the stream has nothing more now; the last code that ended it.
    aErr drain()
    {
        for (int i = 0; i < 100000; i++) {
            const bool line = !blocksOnly && ((turns >> (call % 8)) & 1) != 0;
            const size_t blockSize = 1 + call % 7;
            call++;
            aErr code = aErrUnknown;
            if (line) {
                char buffer[65];
                aStream_ReadLine(ref, stream, buffer, lineSize, &code);
                if (code == aErrNone) {
                    const size_t length = std::strlen(buffer);
                    check(length < lineSize, "a line longer than its buffer");
                    check(std::memchr(buffer, '\n', length) == nullptr, "a line with its end in it");
                    got.append(buffer, length);
                }
            } else {
                unsigned char buffer[7];
                aStream_Read(ref, stream, buffer, blockSize, &code);
                if (code == aErrNone) {
                    got.append(reinterpret_cast<const char*>(buffer), blockSize);
                }
            }
            if (code != aErrNone) {
                return code;
            }
        }
        check(false, "the stream never stopped delivering");
        return aErrUnknown;
    }
};

// True when got is the input in order with bytes left out at most.
bool isSubsequence(std::string_view got, std::string_view input)
{
    size_t at = 0;
    for (char c : got) {
        at = input.find(c, at);
        if (at == std::string_view::npos) {
            return false;
        }
        at++;
    }
    return true;
}

uint16_t localPort(aStream stream)
{
    sockaddr_in address {};
    socklen_t size = sizeof address;
    ::getsockname(aStreamSocketInternal_Descriptor(stream), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) {
        return 0;
    }
    const bool listen = (data[0] & 1) != 0;
    const bool reset = (data[0] & 2) != 0;
    const bool blocksOnly = (data[0] & 4) != 0;
    const size_t piece = 1 + data[1] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data + 4), size - 4);

    void* ref = nullptr;
    check(!aIO_GetLibRef(&ref, nullptr), "no library reference");
    TcpPeer peer;
    aStream stream = nullptr;
    if (listen) {
        check(!aStream_CreateSocket(ref, kLoopback, 0, true, &stream, nullptr), "no listening stream");
        check(peer.connect(localPort(stream)), "the peer could not connect");
    } else {
        const uint16_t port = peer.listen();
        check(!aStream_CreateSocket(ref, kLoopback, port, false, &stream, nullptr), "no client stream");
        check(peer.accept(), "the stream did not connect");
    }
    const uint16_t port = listen ? localPort(stream) : 0;

    Reader reader {ref, stream, 1 + size_t {data[2]} % 64, data[3], blocksOnly, 0, {}};
    for (size_t at = 0; at < input.size(); at += piece) {
        check(peer.send(input.substr(at, piece)), "the peer could not send");
        check(reader.drain() == aErrNotReady, "the stream failed while the peer was sending");
    }
    reset ? peer.reset() : peer.close();

    // After a reset the stream connects or listens again and answers aErrNotReady; the bytes
    // still unread may be lost. After a close, everything sent arrives: block reads cut
    // short at the end gave their bytes back, and a read of just those takes them.
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    do {
        const aErr code = reader.drain();
        check(code == aErrNotReady, "the stream failed after the peer went");
        const size_t left = input.size() - std::min(input.size(), reader.got.size());
        if (reset || !blocksOnly || left == 0) {
            break;
        }
        if (left <= 7) {
            unsigned char tail[7];
            aErr tailCode = aErrUnknown;
            aStream_Read(ref, stream, tail, left, &tailCode);
            if (tailCode == aErrNone) {
                reader.got.append(reinterpret_cast<const char*>(tail), left);
                break;
            }
        }
        pollfd entry {aStreamSocketInternal_Descriptor(stream), POLLIN, 0};
        ::poll(&entry, 1, 2);
    } while (Clock::now() < deadline);
    check(reader.got.size() <= input.size(), "more bytes than were sent");
    check(isSubsequence(reader.got, input), "bytes out of order or not sent");
    if (!reset && blocksOnly) {
        check(reader.got == input, "bytes lost before an orderly close");
    }

    if (listen) {
        // The client has gone: the stream listens again on its port and takes the next one,
        // whose byte comes after any the readers gave back.
        TcpPeer next;
        check(next.connect(port), "the listener did not listen again");
        check(next.send("z"), "the next client could not send");
        const auto wait = Clock::now() + std::chrono::seconds(2);
        unsigned char byte = 0;
        aErr code = aErrNone;
        do {
            aStream_Read(ref, stream, &byte, 1, &code);
        } while ((code == aErrNotReady || (code == aErrNone && byte != 'z')) && Clock::now() < wait);
        check(code == aErrNone && byte == 'z', "the next client was not served");
    }

    check(!aStream_Destroy(ref, stream, nullptr), "destroying the stream failed");
    aIO_ReleaseLibRef(ref, nullptr);
    return 0;
}
