#pragma once

// The system entity (command 3) of a module: identity, routing, power and housekeeping
// options, each one entity request.

#include <cstddef>
#include <cstdint>

#include "EntityClass.h"

namespace Quorvane {
namespace Morvellan {

class SystemClass : public EntityClass {
public:
    SystemClass() = default;
    ~SystemClass() override;

    void init(Module* module, uint8_t index);

    aErr getModule(uint8_t* address);
    aErr getRouter(uint8_t* address);
    aErr setRouter(uint8_t address);
    aErr getHBInterval(uint8_t* interval);
    aErr setHBInterval(uint8_t interval);
    aErr getLED(uint8_t* on);
    // Any non-zero argument turns the LED on (sends 1).
    aErr setLED(uint8_t on);
    aErr getBootSlot(uint8_t* slot);
    aErr setBootSlot(uint8_t slot);
    aErr getVersion(uint32_t* version);
    aErr getModel(uint8_t* model);
    aErr getSerialNumber(uint32_t* serialNumber);
    aErr save();
    aErr reset();
    aErr getInputVoltage(uint32_t* microvolts);
    aErr getModuleHardwareOffset(uint8_t* offset);
    aErr getModuleBaseAddress(uint8_t* address);
    aErr getModuleSoftwareOffset(uint8_t* offset);
    aErr setModuleSoftwareOffset(uint8_t offset);
    aErr getRouterAddressSetting(uint8_t* setting);
    aErr routeToMe(uint8_t on);
    aErr getInputCurrent(uint32_t* current);
    aErr getUptime(uint32_t* uptime);
    aErr getMaximumTemperature(int32_t* temperature);
    aErr logEvents();
    aErr getUnregulatedVoltage(int32_t* voltage);
    aErr getUnregulatedCurrent(int32_t* current);
    aErr getTemperature(int32_t* temperature);
    aErr getMinimumTemperature(int32_t* temperature);
    aErr getInputPowerSource(uint8_t* source);
    aErr getInputPowerBehavior(uint8_t* behavior);
    aErr setInputPowerBehavior(uint8_t behavior);
    // The same option as a list of 32-bit words in the host's byte order. *got is a word
    // count; a byte count that is no multiple of 4 is left as it came.
    aErr getInputPowerBehaviorConfig(uint32_t* words, size_t count, size_t* got);
    aErr setInputPowerBehaviorConfig(const uint32_t* words, size_t count);
    aErr getName(uint8_t* buffer, size_t capacity, size_t* got);
    aErr setName(const uint8_t* data, size_t length);
    aErr getPowerLimit(uint32_t* limit);
    aErr getPowerLimitMax(uint32_t* limit);
    aErr setPowerLimitMax(uint32_t limit);
    aErr getPowerLimitState(uint32_t* state);
    aErr resetEntityToFactoryDefaults();
    aErr resetDeviceToFactoryDefaults();
    aErr getLinkInterface(uint8_t* linkInterface);
    aErr setLinkInterface(uint8_t linkInterface);
    aErr getHardwareVersion(uint32_t* version);
    aErr getErrors(uint32_t* errors);
};

} // namespace Morvellan
} // namespace Quorvane
