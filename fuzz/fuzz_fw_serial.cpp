// Bytes from a device on a serial port (a pty's slave; this target writes on its master)
// through aStream_Read and aStream_ReadLine. The input is written in pieces, and the readers
// take turns between them with what has arrived. Beyond "no crash": the bytes written and not
// yet taken are known, so every answer is checked against them: a block read gets exactly the
// next bytes or, when too few are there, aErrNotReady and gives them all back; a line is the
// start of what was there; nothing is lost or repeated (what the tty still holds and what the
// stream was given back always add up to what is left).
//
// Input: byte 0 sets the buffer of aStream_ReadLine (1 to 64 bytes). Then commands: a byte
// with bit 7 set writes the next (its low 7 bits + 1) bytes on the master; bit 6 set calls
// aStream_ReadLine; otherwise aStream_Read of (its low 6 bits + 1) bytes.
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "RawPty.h"
#include "aIO.h"
#include "aOSSleep.h"
#include "aStream.h"
#include "aStreamInternal.h"
#include "aStreamSerial.h"

// Opening a port pauses 200 ms for bytes on their way. Nothing is on its way here (the master
// writes only what the input says, and each input opens the port afresh), and a real pause
// would hold the fuzzer to five inputs a second.
void aOSInternal_MSSleep(uint64_t) {}

namespace {

// The tty's input buffer holds 4095 bytes; more written would wait on the master.
constexpr size_t kMostPending = 3000;

struct Device {
    void* ref = nullptr;
    testkit::RawPty pty;
    std::string port;

    Device()
    {
        if (aIO_GetLibRef(&ref, nullptr)) {
            std::abort();
        }
        pty = testkit::openRawPty("fuzz_fw_serial");
        port = pty.slavePath.substr(std::strlen("/dev/"));
    }
};

Device& device()
{
    static Device shared;
    return shared;
}

// Bytes the stream has not delivered: in the tty and in the stream's ring of given-back bytes.
size_t heldBytes(aStream stream)
{
    int inTty = 0;
    if (ioctl(device().pty.slave, FIONREAD, &inTty) != 0 || inTty < 0) {
        std::abort();
    }
    return static_cast<size_t>(inTty) + stream->pushCount;
}

// Writes a piece and waits (bounded) until the tty holds it: the pty hands bytes on a moment
// after they were written.
void send(aStream stream, const std::string& pending, const uint8_t* data, size_t size)
{
    size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (done < size) {
        const ssize_t n = write(device().pty.master, data + done, size - done);
        if (n < 0) {
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
    while (heldBytes(stream) < pending.size()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::abort();
        }
        std::this_thread::yield();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    Device& dev = device();
    aStream stream = nullptr;
    aErr err = aErrNone;
    if (aStream_CreateSerial(dev.ref, dev.port.c_str(), 115200, &stream, &err)) {
        std::abort();
    }
    const size_t lineSize = data[0] % 64 + 1;
    std::string pending;  // written, not yet delivered
    size_t at = 1;
    while (at < size) {
        const uint8_t command = data[at++];
        if (command & 0x80) {
            const size_t piece = std::min<size_t>((command & 0x7F) + 1, size - at);
            if (pending.size() + piece <= kMostPending) {
                pending.append(reinterpret_cast<const char*>(data + at), piece);
                send(stream, pending, data + at, piece);
            }
            at += piece;
        } else if (command & 0x40) {
            char line[64];
            std::memset(line, 0x55, sizeof line);
            const bool failed = aStream_ReadLine(dev.ref, stream, line, lineSize, &err);
            const size_t left = heldBytes(stream);
            if (left > pending.size()) {
                std::abort();
            }
            const size_t taken = pending.size() - left;
            if (failed) {
                // A live port has no end: only "not yet", and then nothing is taken.
                if (err != aErrNotReady || taken != 0) {
                    std::abort();
                }
                continue;
            }
            const size_t length = strnlen(line, lineSize);
            // The text is the start of what was there, and its line end or the byte past a
            // full buffer went with it.
            if (length == lineSize || std::memcmp(line, pending.data(), length) != 0 || taken < 1 ||
                taken > lineSize + 1) {
                std::abort();
            }
            pending.erase(0, taken);
        } else {
            const size_t count = (command & 0x3F) + 1;
            unsigned char block[64];
            const bool failed = aStream_Read(dev.ref, stream, block, count, &err);
            if (pending.size() >= count) {
                if (failed || std::memcmp(block, pending.data(), count) != 0) {
                    std::abort();
                }
                pending.erase(0, count);
            } else if (!failed || err != aErrNotReady) {
                std::abort();
            }
            if (heldBytes(stream) != pending.size()) {
                std::abort();
            }
        }
    }
    if (aStream_Destroy(dev.ref, stream, &err)) {
        std::abort();
    }
    return 0;
}
