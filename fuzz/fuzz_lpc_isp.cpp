// What an LPC boot loader sends back, as the programming class reads it: return-code
// lines, echoes, the synchronisation answers, number lines, uuencoded data lines with
// their checksums, and silence. Up to four loader commands run one after the other over
// one scripted port.
//
// The port and the clock are the harness's, wrapped at link time (see nxp.cmake): opening
// the serial port gives a stream over the script, and the class's millisecond sleeps and
// clock run on a clock of their own that a sleep moves on, so a silent loader costs no
// real time and every wait can be measured.
//
// Input: byte 0 holds the command count (bits 0-1, plus one), the starting echo state
// (bit 2) and a write that fails (bits 3-5: the n-th write, 0 for none); then five bytes
// per command (the command, then its arguments); the rest is what the loader sends. Loader bytes are
// literal except 0xF0-0xFF: F0 one empty read, F1 a silence of 200 ms, F2 a port error,
// F3 the echo of the host's last write, F4 "0\r\n", F5 "OK\r\n", F6 "Synchronized\r\n",
// F7 "RESEND\r\n", F8 n a data line of n % 46 bytes (taken from the script) with its
// line end, F9 the checksum line of the data bytes sent since the last one, FA a number
// line of the next four bytes, FF x the byte x.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Log.h"
#include "NXPSerialClass.h"
#include "aStream.h"

namespace {

constexpr size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0xA5;
// No command may keep the host waiting longer than this, on the loader's own clock.
constexpr uint64_t kLongestCommandMs = 10 * 60 * 1000;
constexpr size_t kMostEmptyReads = 1000000;

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

struct Loader {
    const uint8_t* script = nullptr;
    size_t size = 0;
    size_t pos = 0;
    std::deque<int> pending; // bytes, or -1 for an empty read, -2 for a port error
    std::vector<uint8_t> lastWrite;
    uint32_t dataSum = 0;
    int writes = 0;
    int failingWrite = 0;
    size_t emptyReads = 0;
    uint64_t clockMs = 0;

    uint8_t next() { return pos < size ? script[pos++] : 0; }

    void pushText(const char* text)
    {
        for (const char* p = text; *p != '\0'; ++p) {
            pending.push_back(static_cast<uint8_t>(*p));
        }
    }

    // Turns the next script item into bytes (or read results); false when it is used up.
    bool refill()
    {
        if (pos >= size) {
            return false;
        }
        const uint8_t t = next();
        char text[64];
        switch (t) {
        case 0xF0: pending.push_back(-1); break;
        case 0xF1: pending.insert(pending.end(), 200, -1); break;
        case 0xF2: pending.push_back(-2); break;
        case 0xF3: pending.insert(pending.end(), lastWrite.begin(), lastWrite.end()); break;
        case 0xF4: pushText("0\r\n"); break;
        case 0xF5: pushText("OK\r\n"); break;
        case 0xF6: pushText("Synchronized\r\n"); break;
        case 0xF7: pushText("RESEND\r\n"); break;
        case 0xF8: {
            const size_t n = next() % (NXPSerialClass::MAX_BYTES_PER_LINE + 1);
            std::vector<uint8_t> bytes;
            for (size_t i = 0; i < n && pos < size; ++i) {
                bytes.push_back(next());
            }
            char line[NXPSerialClass::UU_LINE_SIZE];
            NXPSerialClass::uuencode(bytes.data(), bytes.size(), line);
            dataSum += NXPSerialClass::sum(bytes.data(), bytes.size());
            pushText(line);
            pushText("\r\n");
            break;
        }
        case 0xF9:
            std::snprintf(text, sizeof text, "%u\r\n", dataSum);
            dataSum = 0;
            pushText(text);
            break;
        case 0xFA: {
            uint32_t value = 0;
            for (int i = 0; i < 4; ++i) {
                value = value << 8 | next();
            }
            std::snprintf(text, sizeof text, "%u\r\n", value);
            pushText(text);
            break;
        }
        case 0xFF: pending.push_back(next()); break;
        default: pending.push_back(t); break;
        }
        return true;
    }
};

Loader gLoader;

aErr sGet(char* byte, void*)
{
    while (gLoader.pending.empty()) {
        if (!gLoader.refill()) {
            check(++gLoader.emptyReads < kMostEmptyReads);
            return aErrNotReady;
        }
    }
    const int item = gLoader.pending.front();
    gLoader.pending.pop_front();
    if (item == -1) {
        check(++gLoader.emptyReads < kMostEmptyReads);
        return aErrNotReady;
    }
    if (item == -2) {
        return aErrIO;
    }
    *byte = static_cast<char>(item);
    return aErrNone;
}

aErr sWrite(const char* data, size_t length, void*)
{
    if (++gLoader.writes == gLoader.failingWrite) {
        return aErrWrite;
    }
    gLoader.lastWrite.assign(data, data + length);
    return aErrNone;
}

aErr sPut(const char* byte, void* context)
{
    return sWrite(byte, 1, context);
}

aErr sDelete(void*)
{
    return aErrNone;
}

// A command's byte and its four argument bytes.
class Args {
public:
    explicit Args(const uint8_t* bytes) : m_bytes(bytes) {}
    uint8_t byte() { return m_pos < 5 ? m_bytes[m_pos++] : 0; }
    uint32_t word()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value = value << 8 | byte();
        }
        return value;
    }

