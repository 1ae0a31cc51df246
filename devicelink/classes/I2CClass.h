#pragma once

// The I2C entity (command 8) of a module: reads and writes of up to 23 bytes to a device
// on the module's I2C bus, at one of four bus speeds, and the bus pull-ups.

#include <cstdint>

#include "EntityClass.h"

namespace Quorvane {
namespace Morvellan {

class I2CClass : public EntityClass {
public:
    I2CClass() = default;
    ~I2CClass() override;

    // Binds to the module's I2C bus index; the speed goes back to 0.
    void init(Module* module, uint8_t index);

    // 0..3, used by later reads and writes; nothing is sent.
    aErr setSpeed(uint8_t speed);
    aErr getSpeed(uint8_t* speed) const;

    // address is the bus address with the read/write bit clear.
    aErr read(uint8_t address, uint8_t length, uint8_t* data);
    aErr write(uint8_t address, uint8_t length, const uint8_t* data);
    aErr setPullup(bool on);

private:
    aErr exchange(const uint8_t* request, uint8_t requestLength, uint8_t* reply, uint8_t* replyLength);

    uint8_t m_speed = 0;
};

} // namespace Morvellan
} // namespace Quorvane
