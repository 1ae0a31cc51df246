// Arbitrary packets as the replies the device command methods decode: every reply filter and
// decoder, each reply in a heap block of exactly its length (a read past it is reported), each
// caller buffer of the size the caller gave between guard bytes. Checked beyond "no crash":
// the guards stay, a buffer is written only by a result that says so and never past its
// count, the I2C read answers only its known codes, filters never take a packet from another
// address, the clock's bytes survive unpacking and packing, the fixed point stays a multiple
// of 1/32 inside int16, and the prescaler conversions stay in range.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FwFuzzCheck.h"
#include "FwFuzzInput.h"
#include "acpVosk.h"
#include "acpVoskCommandsInternal.h"

namespace {

using Input = FwFuzzInput;
using fwfuzz::check;
using fwfuzz::Fenced;

// The byte that fills the padding after the eight bytes of each vmRun packet; it must still be
// there after the packet is built.
constexpr uint8_t kGuard = fwfuzz::Fenced::kGuard;
// Every caller buffer starts filled with this byte, so a decoder that reports no data can be
// checked to have left the buffer alone.
constexpr uint8_t kFill = 0x5A;
constexpr size_t kPad = fwfuzz::Fenced::kPad;

// Each reply filter sees the packet twice: once with the match, where taking it is allowed only
// when from equals match.address, and once with no match, where it must never take it.
void filters(uint8_t from, const uint8_t* data, uint8_t length, const acpVoskCmd_Match& match)
{
    using Filter = bool (*)(uint8_t, const uint8_t*, uint8_t, const void*);
    const Filter all[] = {acpVoskCmd_FilterA2D,        acpVoskCmd_FilterBulkA2D, acpVoskCmd_FilterDigCfg,
                          acpVoskCmd_FilterDio,        acpVoskCmd_FilterI2CRead, acpVoskCmd_FilterClock,
                          acpVoskCmd_FilterCapVersion};
    for (const Filter filter : all) {
        const bool taken = filter(from, data, length, &match);
        check(!taken || from == match.address);
        check(!filter(from, data, length, nullptr));
    }
}

// Runs every scalar decoder on the reply. Most results are dropped and only reads past the reply's
// length matter. Four results are checked: ValueOf against DecodeValue, the A2D range, the clock
// round trip, and the limits with null outputs.
void scalars(const uint8_t* data, uint8_t length, uint8_t index)
{
    uint32_t value = 0;
    if (acpVoskCmd_ValueOf(data, length, &value)) {
        check(acpVoskCmd_DecodeValue(data, length) == value);
    }
    acpVoskCmd_DecodeDio(data, length);
    const float a2d = acpVoskCmd_DecodeA2D(data, length);
    // -1.0 is the only value allowed outside 0 to 1.
    check(a2d == -1.0f || (a2d >= 0.0f && a2d <= 1.0f));
    acpVoskCmd_DecodeBulkA2D(data, length);
    acpVoskCmd_DecodeCap(data, length);
    acpVoskCmd_DecodeCapWhat(data, length);
    acpVoskCmd_DecodeCapVersion(data, length);
    acpVoskCmd_DecodeCtr(data, length);
    acpVoskCmd_DecodeDigCfg(data, length);
    acpVoskCmd_DecodeIr02(data, length);
    acpVoskCmd_DecodeMoCfg(data, length);
    acpVoskCmd_DecodeMoEnc32(data, length);
    acpVoskCmd_DecodeMoSet(data, length);
    acpVoskCmd_DecodePad(data, length);
    acpVoskCmd_DecodePadIo(data, length);
    acpVoskCmd_DecodePtime(data, length);
    acpVoskCmd_DecodeServo(data, length, index);
    acpVoskCmd_DecodeClockSet(data, length);
    acpVoskCmd_DecodeVmRunStart(data, length);
    uint8_t low = 0;
    uint8_t high = 0;
    acpVoskCmd_DecodeServoLimits(data, length, index, &low, &high);
    acpVoskCmd_DecodeServoLimits(data, length, index, nullptr, nullptr);
    aTime time = {};
    // Whenever a time is decoded, packing it again must reproduce reply bytes 1 to 5 exactly.
    if (acpVoskCmd_DecodeClockGet(data, length, &time)) {
        uint8_t packed[5];
        acpVoskCmd_PackClock(time, packed);
        check(std::memcmp(packed, data + 1, 5) == 0);
    }
}

// Every decoder writes into a fresh fenced block of count bytes. The guards are checked after each
// call, and the block may change only when the result says data was delivered.
void buffers(const uint8_t* data, uint8_t length, uint8_t count)
{
    {
        Fenced buffer(count, kFill);
        const bool got = acpVoskCmd_DecodeDebug(data, length, buffer.data(), count);
        buffer.checkGuards();
        check(got || buffer.untouched());
    }
    {
        Fenced buffer(count, kFill);
        const aErr code = acpVoskCmd_DecodePadData(data, length, count, buffer.data());
        buffer.checkGuards();
        // The pad data decoder may answer only aErrNone or aErrTimeout, and a timeout must leave
        // the block untouched.
        check(code == aErrNone || (code == aErrTimeout && buffer.untouched()));
    }
    {
        Fenced buffer(count, kFill);
        const aErr code = acpVoskCmd_DecodeI2CRead(data, length, count, buffer.data());
        buffer.checkGuards();
        check(code == aErrNone || code == aErrMode || code == aErrParam || code == aErrTimeout || code == aErrIO);
        check(code == aErrNone || buffer.untouched());
    }
    {
        Fenced buffer(count, kFill);
        const bool got = acpVoskCmd_DecodeIicRead(data, length, count, buffer.data());
        buffer.checkGuards();
        check(got || buffer.untouched());
    }
    {
        Fenced buffer(count, kFill);
        const bool got = acpVoskCmd_DecodeMemRead(data, length, count, buffer.data());
        buffer.checkGuards();
        check(got || buffer.untouched());
    }
}

// Four input bytes serve twice. Copied into a float in host byte order, they feed the fixed point
// and the frequency inverse. Bytes 0 and 1 read big-endian as an int16 give the frequency code, so
// 0x01 0x02 gives 258.
void conversions(Input& in)
{
    // One link is built on the first call and kept for every later input.
    static acpVosk link;
    uint8_t raw[4];
    for (uint8_t& b : raw) {
        b = in.byte();
    }
    float value = 0;
    std::memcpy(&value, raw, sizeof value);
    float rounded = value;
    acpVoskCmd_FixedPoint(rounded);
    // Only finite values under 1e5 in size are held to the rule. 1.3 times 32 is 41.6, so it may
    // round to 41/32 or 42/32, both within 1/32.
    if (std::isfinite(value) && std::fabs(value) < 1e5f) {
        check(std::fabs(rounded - value) <= 1.0f / 32);
        check(std::floor(static_cast<double>(rounded) * 32) == static_cast<double>(rounded) * 32);
    }

    const int16_t code = static_cast<int16_t>((raw[0] << 8) | raw[1]);
    const int frequency = link.convertFromMoto1Frequency(code);
    check(frequency >= 0 && frequency <= 10000000);

    float wanted = value;
    int8_t high = 0;
    int8_t low = 0;
    // wanted is both input and output. Afterwards high, read as unsigned so that a negative value
    // fails, is at most 2, and wanted lies between 2441 and 10000000.
    link.convertToMoto1Frequency(wanted, high, low);
    check(static_cast<uint8_t>(high) <= 2);
    check(wanted >= 2441.0f && wanted <= 10000000.0f);
}

// Splits the count bytes of a reply into packets of up to 8 bytes, moving offset on by taken each
// time. The 256-packet cap catches a split that never moves offset.
void vmRun(Input& in, const uint8_t* data, uint8_t count)
{
    const bool withProcess = (in.byte() & 1) != 0;
    uint8_t offset = 0;
    unsigned packets = 0;
    // The do-while makes an empty reply still build one packet.
    do {
        uint8_t packet[8 + kPad];
        std::memset(packet, kGuard, sizeof packet);
        uint8_t taken = 0;
        const uint8_t length = acpVoskCmd_VmRunPacket(withProcess, 1, 2, data, count, offset, packet, &taken);
        check(length <= 8 && packet[8] == kGuard && taken <= count - offset);
        offset = static_cast<uint8_t>(offset + taken);
        check(++packets <= 256);
    } while (offset < count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    Input in{bytes, size};
    conversions(in);
    unsigned replies = 0;
    // Stops when the input is used up or after 64 replies.
    while (in.size > 0 && replies++ < 64) {
        const uint8_t present = in.byte();
        const uint8_t from = in.byte();
        const acpVoskCmd_Match match = {in.byte(), in.byte()};
        const uint8_t count = in.byte();
        // Lengths 0 to 8 cover the empty reply and the largest packet.
        const uint8_t length = static_cast<uint8_t>(in.byte() % 9);
        // Exactly the reply's bytes: a decoder reading past its length is reported.
        uint8_t* reply = static_cast<uint8_t*>(std::malloc(length > 0 ? length : 1));
        for (uint8_t i = 0; i < length; ++i) {
            reply[i] = in.byte();
        }
        // Bit 0 of present passes either the block or null with the same length, so every decoder
        // also meets a null reply.
        const uint8_t* data = (present & 1) != 0 ? reply : nullptr;
        filters(from, data, length, match);
        scalars(data, length, match.value);
        buffers(data, length, count);
        // The packet splitter always gets the real block, never null.
        vmRun(in, reply, length);
        std::free(reply);
    }
    return 0;
}
