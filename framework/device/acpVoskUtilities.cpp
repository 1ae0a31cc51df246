// acpVosk's utilities beside the device commands: the module serial number, the memory-lock
// test, the build number and the motion prescaler codes.
#include <cmath>

#include "acpVosk.h"
#include "acpVoskCommandsInternal.h"

namespace {

// VAL indexes of the serial number's halves, and the lockable memory location.
constexpr uint8_t kSerialHigh = 11;
constexpr uint8_t kSerialLow = 12;
constexpr uint16_t kLockableLocation = 1023;

// VAL_GET that tells a missing (or undecodable) reply from a value that happens to be all ones.
bool valueOf(acpVosk& link, uint8_t address, uint8_t index, uint32_t* value)
{
    const uint8_t request[] = {0x11, index};
    link.sendPacket(link.createPacket(address, sizeof request, request));
    acpPacket* reply = link.awaitPacket(address, 0x82);
    const bool got = reply != nullptr && acpVoskCmd_ValueOf(reply->getData(), reply->getLength(), value);
    delete reply;
    return got;
}

// MEM_RD of one byte that tells whether a reply came.
bool readByte(acpVosk& link, uint8_t address, uint16_t location, uint8_t* byte)
{
    const uint8_t request[] = {0x0F, static_cast<uint8_t>(location >> 8), static_cast<uint8_t>(location), 1};
    link.sendPacket(link.createPacket(address, sizeof request, request));
    acpPacket* reply = link.awaitPacket(address, 0x0F);
    const bool got = reply != nullptr && acpVoskCmd_DecodeMemRead(reply->getData(), reply->getLength(), 1, byte);
    delete reply;
    return got;
}

constexpr double kMotoClock = 10000000.0;
constexpr float kMotoLowest = 2441.41f;

}  // namespace

uint32_t acpVosk::getSerialNumber(uint8_t address)
{
    uint32_t high = 0;
    uint32_t low = 0;
    // Without both halves there is no serial number; all ones says so rather than a number
    // made of one half and a run of ones.
    if (!valueOf(*this, address, kSerialHigh, &high) || !valueOf(*this, address, kSerialLow, &low)) {
        return 0xFFFFFFFFu;
    }
    return ((high & 0xFFFFu) << 16) | (low & 0xFFFFu);
}

bool acpVosk::eepromIsLocked(uint8_t address)
{
    uint8_t original = 0;
    // Without the byte as it was, a test write could not be undone: write nothing and assume
    // the worst.
    if (!readByte(*this, address, kLockableLocation, &original)) {
        return true;
    }
    const uint8_t complement = static_cast<uint8_t>(~original);
    MEM_WR(address, kLockableLocation, &complement, 1);
    uint8_t readBack = 0;
    const bool answered = readByte(*this, address, kLockableLocation, &readBack);
    const bool locked = !answered || readBack != complement;
    // The test must leave the byte as it found it: put it back whenever the complement may
    // have landed (not locked, or unknown for want of an answer).
    if (!locked || !answered) {
        MEM_WR(address, kLockableLocation, &original, 1);
    }
    return locked;
}

uint32_t acpVosk::getSoftwareBuildNumber()
{
    return 0x21000001u;
}

void acpVosk::convertToMoto1Frequency(float& frequency, int8_t& high, int8_t& low)
{
    unsigned code = 0x2FF;
    if (std::isnan(frequency) || frequency < kMotoLowest) {
        frequency = kMotoLowest;
    } else if (frequency > static_cast<float>(kMotoClock)) {
        frequency = static_cast<float>(kMotoClock);
        code = 0;
    } else {
        double scale = 1.0;
        for (unsigned k = 0; k < 3; ++k, scale *= 4.0) {
            const double n = std::trunc(1.0 / (scale * static_cast<double>(frequency) * 1e-7) - 1.0);
            if (n < 256.0) {
                const unsigned steps = n < 0.0 ? 0u : static_cast<unsigned>(n);
                code = 256u * k + steps;
                frequency = static_cast<float>(1.0 / (scale * (steps + 1) * 1e-7));
                break;
            }
        }
    }
    high = static_cast<int8_t>(static_cast<uint8_t>(code >> 8));
    low = static_cast<int8_t>(static_cast<uint8_t>(code));
}

int acpVosk::convertFromMoto1Frequency(int16_t code)
{
    // In floating point: 4 to the power of a whole byte overflows any integer, and the
    // divisor is at least 1.
    const unsigned bits = static_cast<uint16_t>(code);
    const double low = bits & 0xFFu;
    const double high = (bits >> 8) & 0xFFu;
    return static_cast<int>(std::trunc(kMotoClock / ((low + 1.0) * std::pow(4.0, high))));
}
