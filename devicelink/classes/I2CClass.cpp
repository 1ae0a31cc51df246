#include "I2CClass.h"

#include <cstring>

#include "aPacket.h"

namespace Quorvane {
namespace Morvellan {

namespace {

constexpr uint8_t kCommandI2C = 8;
constexpr uint8_t kMaxSpeed = 3;
constexpr uint8_t kMaxTransfer = 23;
constexpr uint8_t kPullupAddress = 1;
// [8, index, address, count, status, bytes...]
constexpr uint8_t kReplyHeader = 5;

// The bus status of a reply: 0, or the device's code when bit 7 carries it.
aErr sStatus(uint8_t status)
{
    if ((status & 0x80) != 0) {
        return static_cast<aErr>(status ^ 0x80);
    }
    return aErrNone;
}

} // namespace

I2CClass::~I2CClass() = default;

void I2CClass::init(Module* module, uint8_t index)
{
    EntityClass::init(module, kCommandI2C, index);
    m_speed = 0;
}

aErr I2CClass::setSpeed(uint8_t speed)
{
    if (speed > kMaxSpeed) {
        return aErrParam;
    }
    m_speed = speed;
    return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* speed) const
{
    if (speed == nullptr) {
        return aErrParam;
    }
    *speed = m_speed;
    return aErrNone;
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* data)
{
    if (length > kMaxTransfer) {
        return aErrSize;
    }
    if (data == nullptr && length != 0) {
        return aErrParam;
    }
    const uint8_t readAddress = static_cast<uint8_t>(address | 1);
    const uint8_t request[] = {getIndex(), readAddress, length, m_speed};
    uint8_t reply[aPACKET_MAX_DATA] = {kCommandI2C, getIndex(), readAddress};
    uint8_t replyLength = 3;
    const aErr err = exchange(request, sizeof request, reply, &replyLength);
    if (err != aErrNone) {
        return err;
    }
    // The count comes from the device: never more than asked for nor than it carried.
    const uint8_t count = reply[3];
    if (count > length || count > replyLength - kReplyHeader) {
        return aErrSize;
    }
    if (count != 0) {
        std::memcpy(data, reply + kReplyHeader, count);
    }
    return aErrNone;
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data)
{
    if (length > kMaxTransfer) {
        return aErrParam;
    }
    if (data == nullptr && length != 0) {
        return aErrParam;
    }
    uint8_t request[4 + kMaxTransfer] = {getIndex(), address, length, m_speed};
    if (length != 0) {
        std::memcpy(request + 4, data, length);
    }
    uint8_t reply[aPACKET_MAX_DATA] = {kCommandI2C, getIndex(), address, 0};
    uint8_t replyLength = 4;
    return exchange(request, static_cast<uint8_t>(4 + length), reply, &replyLength);
}

aErr I2CClass::setPullup(bool on)
{
    const uint8_t request[] = {getIndex(), kPullupAddress, static_cast<uint8_t>(on ? 1 : 0)};
    uint8_t reply[aPACKET_MAX_DATA] = {kCommandI2C, getIndex(), kPullupAddress};
    uint8_t replyLength = 3;
    return exchange(request, sizeof request, reply, &replyLength);
}

// One request out and its reply in: reply holds the replyLength bytes the reply must
// begin with, and afterwards the whole reply. Every transfer ends in the device's status
// byte, so a reply too short to carry it is a bad packet.
aErr I2CClass::exchange(const uint8_t* request, uint8_t requestLength, uint8_t* reply, uint8_t* replyLength)
{
    aErr err = sendPacket(kCommandI2C, requestLength, request);
    if (err != aErrNone) {
        return err;
    }
    err = receivePacket(reply, replyLength, reply);
    if (err != aErrNone) {
        return err;
    }
    if (*replyLength < kReplyHeader) {
        return aErrPacket;
    }
    return sStatus(reply[4]);
}

} // namespace Morvellan
} // namespace Quorvane
