// acpVosk's device command methods: one request packet per call, posted to the link thread,
// and for the reads the reply taken from the inbound list and decoded
// (acpVoskCommandsInternal.h holds the filters and the decoding).
#include <initializer_list>

#include "acpVosk.h"
#include "acpVoskCommandsInternal.h"

namespace {

// A reply taken out of the inbound list belongs to the caller: deleted once decoded.
class Reply {
public:
    // Takes ownership of the packet, which is null when no reply came; nothing else may delete it
    // once it is wrapped here.
    explicit Reply(acpPacket* packet) : mPacket(packet) {}
    // Deleting a null pointer does nothing, so a Reply for a missing answer is destroyed without
    // harm.
    ~Reply() { delete mPacket; }
    // Copies are forbidden because two Replies holding one packet would each delete it.
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    // Null when no reply came.
    const uint8_t* data() { return mPacket != nullptr ? mPacket->getData() : nullptr; }
    // Returns 0 with no packet, so each decoder receives the pair (nullptr, 0) together and never
    // a length without data.
    uint8_t length() { return mPacket != nullptr ? mPacket->getLength() : 0; }

private:
    acpPacket* mPacket;
};

// Assembles a request's data bytes.
class Request {
public:
    // Every listed byte goes through add, so the initial bytes are counted against the eight-byte
    // limit just like later ones.
    Request(std::initializer_list<uint8_t> bytes)
    {
        for (const uint8_t byte : bytes) {
            add(byte);
        }
    }
    Request& add(uint8_t byte)
    {
        // Bytes past the eighth are dropped, but mLength still counts them. After nine adds, for
        // example, mData holds the first eight and mLength is 9, which post then treats as an
        // oversized request.
        if (mLength < sizeof mData) {
            mData[mLength] = byte;
        }
        ++mLength;
        return *this;
    }
    // Big-endian, high byte first: add16(0x1234) appends 0x12 and then 0x34. add24(0x123456)
    // appends 0x12, 0x34 and 0x56, and add32 appends its high half before its low half.
    Request& add16(uint16_t value) { return add(static_cast<uint8_t>(value >> 8)).add(static_cast<uint8_t>(value)); }
    Request& add24(uint32_t value) { return add(static_cast<uint8_t>(value >> 16)).add16(static_cast<uint16_t>(value)); }
    Request& add32(uint32_t value) { return add16(static_cast<uint16_t>(value >> 16)).add16(static_cast<uint16_t>(value)); }
    Request& add(const uint8_t* bytes, uint8_t count)
    {
        for (uint8_t i = 0; i < count; ++i) {
            add(bytes[i]);
        }
        return *this;
    }

    // Posts it to the link thread. A packet the link layer refuses (more than 8 bytes, no
    // record left) is posted as none, which throws (aErrConfiguration, "invalid packet").
    void post(acpVosk& link, uint8_t address) const
    {
        // An overflowed count becomes 0xFF, which is far above eight, instead of a truncated
        // length that would look valid. mLength is unsigned rather than uint8_t, so even 256 or
        // more adds cannot wrap back to a small number.
        const uint8_t length = mLength <= sizeof mData ? static_cast<uint8_t>(mLength) : 0xFF;
        link.sendPacket(link.createPacket(address, length, mData));
    }

private:
    // Eight bytes is the most a packet carries, and the limits on argument counts below are
    // measured against it.
    uint8_t mData[8] = {};
    unsigned mLength = 0;
};

// ORed into the index byte to mark a read request; for example, index 3 goes out as 0x83.
constexpr uint8_t kReadBit = 0x80;
// The reply command of the reads whose answer is a generic value packet.
constexpr uint8_t kValueReply = 0x04;
// The reply command that VAL_GET waits for, in place of its own request command.
constexpr uint8_t kValReply = 0x82;
// CAP's version query gets a short wait of its own: modules that do not know it stay silent.
constexpr unsigned int kCapVersionWait = 100;

}  // namespace

float acpVosk::A2D(uint8_t address, uint8_t index)
{
    // The read bit tells this read apart from the five-argument overload, which sends the same two
    // leading bytes followed by more data.
    Request({acpVoskCmd_kA2D, static_cast<uint8_t>(index | kReadBit)}).post(*this, address);
    const acpVoskCmd_Match match = {address, index};
    Reply reply(awaitPacket(acpVoskCmd_FilterA2D, &match));
    return acpVoskCmd_DecodeA2D(reply.data(), reply.length());
}

