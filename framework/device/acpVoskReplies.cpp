// The device command methods' reply filters and decoders (acpVoskCommandsInternal.h).
#include <cmath>
#include <cstring>

#include "acpVoskCommandsInternal.h"

namespace {

// The index-error reply is exactly [0x80, 0x0A]. A longer packet that starts with those bytes is
// not counted as one.
bool isIndexError(const uint8_t* data, uint8_t length)
{
    return length == 2 && data[0] == acpVoskCmd_kMsg && data[1] == acpVoskCmd_kMsgIndexError;
}

// A read request sets bit 7 of the index; modules echo it either way.
bool sameIndex(uint8_t replied, uint8_t asked)
{
    // Setting bit 7 on both sides makes the read bit irrelevant. For example, a request for 0x03
    // accepts an echo of 0x03 or 0x83, but never 0x04.
    return (replied | 0x80) == (asked | 0x80);
}

const acpVoskCmd_Match* match(const void* ref)
{
    return static_cast<const acpVoskCmd_Match*>(ref);
}

// A null data pointer means the wait ran out, so no filter takes it. A null ref also rejects,
// which leaves every filter below free to read match(ref) once this passes.
bool fromModule(uint8_t address, const uint8_t* data, const void* ref)
{
    return data != nullptr && ref != nullptr && address == match(ref)->address;
}

// Reads two bytes big-endian: [0x12, 0x34] gives 0x1234. The caller must already have checked that
// both bytes lie within the reply's length.
uint16_t big16(const uint8_t* bytes)
{
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

uint32_t big32(const uint8_t* bytes)
{
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

}  // namespace

bool acpVoskCmd_FilterA2D(uint8_t address, const uint8_t* data, uint8_t length, const void* ref)
{
    if (!fromModule(address, data, ref)) {
        return false;
    }
    // The reading form must be exactly four bytes, the command, the index and two value bytes, so
    // DecodeA2D's length test never meets a shorter reading that this filter took.
    return (length == 4 && data[0] == acpVoskCmd_kA2D && sameIndex(data[1], match(ref)->value)) ||
           isIndexError(data, length);
}

bool acpVoskCmd_FilterBulkA2D(uint8_t address, const uint8_t* data, uint8_t length, const void* ref)
{
    if (!fromModule(address, data, ref)) {
        return false;
    }
    return (length == 2 && data[0] == acpVoskCmd_kA2D && sameIndex(data[1], match(ref)->value)) ||
           isIndexError(data, length);
}

bool acpVoskCmd_FilterDigCfg(uint8_t address, const uint8_t* data, uint8_t length, const void* ref)
{
    if (!fromModule(address, data, ref)) {
        return false;
    }
    // Unlike A2D and DIO, the index must match byte for byte here, because sameIndex is not used.
    // An echo with the read bit set is therefore not taken.
    return (length == 3 && data[0] == acpVoskCmd_kDigCfg && data[1] == match(ref)->value) ||
           isIndexError(data, length);
}

bool acpVoskCmd_FilterDio(uint8_t address, const uint8_t* data, uint8_t length, const void* ref)
{
    if (!fromModule(address, data, ref)) {
        return false;
    }
    // Length 3 or more is accepted here, but DecodeDio only yields a value for lengths 3, 4 and 6.
    // A five-byte reply passes this filter and then decodes as 0xFFFFFFFF.
    return (length >= 3 && data[0] == acpVoskCmd_kDio && sameIndex(data[1], match(ref)->value)) ||
           isIndexError(data, length);
}

bool acpVoskCmd_FilterI2CRead(uint8_t address, const uint8_t* data, uint8_t length, const void* ref)
{
    // Any message code after 0x80 is taken. DecodeI2CRead then sorts the codes into errors.
    return fromModule(address, data, ref) && length >= 1 &&
           (data[0] == acpVoskCmd_kI2CRead || data[0] == acpVoskCmd_kMsg);
}

bool acpVoskCmd_FilterClock(uint8_t address, const uint8_t* data, uint8_t length, const void* ref)
{
    if (!fromModule(address, data, ref)) {
        return false;
    }
    // The reply's whole length, command byte included, must equal ref's value. A matching command
    // byte with any other length is ignored.
    return (length >= 1 && data[0] == acpVoskCmd_kClock && length == match(ref)->value) ||
           (length == 2 && data[0] == acpVoskCmd_kMsg && data[1] == acpVoskCmd_kMsgInvalidCommand);
}

bool acpVoskCmd_FilterCapVersion(uint8_t address, const uint8_t* data, uint8_t length, const void* ref)
{
    if (!fromModule(address, data, ref)) {
        return false;
    }
    // Both rejection codes are accepted so that DecodeCapVersion can report 1 instead of waiting
    // out a module that does not know the query.
    return (length == 3 && data[0] == acpVoskCmd_kCap && data[1] == acpVoskCmd_kCapVersion) ||
           (length == 2 && data[0] == acpVoskCmd_kMsg &&
            (data[1] == acpVoskCmd_kMsgUnknownQuery || data[1] == acpVoskCmd_kMsgInvalidCommand));
}

// Byte 1 is skipped as the echoed index. For example, [x, i, 0x01, 0x02] sets 0x0102. Lengths 5, 7
// and 8 return false, and *value is left unwritten when this returns false.
bool acpVoskCmd_ValueOf(const uint8_t* data, uint8_t length, uint32_t* value)
{
    if (data == nullptr) {
        return false;
    }
    switch (length) {
    case 3:
        *value = data[2];
        return true;
    case 4:
        *value = big16(data + 2);
        return true;
    case 6:
        *value = big32(data + 2);
        return true;
    default:
        return false;
    }
}

uint32_t acpVoskCmd_DecodeValue(const uint8_t* data, uint8_t length)
{
    uint32_t value = 0;
    // value starts at 0 only so it is never read uninitialized; whenever it is returned, ValueOf
    // has set it.
    return acpVoskCmd_ValueOf(data, length, &value) ? value : 0xFFFFFFFFu;
}

uint32_t acpVoskCmd_DecodeDio(const uint8_t* data, uint8_t length)
{
    // Checking the command byte rules out the error reply [0x80, 0x0A] before ValueOf, which would
    // otherwise read its length 2 as no value anyway. A [0x4E, i, v] reply gives v.
    if (data == nullptr || length < 1 || data[0] != acpVoskCmd_kDio) {
        return 0xFFFFFFFFu;
    }
    return acpVoskCmd_DecodeValue(data, length);
}

float acpVoskCmd_DecodeA2D(const uint8_t* data, uint8_t length)
{
    // The error reply [0x80, 0x0A] carries no reading: it is no reply.
    if (data == nullptr || length < 4 || data[0] == acpVoskCmd_kMsg) {
        return -1.0f;
    }
    // Full scale is 1.0: 0xFFFF gives 1.0, and 0x8000 gives 32768/65535, about 0.500008. The
    // division is done in double and then narrowed to float.
    return static_cast<float>(big16(data + 2) / 65535.0);
}

bool acpVoskCmd_DecodeBulkA2D(const uint8_t* data, uint8_t length)
{
    return data != nullptr && length == 2 && data[0] == acpVoskCmd_kA2D;
}

bool acpVoskCmd_DecodeCap(const uint8_t* data, uint8_t length)
{
    return data != nullptr && length == 1;
}

uint8_t acpVoskCmd_DecodeCapWhat(const uint8_t* data, uint8_t length)
{
    return data != nullptr && length == 2 ? data[1] : 0;
}

uint8_t acpVoskCmd_DecodeCapVersion(const uint8_t* data, uint8_t length)
{
    if (data == nullptr) {
        return 0;
    }
    if (length == 3 && data[0] == acpVoskCmd_kCap && data[1] == acpVoskCmd_kCapVersion) {
        return data[2];
    }
    if (length == 2 && data[0] == acpVoskCmd_kMsg &&
        (data[1] == acpVoskCmd_kMsgUnknownQuery || data[1] == acpVoskCmd_kMsgInvalidCommand)) {
        return 1;
    }
    return 0;
}

int acpVoskCmd_DecodeCtr(const uint8_t* data, uint8_t length)
{
    if (data == nullptr || length < 4) {
        return -1;
    }
    // Bytes 2..3 are taken as two's complement, so 0xFFFE gives -2. A reading of 0xFFFF gives the
    // same -1 as no reply.
    return static_cast<int16_t>(big16(data + 2));
}

bool acpVoskCmd_DecodeDebug(const uint8_t* data, uint8_t length, uint8_t* buffer, uint8_t n)
{
    if (data == nullptr) {
        return false;
    }
    // The module echoes what it was sent; a longer echo must not run past the caller's n bytes.
    uint8_t copy = length > 1 ? static_cast<uint8_t>(length - 1) : 0;
    if (copy > n) {
        copy = n;
    }
    if (copy > 0 && buffer != nullptr) {
        std::memcpy(buffer, data + 1, copy);
    }
    return true;
}

uint8_t acpVoskCmd_DecodeDigCfg(const uint8_t* data, uint8_t length)
{
    if (data == nullptr || length < 3 || data[0] != acpVoskCmd_kDigCfg) {
        return 0xFF;
    }
    return data[2];
}

aErr acpVoskCmd_DecodeI2CRead(const uint8_t* data, uint8_t length, uint8_t count, uint8_t* buffer)
{
    if (data == nullptr || length < 1) {
        return aErrTimeout;
    }
    if (data[0] == acpVoskCmd_kI2CRead) {
        // The sum is unsigned, so a count of 255 needs length 256, which a uint8_t length never
        // reaches; the result is aErrTimeout, never an overread. A count of 4 needs length 5 or
        // more.
        if (length < 1u + count) {
            return aErrTimeout;
        }
        if (count > 0 && buffer != nullptr) {
            std::memcpy(buffer, data + 1, count);
        }
        return aErrNone;
    }
    // A [0x80] reply with no code byte, or a reply starting with any other command, counts as no
    // reply.
    if (data[0] != acpVoskCmd_kMsg || length < 2) {
        return aErrTimeout;
    }
    switch (data[1]) {
    case 17:
        return aErrMode;
    case 11:
        return aErrParam;
    case 0:
        return aErrTimeout;
    default:
        // Any other message is a failure of the read, never a success with an unfilled buffer.
        return aErrIO;
    }
}

bool acpVoskCmd_DecodeIicRead(const uint8_t* data, uint8_t length, uint8_t n, uint8_t* buffer)
{
    // n is clamped before the length test, so a request for 10 bytes behaves as 6 and needs length
    // 8. The buffer must hold the clamped n.
    if (n > acpVoskCmd_kIicMost) {
        n = acpVoskCmd_kIicMost;
    }
    if (data == nullptr || length < 2u + n) {
        return false;
    }
    if (n > 0 && buffer != nullptr) {
        std::memcpy(buffer, data + 2, n);
    }
    return true;
}

uint32_t acpVoskCmd_DecodeIr02(const uint8_t* data, uint8_t length)
{
    return data != nullptr && length >= 3 ? data[2] : 0xFFFFFFFFu;
}

bool acpVoskCmd_DecodeMemRead(const uint8_t* data, uint8_t length, uint8_t count, uint8_t* buffer)
{
    // The length must be exact, not merely enough. A count of 255 can never match a uint8_t
    // length, so it always returns false.
    if (data == nullptr || count == 0 || length != count + 1u) {
        return false;
    }
    if (buffer != nullptr) {
        std::memcpy(buffer, data + 1, count);
    }
    return true;
}

uint16_t acpVoskCmd_DecodeMoCfg(const uint8_t* data, uint8_t length)
{
    // Byte 2 is not read; the value comes from bytes 3..4 only.
    return data != nullptr && length == 5 ? big16(data + 3) : 0;
}

int32_t acpVoskCmd_DecodeMoEnc32(const uint8_t* data, uint8_t length)
{
    return data != nullptr && length >= 6 ? static_cast<int32_t>(big32(data + 2)) : 0;
}

uint16_t acpVoskCmd_DecodeMoSet(const uint8_t* data, uint8_t length)
{
    return data != nullptr && length >= 4 ? big16(data + 2) : 0;
}

uint8_t acpVoskCmd_DecodePad(const uint8_t* data, uint8_t length)
{
    return data != nullptr && length >= 4 ? data[3] : 0;
}

aErr acpVoskCmd_DecodePadData(const uint8_t* data, uint8_t length, uint8_t count, uint8_t* buffer)
{
    if (data == nullptr) {
        return aErrTimeout;
    }
    // A reply of three bytes or fewer copies nothing yet still returns aErrNone. A reply of length
    // 7 with count 2 copies data[3] and data[4].
    if (length > 3 && buffer != nullptr) {
        uint8_t copy = static_cast<uint8_t>(length - 3);
        if (copy > count) {
            copy = count;
        }
        std::memcpy(buffer, data + 3, copy);
    }
    return aErrNone;
}

uint8_t acpVoskCmd_DecodePadIo(const uint8_t* data, uint8_t length)
{
    return data != nullptr && length >= 3 ? data[2] : 0;
}

uint32_t acpVoskCmd_DecodePtime(const uint8_t* data, uint8_t length)
{
    return data != nullptr && length >= 4 ? big16(data + 2) : 0xFFFFFFFFu;
}

uint8_t acpVoskCmd_DecodeServo(const uint8_t* data, uint8_t length, uint8_t index)
{
    // Only byte 1 is compared with the index; byte 0 is not checked.
    return data != nullptr && length == 3 && data[1] == index ? data[2] : 0;
}

bool acpVoskCmd_DecodeServoLimits(const uint8_t* data, uint8_t length, uint8_t index, uint8_t* low,
                                  uint8_t* high)
{
    if (data == nullptr || length != 4 || data[1] != index) {
        return false;
    }
    if (low != nullptr) {
        *low = data[2];
    }
    if (high != nullptr) {
        *high = data[3];
    }
    return true;
}

bool acpVoskCmd_DecodeClockSet(const uint8_t* data, uint8_t length)
{
    return data != nullptr && length >= 1 && data[0] == acpVoskCmd_kClock;
}

bool acpVoskCmd_DecodeClockGet(const uint8_t* data, uint8_t length, aTime* time)
{
    // Length 6 is the 0x53 command byte plus the five packed clock bytes that UnpackClock reads
    // from data + 1.
    if (data == nullptr || time == nullptr || length != 6 || data[0] != acpVoskCmd_kClock) {
        return false;
    }
    acpVoskCmd_UnpackClock(data + 1, time);
    return true;
}

uint8_t acpVoskCmd_DecodeVmRunStart(const uint8_t* data, uint8_t length)
{
    // Only the length is checked; byte 0 is not compared with 0x15.
    return data != nullptr && length == 2 ? data[1] : 0xFF;
}

void acpVoskCmd_PackClock(const aTime& time, uint8_t bytes[5])
{
    // Masking first keeps each field inside its bits. For example, year 0x123, month 4, day 5,
    // hour 13 and minute 7 pack to 0x12, 0x34, 0x2B, 0x47. Hour's upper three bits end byte 2 and
    // its lower two bits start byte 3.
    const unsigned year = time.year & 0xFFFu;
    const unsigned month = time.month & 0x0Fu;
    const unsigned day = time.day & 0x1Fu;
    const unsigned hour = time.hour & 0x1Fu;
    const unsigned minute = time.minute & 0x3Fu;
    bytes[0] = static_cast<uint8_t>(year >> 4);
    bytes[1] = static_cast<uint8_t>(((year & 0x0Fu) << 4) | month);
    bytes[2] = static_cast<uint8_t>((day << 3) | (hour >> 2));
    bytes[3] = static_cast<uint8_t>(((hour & 0x03u) << 6) | minute);
    // Seconds take a whole byte unmasked, so any value up to 255 passes through unchanged.
    bytes[4] = time.second;
}

void acpVoskCmd_UnpackClock(const uint8_t bytes[5], aTime* time)
{
    // This is the exact inverse of PackClock for masked fields: 0x12, 0x34 give year 0x123 and
    // month 4.
    time->year = static_cast<uint16_t>((bytes[0] << 4) | (bytes[1] >> 4));
    time->month = static_cast<uint8_t>(bytes[1] & 0x0F);
    time->day = static_cast<uint8_t>(bytes[2] >> 3);
    time->hour = static_cast<uint8_t>(((bytes[2] & 0x07) << 2) | (bytes[3] >> 6));
    time->minute = static_cast<uint8_t>(bytes[3] & 0x3F);
    time->second = bytes[4];
}

int16_t acpVoskCmd_FixedPoint(float& value)
{
    if (std::isnan(value)) {
        return 0;
    }
    // The caller's value is rewritten to its rounded form. For example, 0.1 becomes 3/32, 0.09375,
    // and returns 3. Infinities skip rounding and then clamp to 32767 or -32768.
    if (std::isfinite(value)) {
        const double whole = std::trunc(static_cast<double>(value));
        const double fraction = static_cast<double>(value) - whole;
        // The guard of 1/64 lifts a fraction that float rounding left just short of a step;
        // it points away from zero, so that -1.5 stays -1.5 as 1.5 stays 1.5.
        const double guard = fraction < 0 ? -0.015625 : 0.015625;
        // For 1.5, trunc(16 + 1/64) is 16 and the result is 48. For -1.5, trunc(-16 - 1/64) is -16
        // and the result is -48. Truncation toward zero keeps the two symmetric.
        const double steps = std::trunc(fraction * 32.0 + guard);
        value = static_cast<float>(whole + steps * 0.03125);
    }
    const double scaled = static_cast<double>(value) * 32.0;
    if (scaled >= 32767.0) {
        return 32767;
    }
    if (scaled <= -32768.0) {
        return -32768;
    }
    // Within range, the cast truncates toward zero. Because value is already a multiple of 1/32,
    // scaled is a whole number.
    return static_cast<int16_t>(scaled);
}

uint8_t acpVoskCmd_VmRunPacket(bool withProcess, uint8_t p, uint8_t process, const uint8_t* data, uint8_t count,
                               uint8_t offset, uint8_t packet[8], uint8_t* taken)
{
    uint8_t length = 0;
    packet[length++] = acpVoskCmd_kVmRun;
    if (offset == 0) {
        // The first packet also carries p, and process too in the five-argument form. That leaves
        // 5 data bytes of room, or 4 with process. Later packets always leave room for 5.
        packet[length++] = withProcess ? 0x05 : 0x01;
        packet[length++] = p;
        if (withProcess) {
            packet[length++] = process;
        }
    } else {
        packet[length++] = withProcess ? 0x04 : 0x00;
        packet[length++] = process;
    }
    // An offset at or past count gives zero bytes left, so an empty run still yields one packet,
    // flagged last.
    const uint8_t left = offset < count ? static_cast<uint8_t>(count - offset) : 0;
    const uint8_t room = static_cast<uint8_t>(8 - length);
    const uint8_t n = left < room ? left : room;
    if (n > 0 && data != nullptr) {
        std::memcpy(packet + length, data + offset, n);
    }
    length = static_cast<uint8_t>(length + n);
    // For example, count 7 without process: the first packet takes 5 bytes and the length is 8.
    // The next, at offset 5, takes 2, gets flags 0x02 and has length 5.
    if (n == left) {
        packet[1] |= 0x02;
    }
    *taken = n;
    return length;
}
