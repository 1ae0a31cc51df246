// What an i.MX boot ROM answers over its serial download protocol, through both
// transports: HID reports (report 3, the security state, then report 4 with the reply
// words) and the raw bytes of a serial line. Runs the liveness check, the loader upload
// (with the ROM speaking up in the middle of it), the fuse reads of the fingerprint and
// the jump, or the transport's reply readers on their own.
//
// The HID side is hidapi as this target defines it (no hidapi library is linked). The
// serial side is a real pseudo-terminal; the transport's sleeps before each read are
// where the ROM's answer arrives: nanosleep is wrapped at link time (see imx.cmake) and,
// on the fuzzing thread only, delivers instead of sleeping.
//
// Input: byte 0: bit 0 the transport (serial when set), bits 1-2 the operation (loader
// upload, fingerprint, jump, reply readers), bits 3-5 a write that fails (the n-th, 0 for
// none); byte 1 the loader's size; byte 2 the reply word asked for; the rest is the ROM's
// script, in groups. A group's first byte: bits 0-1 its piece count, bit 2 set when it
// arrives during the host's next write rather than its next wait (a read with a
// time-out). Each piece: a mode byte, then for mode 0 a length byte and that many bytes;
// 1 report 3 (HID) or the status (serial) with four script bytes; 2 a whole reply whose
// first word is four script bytes; 3 a whole reply carrying the file-complete word; 4 a
// failed read (HID) or nothing (serial).

#include <fcntl.h>
#include <hidapi.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "HID_SDPLoader.h"
#include "Log.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"

// The one boot ROM hid_open finds.
struct hid_device_ {
    int unused;
};

namespace {

hid_device_ gDevice;

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

using Bytes = std::vector<uint8_t>;

struct Rom {
    const uint8_t* script = nullptr;
    size_t size = 0;
    size_t pos = 0;
    bool serial = false;
    int writes = 0;
    int failingWrite = 0;
    // HID: reports ready to be read (an empty one stands for a failed read).
    std::deque<Bytes> reports;
    bool deliveredThisRead = false;
    int masterFd = -1;
    std::string slavePath;
    bool active = false;

    uint8_t next() { return pos < size ? script[pos++] : 0; }
    bool nextIsWriteGroup() const { return pos < size && (script[pos] & 4) != 0; }

    Bytes word(uint32_t value) const
    {
        return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                static_cast<uint8_t>(value >> 24)};
    }

    // One whole reply: HID report 3 and report 4 as read (65 bytes each), or the serial
    // status and the word.
    void wholeReply(uint32_t first)
    {
        const Bytes status = {0x56, 0x78, 0x78, 0x56};
        const Bytes w = word(first);
        if (serial) {
            writeMaster(status);
            writeMaster(w);
            return;
        }
        Bytes report3(HID_SDPLoader::REPORT_SIZE, 0);
        report3[0] = 3;
        std::copy(status.begin(), status.end(), report3.begin() + 1);
        Bytes report4(HID_SDPLoader::REPORT_SIZE, 0);
        report4[0] = 4;
        std::copy(w.begin(), w.end(), report4.begin() + 1);
        reports.push_back(report3);
        reports.push_back(report4);
    }

    void writeMaster(const Bytes& bytes) const
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(masterFd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                return; // a full line loses the rest, as a real one would
            }
            done += static_cast<size_t>(n);
        }
    }

    // The next group of the script, whatever its kind.
    void deliverGroup()
    {
        const int count = next() & 3;
        for (int i = 0; i < count && pos < size; ++i) {
            const uint8_t mode = next() % 5;
            uint32_t value = 0;
            switch (mode) {
            case 0: {
                const size_t n = next();
                Bytes bytes;
                for (size_t k = 0; k < n && pos < size; ++k) {
                    bytes.push_back(next());
                }
                if (serial) {
                    writeMaster(bytes);
                } else {
                    bytes.resize(std::min(bytes.size(), HID_SDPLoader::REPORT_SIZE));
                    reports.push_back(bytes.empty() ? Bytes{0} : bytes);
                }
                break;
            }
            case 1: {
                Bytes status;
                for (int k = 0; k < 4; ++k) {
                    status.push_back(next());
                }
                if (serial) {
                    writeMaster(status);
                } else {
                    Bytes report3(HID_SDPLoader::REPORT_SIZE, 0);
                    report3[0] = 3;
                    std::copy(status.begin(), status.end(), report3.begin() + 1);
                    reports.push_back(report3);
                }
                break;
            }
            case 2:
                for (int k = 0; k < 4; ++k) {
                    value = value << 8 | next();
                }
                wholeReply(value);
                break;
            case 3: wholeReply(SDPLoader::expectSuccess); break;
            default:
                if (!serial) {
                    reports.push_back(Bytes{});
                }
                break;
            }
        }
    }

    void atWrite()
    {
        if (nextIsWriteGroup()) {
            deliverGroup();
        }
    }

    void atWait()
    {
        if (pos < size && !nextIsWriteGroup()) {
            deliverGroup();
        }
    }

    void drainMaster() const
    {
        uint8_t sink[4096];
        while (::read(masterFd, sink, sizeof sink) > 0) {
        }
    }
};

Rom gRom;
thread_local bool tFuzzThread = false;