// The request is eight bytes long and so fills a whole packet: command, index with the read bit,
// p3, two bytes of p4 and three bytes of p5.
bool acpVosk::A2D(uint8_t address, uint8_t index, uint8_t p3, uint16_t p4, uint32_t p5)
{
    // Readings left over from earlier requests would be taken for this one's answer.
    const acpVoskCmd_Match match = {address, index};
    // The drain ends at the first null from awaitPacket. It uses the plain A2D filter, while the
    // answer below is awaited through the bulk filter with the same match.
    while (acpPacket* stale = awaitPacket(acpVoskCmd_FilterA2D, &match)) {
        delete stale;
    }
    Request({acpVoskCmd_kA2D, static_cast<uint8_t>(index | kReadBit), p3}).add16(p4).add24(p5).post(*this, address);
    Reply reply(awaitPacket(acpVoskCmd_FilterBulkA2D, &match));
    return acpVoskCmd_DecodeBulkA2D(reply.data(), reply.length());
}

float acpVosk::A2D_RD(uint8_t address, uint8_t index)
{
    // The reply is matched only by address and the generic value command, so any value packet from
    // this module is taken as the answer. The reply is decoded the same way as an A2D reading.
    Request({0x19, static_cast<uint8_t>(index | kReadBit)}).post(*this, address);
    Reply reply(awaitPacket(address, kValueReply));
    return acpVoskCmd_DecodeA2D(reply.data(), reply.length());
}

bool acpVosk::CAP(uint8_t address)
{
    // A one-byte request holding only the command; the reply must echo that command from the same
    // address.
    Request({acpVoskCmd_kCap}).post(*this, address);
    Reply reply(awaitPacket(address, acpVoskCmd_kCap));
    return acpVoskCmd_DecodeCap(reply.data(), reply.length());
}

uint8_t acpVosk::CAP(uint8_t address, uint8_t what)
{
    Request({acpVoskCmd_kCap, what}).post(*this, address);
    // Only the version query passes an explicit wait. Every other selector uses awaitPacket's
    // default wait and the generic CAP decoder.
    if (what == acpVoskCmd_kCapVersion) {
        const acpVoskCmd_Match match = {address, 0};
        Reply reply(awaitPacket(acpVoskCmd_FilterCapVersion, &match, kCapVersionWait));
        return acpVoskCmd_DecodeCapVersion(reply.data(), reply.length());
    }
    Reply reply(awaitPacket(address, acpVoskCmd_kCap));
    return acpVoskCmd_DecodeCapWhat(reply.data(), reply.length());
}

int acpVosk::CTR_SET(uint8_t address, uint8_t index)
{
    // Sends the index without the read bit, and the reply is matched by its echoed 0x2A command.
    Request({0x2A, index}).post(*this, address);
    Reply reply(awaitPacket(address, 0x2A));
    return acpVoskCmd_DecodeCtr(reply.data(), reply.length());
}

void acpVosk::DAC_VAL(uint8_t address, uint8_t index, uint16_t value)
{
    // Write-only: nothing is awaited, so an unanswered or refused write goes unnoticed here.
    Request({0x48, index}).add16(value).post(*this, address);
}

bool acpVosk::DEBUG(uint8_t address, uint8_t* data, uint8_t n)
{
    // Seven is the limit because one command byte plus seven data bytes fills the eight-byte
    // packet. When n is 0, data may be null.
    if (n > 7 || (n > 0 && data == nullptr)) {
        return false;
    }
    Request({0x17}).add(data, n).post(*this, address);
    Reply reply(awaitPacket(address, 0x17));
    // The same data buffer is passed to the decoder, which may write the reply into it.
    return acpVoskCmd_DecodeDebug(reply.data(), reply.length(), data, n);
}

uint8_t acpVosk::DIG_CFG(uint8_t address, uint8_t index)
{
    // The read and write overloads differ only in whether a config byte follows the index; there
    // is no read bit here.
    Request({acpVoskCmd_kDigCfg, index}).post(*this, address);
    const acpVoskCmd_Match match = {address, index};
    Reply reply(awaitPacket(acpVoskCmd_FilterDigCfg, &match));
    return acpVoskCmd_DecodeDigCfg(reply.data(), reply.length());
}