private:
    const uint8_t* m_bytes;
    size_t m_pos = 0;
};

void runCommand(NXPSerialClass& chip, Args args)
{
    const uint8_t op = args.byte();
    switch (op % 13) {
    case 0: chip.Sync(); break;
    case 1: chip.SetEcho((args.byte() & 1) != 0); break;
    case 2: chip.Unlock(); break;
    case 3: chip.Prepare(args.byte() % 32, args.byte() % 32); break;
    case 4: chip.Erase(args.byte() % 32, args.byte() % 32); break;
    case 5: {
        static constexpr uint32_t lengths[] = {256, 512, 1024, 4096, 2048};
        chip.CopyToFlash(args.word() & ~0xFFu, NXPSerialClass::WRITE_ADDRESS, lengths[args.byte() % 5]);
        break;
    }
    case 6: chip.ExecuteFrom(args.word()); break;
    case 7: {
        const std::array<uint32_t, 4> before = chip.DeviceID();
        if (chip.GetDeviceID() != aErrNone) {
            check(chip.DeviceID() == before);
        }
        break;
    }
    case 8: {
        uint32_t part = 0xDEADBEEF;
        if (chip.GetPartNumber(&part) != aErrNone) {
            check(part == 0xDEADBEEF);
        }
        break;
    }
    case 9: {
        uint32_t major = 0;
        uint32_t minor = 0;
        chip.GetBootLoaderVersion(&major, &minor);
        break;
    }
    case 10: chip.SetBaudRate(args.word()); break;
    case 11: {
        const uint32_t count = (args.byte() % 64) * 16 + (args.byte() % 2) * 4;
        std::vector<uint8_t> data(count);
        for (uint32_t i = 0; i < count; ++i) {
            data[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        chip.Write(NXPSerialClass::WRITE_ADDRESS, count, data.data());
        break;
    }
    default: {
        const uint32_t count = (args.byte() % 64) * 16 + (args.byte() % 3) * 4;
        std::vector<uint8_t> room(count + 2 * kGuard, kGuardByte);
        chip.Read(0, count, room.data() + kGuard);
        for (size_t i = 0; i < kGuard; ++i) {
            check(room[i] == kGuardByte && room[kGuard + count + i] == kGuardByte);
        }
        break;
    }
    }
}

} // namespace

// The serial port, the sleeps and the clock of the class under test (see nxp.cmake).
extern "C" aErr __wrap__Z20aStream_CreateSerialPKciiiiPP13aStreamRecord(const char*, int, int, int, int,
                                                                       aStream* stream)
{
    *stream = aStream_Create(sGet, sPut, sWrite, sDelete, nullptr);
    return *stream != nullptr ? aErrNone : aErrResource;
}

extern "C" aErr __wrap__Z13aTime_MSSleepm(uint64_t ms)
{
    gLoader.clockMs += ms;
    return aErrNone;
}

extern "C" uint64_t __wrap__Z25aTime_GetMonotonicMSTicksv()
{
    return gLoader.clockMs;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool logging = [] {
        Log::SetOutput(std::fopen("/dev/null", "w"));
        Log::ActivatePackage(0xFFFFFFFF); // every line formatted, its arguments read
        return true;
    }();
    (void)logging;
    if (size < 1) {
        return 0;
    }
    const int commands = (data[0] & 3) + 1;
    constexpr size_t kCommandBytes = 5;
    const size_t header = 1 + commands * kCommandBytes;
    if (size < header) {
        return 0;
    }
    gLoader = Loader{};
    NXPSerialClass chip;
    check(chip.Connect("scripted", 115200) == aErrNone);
    if ((data[0] & 4) == 0) {
        // The loader starts with echo on; a recovery turns it off before the data.
        gLoader.pushText("A 0\r\n0\r\n");
        check(chip.SetEcho(false) == aErrNone);
    }
    gLoader.script = data + header;
    gLoader.size = size - header;
    gLoader.writes = 0;
    gLoader.failingWrite = (data[0] >> 3) & 7;
    for (int i = 0; i < commands; ++i) {
        const uint64_t start = gLoader.clockMs;
        runCommand(chip, Args(data + 1 + i * kCommandBytes));
        check(gLoader.clockMs - start <= kLongestCommandMs);
    }
    return 0;
}