bool openPty()
{
    gRom.masterFd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (gRom.masterFd < 0 || grantpt(gRom.masterFd) != 0 || unlockpt(gRom.masterFd) != 0) {
        return false;
    }
    const char* name = ptsname(gRom.masterFd);
    if (name == nullptr) {
        return false;
    }
    gRom.slavePath = name;
    return true;
}

// The reply readers of one transport on whatever the ROM sends once.
void readReplies(SDPLoader_Interface& transport, unsigned index)
{
    gRom.atWait();
    Bytes reply = {0xEE};
    const ssize_t n = transport.readData(reply, 100);
    check(n >= 0 && static_cast<size_t>(n) == reply.size() - 1 && static_cast<size_t>(n) <= SDPLoader_Interface::MAX_READ_BYTES);
    reply.erase(reply.begin());
    uint32_t value = 0x00010000;
    const bool taken = transport.getDataFromBuffer(reply, index, value);
    if (!taken) {
        check(value == 0x00010000);
        return;
    }
    check(index <= SDPLoader_Interface::MAX_WORD_INDEX);
    const size_t at = gRom.serial ? 4 + 4 * index : HID_SDPLoader::STATUS_REPORT_SIZE + 1 + 4 * index;
    check(gRom.serial ? reply.size() >= at + 4 : reply.size() == HID_SDPLoader::REPLY_SIZE);
    const uint32_t word = static_cast<uint32_t>(reply[at]) | static_cast<uint32_t>(reply[at + 1]) << 8 |
                          static_cast<uint32_t>(reply[at + 2]) << 16 | static_cast<uint32_t>(reply[at + 3]) << 24;
    check(value == (0x00010000u | word));
}

} // namespace

// hidapi, as far as the HID transport uses it: one boot ROM, always there.
extern "C" {
int hid_init(void)
{
    return 0;
}

int hid_exit(void)
{
    return 0;
}

hid_device* hid_open(unsigned short, unsigned short, const wchar_t*)
{
    return &gDevice;
}

void hid_close(hid_device*) {}

int hid_write(hid_device*, const unsigned char*, size_t length)
{
    if (++gRom.writes == gRom.failingWrite) {
        return -1;
    }
    gRom.atWrite();
    return static_cast<int>(length);
}

int hid_read_timeout(hid_device*, unsigned char* data, size_t length, int milliseconds)
{
    if (gRom.reports.empty() && !gRom.deliveredThisRead && milliseconds > 0) {
        gRom.atWait();
        gRom.deliveredThisRead = true;
    }
    if (gRom.reports.empty()) {
        gRom.deliveredThisRead = false;
        return 0;
    }
    const Bytes report = gRom.reports.front();
    gRom.reports.pop_front();
    if (report.empty()) {
        gRom.deliveredThisRead = false;
        return -1;
    }
    const size_t n = std::min(length, report.size());
    std::copy(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(n), data);
    return static_cast<int>(n);
}

// The serial transport's waits (see imx.cmake): on the fuzzing thread the ROM answers
// instead; every other thread sleeps for real.
int __real_nanosleep(const struct timespec* request, struct timespec* remaining);
int __wrap_nanosleep(const struct timespec* request, struct timespec* remaining)
{
    if (tFuzzThread && gRom.active) {
        gRom.atWait();
        return 0;
    }
    return __real_nanosleep(request, remaining);
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        tFuzzThread = true;
        Log::SetOutput(std::fopen("/dev/null", "w"));
        Log::ActivatePackage(0xFFFFFFFF); // every line formatted, its arguments read
        Serial_SDPLoader::testOnlySettleTime = std::chrono::milliseconds(0);
        return openPty();
    }();
    check(ready);
    if (size < 3) {
        return 0;
    }
    gRom.script = data + 3;
    gRom.size = size - 3;
    gRom.pos = 0;
    gRom.serial = (data[0] & 1) != 0;
    gRom.writes = 0;
    gRom.failingWrite = (data[0] >> 3) & 7;
    gRom.reports.clear();
    gRom.deliveredThisRead = false;
    gRom.drainMaster();
    gRom.active = true;

    std::unique_ptr<SDPLoader_Interface> transport;
    if (gRom.serial) {
        transport = std::make_unique<Serial_SDPLoader>(gRom.slavePath);
    } else {
        transport = std::make_unique<HID_SDPLoader>(HID_SDPLoader::IMX_VENDOR_ID, HID_SDPLoader::IMX_PRODUCT_ID);
    }
    const int op = (data[0] >> 1) & 3;
    if (op == 3) {
        check(transport->init());
        readReplies(*transport, data[2] % 20);
    } else {
        SDPLoader loader;
        check(loader.setLoader(std::move(transport)) && loader.init() == 0);
        if (op == 0) {
            Bytes payload(static_cast<size_t>(data[1]) * 9);
            for (size_t i = 0; i < payload.size(); ++i) {
                payload[i] = static_cast<uint8_t>(i);
            }
            const int result = loader.writeLoader(payload, 0x20000000);
            check(result == 0 || result == 2 || result == 3 || result == 4);
        } else if (op == 1) {
            uint64_t fingerprint = 0;
            const int result = loader.getFingerprint(fingerprint);
            check(result == 0 || result == 2 || result == 7);
        } else {
            loader.startLoader(0x20000400);
        }
    }
    gRom.active = false;
    gRom.drainMaster();
    return 0;
}