void acpVosk::DIG_CFG(uint8_t address, uint8_t index, uint8_t config)
{
    Request({acpVoskCmd_kDigCfg, index, config}).post(*this, address);
}

uint32_t acpVosk::DIG_IO(uint8_t address, uint8_t index)
{
    // Unlike DIO, this read is matched by the generic value reply rather than by its index.
    Request({0x1B, static_cast<uint8_t>(index | kReadBit)}).post(*this, address);
    Reply reply(awaitPacket(address, kValueReply));
    return acpVoskCmd_DecodeValue(reply.data(), reply.length());
}

void acpVosk::DIG_IO(uint8_t address, uint8_t index, uint8_t value)
{
    // Any nonzero value is sent as 1. An int argument converts equally well to uint8_t and to
    // uint32_t, so callers must pass the exact type to pick an overload.
    Request({0x1B, index, static_cast<uint8_t>(value != 0 ? 1 : 0)}).post(*this, address);
}

void acpVosk::DIG_IO(uint8_t address, uint8_t index, uint32_t value)
{
    // Six bytes: command, index and the value high byte first.
    Request({0x1B, index}).add32(value).post(*this, address);
}

uint32_t acpVosk::DIO(uint8_t address, uint8_t index)
{
    Request({acpVoskCmd_kDio, static_cast<uint8_t>(index | kReadBit)}).post(*this, address);
    // The (address, command, sub) wait would compare the index exactly; modules echo it with
    // or without the read bit, so the filter takes both.
    const acpVoskCmd_Match match = {address, index};
    // The match holds the plain index, without the read bit that the request carries.
    Reply reply(awaitPacket(acpVoskCmd_FilterDio, &match));
    return acpVoskCmd_DecodeDio(reply.data(), reply.length());
}

void acpVosk::DIO(uint8_t address, uint8_t index, bool value)
{
    Request({acpVoskCmd_kDio, index, static_cast<uint8_t>(value ? 1 : 0)}).post(*this, address);
}

uint32_t acpVosk::DIO(uint8_t address, uint8_t index, uint32_t value)
{
    Request({acpVoskCmd_kDio, index}).add32(value).post(*this, address);
    // The write gets no reply. The read that follows costs a second round trip and returns the
    // value the module reports, which need not be the value just written.
    return DIO(address, index);
}

aErr acpVosk::I2C_RD(uint8_t address, uint8_t busAddress, uint8_t count, uint8_t* buffer)
{
    // The checks run in order, mode then size then parameters. 0xA0 fails with aErrMode; 0xA1 with
    // count 8 fails with aErrSize; 0xA1 with count 0 fails with aErrParam.
    if ((busAddress & 1) == 0) {
        return aErrMode;
    }
    if (count >= 8) {
        return aErrSize;
    }
    if (count == 0 || buffer == nullptr) {
        return aErrParam;
    }
    Request({acpVoskCmd_kI2CRead, busAddress, count}).post(*this, address);
    const acpVoskCmd_Match match = {address, 0};
    Reply reply(awaitPacket(acpVoskCmd_FilterI2CRead, &match));
    return acpVoskCmd_DecodeI2CRead(reply.data(), reply.length(), count, buffer);
}

// This overload awaits nothing and returns aErrNone once the five-byte request is posted; count is
// checked only for zero, not for size.
aErr acpVosk::I2C_RD(uint8_t address, uint8_t busAddress, uint8_t count, uint16_t value)
{
    if ((busAddress & 1) == 0) {
        return aErrMode;
    }
    if (count == 0) {
        return aErrParam;
    }
    Request({acpVoskCmd_kI2CRead, busAddress, count}).add16(value).post(*this, address);
    return aErrNone;
}

void acpVosk::IIC_RD(uint8_t address, uint8_t busAddress, uint8_t count, uint8_t* buffer)
{
    // The count is clamped rather than refused, and the clamped n is both sent and used for
    // decoding. When n is 0, a null buffer is allowed.
    const uint8_t n = count < acpVoskCmd_kIicMost ? count : acpVoskCmd_kIicMost;
    if (n > 0 && buffer == nullptr) {
        return;
    }
    // The low bit is forced on, so bus address 0xA0 goes out as 0xA1; I2C_RD rejects such an
    // address instead.
    Request({0x25, 0x80, static_cast<uint8_t>(busAddress | 1), n}).post(*this, address);
    Reply reply(awaitPacket(address, kValueReply));
    acpVoskCmd_DecodeIicRead(reply.data(), reply.length(), n, buffer);
}

uint32_t acpVosk::IR02_RD(uint8_t address, uint8_t index)
{
    // A value reply, matched only by address and command, like A2D_RD and DIG_IO.
    Request({0x1E, static_cast<uint8_t>(index | kReadBit)}).post(*this, address);
    Reply reply(awaitPacket(address, kValueReply));
    return acpVoskCmd_DecodeIr02(reply.data(), reply.length());
}

void acpVosk::IRP_CFG(uint8_t address, uint8_t a, uint8_t b)
{
    // Both bytes pass through unchanged, and no reply is awaited.
    Request({0x46, a, b}).post(*this, address);
}

void acpVosk::IRP_XMIT(uint8_t address, uint8_t index, uint16_t value)
{
    Request({0x47, index}).add16(value).post(*this, address);
}

void acpVosk::MAP_CFG(uint8_t address, uint8_t a, uint8_t b)
{
    Request({0x4D, a, b}).post(*this, address);
}

void acpVosk::MEM_RD(uint8_t address, uint16_t location, uint8_t count, uint8_t* buffer)
{
    // count is sent to the module as given and also limits what the decoder places in buffer.
    if (count > 0 && buffer == nullptr) {
        return;
    }
    Request({0x0F}).add16(location).add(count).post(*this, address);
    Reply reply(awaitPacket(address, 0x0F));
    acpVoskCmd_DecodeMemRead(reply.data(), reply.length(), count, buffer);
}

void acpVosk::MEM_WR(uint8_t address, uint16_t location, const uint8_t* data, uint8_t count)
{
    // Five bytes fill the packet after the command and location; a longer write cannot go out
    // whole, and a part of it would leave the memory half changed.
    if (count > 5 || (count > 0 && data == nullptr)) {
        // Returns without posting anything, so the caller cannot tell a rejected write from one
        // that was sent.
        return;
    }
    Request({0x10}).add16(location).add(data, count).post(*this, address);
}

uint16_t acpVosk::MO_CFG(uint8_t address, uint8_t index, uint8_t item)
{
    // The read is three bytes; the write overloads add two value bytes after index and item.
    Request({0x3F, index, item}).post(*this, address);
    Reply reply(awaitPacket(address, 0x3F));
    return acpVoskCmd_DecodeMoCfg(reply.data(), reply.length());
}

void acpVosk::MO_CFG(uint8_t address, uint8_t index, uint8_t item, uint8_t a, uint8_t b)
{
    Request({0x3F, index, item, a, b}).post(*this, address);
}

void acpVosk::MO_CFG(uint8_t address, uint8_t index, uint8_t item, int16_t value)
{
    // Sent in two's complement, high byte first: -2 goes out as 0xFF 0xFE.
    Request({0x3F, index, item}).add16(static_cast<uint16_t>(value)).post(*this, address);
}

void acpVosk::MO_CFG(uint8_t address, uint8_t index, uint8_t item, float& value)
{
    // value is only read here; the reference is never written back.
    const int16_t fixed = acpVoskCmd_FixedPoint(value);
    Request({0x3F, index, item}).add16(static_cast<uint16_t>(fixed)).post(*this, address);
}

int32_t acpVosk::MO_ENC32(uint8_t address, uint8_t index)
{
    Request({0x42, index}).post(*this, address);
    Reply reply(awaitPacket(address, 0x42));
    return acpVoskCmd_DecodeMoEnc32(reply.data(), reply.length());
}

void acpVosk::MO_ENC32(uint8_t address, uint8_t index, int32_t value)
{
    // The signed count is sent as its 32-bit pattern, high byte first, making a six-byte request.
    Request({0x42, index}).add32(static_cast<uint32_t>(value)).post(*this, address);
}

void acpVosk::MO_PEEK(uint8_t address, uint8_t index)
{
    Request({0x3D, index}).post(*this, address);
}

void acpVosk::MO_SAV(uint8_t address, uint8_t index)
{
    Request({0x40, index}).post(*this, address);
}

uint16_t acpVosk::MO_SET(uint8_t address, uint8_t index)
{
    Request({0x3E, index}).post(*this, address);
    Reply reply(awaitPacket(address, 0x3E));
    return acpVoskCmd_DecodeMoSet(reply.data(), reply.length());
}

void acpVosk::MO_SET(uint8_t address, uint8_t index, uint16_t value)
{
    Request({0x3E, index}).add16(value).post(*this, address);
}

uint8_t acpVosk::PAD(uint8_t address, uint16_t location)
{
    // A three-byte request: command and a two-byte location, high byte first.
    Request({0x52}).add16(location).post(*this, address);
    Reply reply(awaitPacket(address, 0x52));
    return acpVoskCmd_DecodePad(reply.data(), reply.length());
}

aErr acpVosk::PAD(uint8_t address, uint16_t location, uint8_t count, uint8_t* data)
{
    // Parameters are checked before size, so a null buffer with count 9 gives aErrParam. The limit
    // of 5 leaves room for the command and location bytes.
    if (count == 0 || data == nullptr) {
        return aErrParam;
    }
    if (count > 5) {
        return aErrSize;
    }
    Request({0x52}).add16(location).add(data, count).post(*this, address);
    Reply reply(awaitPacket(address, 0x52));
    // data supplies the bytes sent and is also handed to the decoder along with the reply.
    return acpVoskCmd_DecodePadData(reply.data(), reply.length(), count, data);
}

uint8_t acpVosk::PAD_IO(uint8_t address, uint8_t index)
{
    Request({0x33, index}).post(*this, address);
    Reply reply(awaitPacket(address, 0x33));
    return acpVoskCmd_DecodePadIo(reply.data(), reply.length());
}

void acpVosk::PAD_IO(uint8_t address, uint8_t index, uint16_t value)
{
    // Writing appends a 16-bit value; reading sends only command and index.
    Request({0x33, index}).add16(value).post(*this, address);
}

uint32_t acpVosk::PTIME_RD(uint8_t address, uint8_t index, bool wait)
{
    Request({0x1D, static_cast<uint8_t>(index | kReadBit)}).post(*this, address);
    if (!wait) {
        // Without waiting, the reply is not taken here, and 0xFFFFFFFF is returned in place of a
        // reading.
        return 0xFFFFFFFFu;
    }
    Reply reply(awaitPacket(address, kValueReply));
    return acpVoskCmd_DecodePtime(reply.data(), reply.length());
}

void acpVosk::RAW_INPUT(uint8_t address, uint8_t index, uint8_t value)
{
    Request({0x26, index, value}).post(*this, address);
}

// Carries the value as two bytes, where the uint8_t overload carries one; with an int argument the
// two overloads are ambiguous.
void acpVosk::RAW_INPUT(uint8_t address, uint8_t index, uint16_t value)
{
    Request({0x26, index}).add16(value).post(*this, address);
}

void acpVosk::RESET(uint8_t address)
{
    Request({0x18}).post(*this, address);
}

void acpVosk::RFLXE_CHK(uint8_t address, uint8_t a, uint8_t b)
{
    Request({0x29, a, b}).post(*this, address);
}

uint8_t acpVosk::SRV_ABS(uint8_t address, uint8_t index)
{
    Request({0x21, index}).post(*this, address);
    Reply reply(awaitPacket(address, 0x21));
    // The index is also given to the decoder, as it is for SRV_CFG, which shares this decoder.
    return acpVoskCmd_DecodeServo(reply.data(), reply.length(), index);
}

void acpVosk::SRV_ABS(uint8_t address, uint8_t index, uint8_t value)
{
    Request({0x21, index, value}).post(*this, address);
}

uint8_t acpVosk::SRV_CFG(uint8_t address, uint8_t index)
{
    Request({0x1F, index}).post(*this, address);
    Reply reply(awaitPacket(address, 0x1F));
    return acpVoskCmd_DecodeServo(reply.data(), reply.length(), index);
}

void acpVosk::SRV_CFG(uint8_t address, uint8_t index, uint8_t value)
{
    Request({0x1F, index, value}).post(*this, address);
}

void acpVosk::SRV_LMT(uint8_t address, uint8_t index, uint8_t* low, uint8_t* high)
{
    Request({0x20, index}).post(*this, address);
    Reply reply(awaitPacket(address, 0x20));
    // low and high are handed to the decoder unchecked; this method adds no null test.
    acpVoskCmd_DecodeServoLimits(reply.data(), reply.length(), index, low, high);
}

void acpVosk::SRV_LMT(uint8_t address, uint8_t index, uint8_t low, uint8_t high)
{
    Request({0x20, index, low, high}).post(*this, address);
}

void acpVosk::SRV_SAV(uint8_t address)
{
    Request({0x14}).post(*this, address);
}

void acpVosk::SRV_STOP(uint8_t address, uint8_t index)
{
    Request({0x24, index}).post(*this, address);
}

bool acpVosk::CLOCK(uint8_t address, const aTime& time)
{
    uint8_t bytes[5];
    // The packed time fills five bytes, so with the command the request is six bytes.
    acpVoskCmd_PackClock(time, bytes);
    Request({acpVoskCmd_kClock}).add(bytes, 5).post(*this, address);
    // The setter passes 1 in the match and the getter passes 6; the filter decides what each value
    // selects.
    const acpVoskCmd_Match match = {address, 1};
    Reply reply(awaitPacket(acpVoskCmd_FilterClock, &match));
    return acpVoskCmd_DecodeClockSet(reply.data(), reply.length());
}

bool acpVosk::CLOCK(uint8_t address, aTime* time)
{
    // A null time is refused before any request is sent.
    if (time == nullptr) {
        return false;
    }
    Request({acpVoskCmd_kClock}).post(*this, address);
    const acpVoskCmd_Match match = {address, 6};
    Reply reply(awaitPacket(acpVoskCmd_FilterClock, &match));
    return acpVoskCmd_DecodeClockGet(reply.data(), reply.length(), time);
}

void acpVosk::TMR_SET(uint8_t address, uint8_t index, uint16_t value)
{
    Request({0x27, index}).add16(value).post(*this, address);
}

uint32_t acpVosk::VAL_GET(uint8_t address, uint8_t index)
{
    Request({0x11, index}).post(*this, address);
    // The reply is matched by kValReply rather than by the 0x11 request command.
    Reply reply(awaitPacket(address, kValReply));
    return acpVoskCmd_DecodeValue(reply.data(), reply.length());
}

void acpVosk::VAL_SAV(uint8_t address)
{
    Request({0x13}).post(*this, address);
}

void acpVosk::VAL_SET(uint8_t address, uint8_t index, uint8_t value)
{
    Request({0x12, index, value}).post(*this, address);
}

void acpVosk::VM_KILL(uint8_t address, uint8_t process)
{
    Request({0x16, process}).post(*this, address);
}

uint8_t acpVosk::VM_RUN(uint8_t address, uint8_t p, const uint8_t* data, uint8_t count)
{
    // A null data pointer is treated as an empty program and still sends one packet.
    if (data == nullptr) {
        count = 0;
    }
    // 0xFF is returned if the loop never sets a process, and the helper builds each packet with
    // the process known so far.
    uint8_t process = 0xFF;
    uint8_t offset = 0;
    // At least one packet: a program without data is still started.
    do {
        uint8_t packet[8];
        uint8_t taken = 0;
        // Packets are built by the helper rather than by Request, so the eight-byte limit depends
        // on the helper filling packet. taken reports how many data bytes this packet consumed.
        const uint8_t length = acpVoskCmd_VmRunPacket(false, p, process, data, count, offset, packet, &taken);
        sendPacket(createPacket(address, length, packet));
        Reply reply(awaitPacket(address, acpVoskCmd_kVmRun));
        // Only the first reply carries the process number; later replies are awaited just to pace
        // the sending.
        if (offset == 0) {
            process = acpVoskCmd_DecodeVmRunStart(reply.data(), reply.length());
        }
        offset = static_cast<uint8_t>(offset + taken);
    } while (offset < count);
    return process;
}

void acpVosk::VM_RUN(uint8_t address, uint8_t p, uint8_t process, const uint8_t* data, uint8_t count)
{
    // Unlike the starting overload, null data sends nothing, and so does a count of 0.
    if (data == nullptr) {
        return;
    }
    uint8_t offset = 0;
    while (offset < count) {
        uint8_t packet[8];
        uint8_t taken = 0;
        // true marks these packets as a continuation for an existing process, given by process
        // instead of a decoded number.
        const uint8_t length = acpVoskCmd_VmRunPacket(true, p, process, data, count, offset, packet, &taken);
        sendPacket(createPacket(address, length, packet));
        // Each packet waits for its reply before the next goes out; the reply is discarded.
        Reply reply(awaitPacket(address, acpVoskCmd_kVmRun));
        offset = static_cast<uint8_t>(offset + taken);
    }
}
