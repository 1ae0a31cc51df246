/*
 * SystemClass is bound by init to command 3 and an index. Each accessor then maps to one option
 * number and forwards to the EntityClass helper of matching width: getUEI8 or setUEI8, getUEI32 or
 * setUEI32, callUEI, or the byte-buffer helpers. Signed readings pass through sGetSigned. Option
 * 31 is exposed both as one byte and as a list of 32-bit words.
 */
#include "SystemClass.h"

#include <cstdint>
#include <limits>

namespace Quorvane {
namespace Morvellan {

namespace {

// This command number is passed to EntityClass::init, and every option below is sent under it.
constexpr uint8_t kCommandSystem = 3;

// Option values 5, 17 to 19, 30 and 39 have no accessor here.
enum : uint8_t {
    kOptionModule = 1,
    kOptionRouter = 2,
    kOptionHBInterval = 3,
    kOptionLED = 4,
    kOptionBootSlot = 6,
    kOptionVersion = 7,
    kOptionModel = 8,
    kOptionSerialNumber = 9,
    kOptionSave = 10,
    kOptionReset = 11,
    kOptionInputVoltage = 12,
    kOptionModuleHardwareOffset = 13,
    kOptionModuleBaseAddress = 14,
    kOptionModuleSoftwareOffset = 15,
    kOptionRouterAddressSetting = 16,
    kOptionRouteToMe = 20,
    kOptionInputCurrent = 21,
    kOptionUptime = 22,
    kOptionMaximumTemperature = 23,
    kOptionLogEvents = 24,
    kOptionUnregulatedVoltage = 25,
    kOptionUnregulatedCurrent = 26,
    kOptionTemperature = 27,
    kOptionMinimumTemperature = 28,
    kOptionInputPowerSource = 29,
    kOptionInputPowerBehavior = 31,
    kOptionName = 32,
    kOptionPowerLimit = 33,
    kOptionPowerLimitMax = 34,
    kOptionPowerLimitState = 35,
    kOptionResetEntityToFactoryDefaults = 36,
    kOptionResetDeviceToFactoryDefaults = 37,
    kOptionLinkInterface = 38,
    kOptionHardwareVersion = 40,
    kOptionErrors = 41,
};

// Signed readings travel as their 32-bit pattern.
aErr sGetSigned(EntityClass& entity, uint8_t option, int32_t* value)
{
    // The value is also written when the error is aErrStreamStale, so a stale reading reaches the
    // caller alongside that code. Example: the raw value 0xFFFFFFF6 becomes -10.
    if (value == nullptr) {
        return aErrParam;
    }
    uint32_t raw = 0;
    const aErr err = entity.getUEI32(option, &raw);
    if (err == aErrNone || err == aErrStreamStale) {
        *value = static_cast<int32_t>(raw);
    }
    return err;
}

} // namespace

SystemClass::~SystemClass() = default;

// Every other method here relies on the module, command and index stored by this call.
void SystemClass::init(Module* module, uint8_t index)
{
    EntityClass::init(module, kCommandSystem, index);
}

aErr SystemClass::getModule(uint8_t* address)
{
    return getUEI8(kOptionModule, address);
}

aErr SystemClass::getRouter(uint8_t* address)
{
    return getUEI8(kOptionRouter, address);
}

aErr SystemClass::setRouter(uint8_t address)
{
    return setUEI8(kOptionRouter, address);
}

aErr SystemClass::getHBInterval(uint8_t* interval)
{
    return getUEI8(kOptionHBInterval, interval);
}

aErr SystemClass::setHBInterval(uint8_t interval)
{
    return setUEI8(kOptionHBInterval, interval);
}

aErr SystemClass::getLED(uint8_t* on)
{
    return getUEI8(kOptionLED, on);
}

aErr SystemClass::setLED(uint8_t on)
{
    // Any non-zero argument is sent as 1, so for example 5 becomes 1.
    return setUEI8(kOptionLED, static_cast<uint8_t>(on != 0 ? 1 : 0));
}

aErr SystemClass::getBootSlot(uint8_t* slot)
{
    return getUEI8(kOptionBootSlot, slot);
}

aErr SystemClass::setBootSlot(uint8_t slot)
{
    return setUEI8(kOptionBootSlot, slot);
}

aErr SystemClass::getVersion(uint32_t* version)
{
    return getUEI32(kOptionVersion, version);
}

aErr SystemClass::getModel(uint8_t* model)
{
    return getUEI8(kOptionModel, model);
}

aErr SystemClass::getSerialNumber(uint32_t* serialNumber)
{
    return getUEI32(kOptionSerialNumber, serialNumber);
}

aErr SystemClass::save()
{
    // callUEI carries no value, only the option.
    return callUEI(kOptionSave);
}

aErr SystemClass::reset()
{
    return callUEI(kOptionReset);
}

aErr SystemClass::getInputVoltage(uint32_t* microvolts)
{
    return getUEI32(kOptionInputVoltage, microvolts);
}

aErr SystemClass::getModuleHardwareOffset(uint8_t* offset)
{
    return getUEI8(kOptionModuleHardwareOffset, offset);
}

aErr SystemClass::getModuleBaseAddress(uint8_t* address)
{
    return getUEI8(kOptionModuleBaseAddress, address);
}

aErr SystemClass::getModuleSoftwareOffset(uint8_t* offset)
{
    return getUEI8(kOptionModuleSoftwareOffset, offset);
}

aErr SystemClass::setModuleSoftwareOffset(uint8_t offset)
{
    return setUEI8(kOptionModuleSoftwareOffset, offset);
}

aErr SystemClass::getRouterAddressSetting(uint8_t* setting)
{
    return getUEI8(kOptionRouterAddressSetting, setting);
}

aErr SystemClass::routeToMe(uint8_t on)
{
    // The argument goes out unchanged, unlike setLED, which normalises it.
    return setUEI8(kOptionRouteToMe, on);
}

aErr SystemClass::getInputCurrent(uint32_t* current)
{
    return getUEI32(kOptionInputCurrent, current);
}

aErr SystemClass::getUptime(uint32_t* uptime)
{
    return getUEI32(kOptionUptime, uptime);
}

aErr SystemClass::getMaximumTemperature(int32_t* temperature)
{
    // Temperatures, unregulated voltage and unregulated current may be negative, so they are read
    // as signed values.
    return sGetSigned(*this, kOptionMaximumTemperature, temperature);
}

aErr SystemClass::logEvents()
{
    return callUEI(kOptionLogEvents);
}

aErr SystemClass::getUnregulatedVoltage(int32_t* voltage)
{
    return sGetSigned(*this, kOptionUnregulatedVoltage, voltage);
}

aErr SystemClass::getUnregulatedCurrent(int32_t* current)
{
    return sGetSigned(*this, kOptionUnregulatedCurrent, current);
}

aErr SystemClass::getTemperature(int32_t* temperature)
{
    return sGetSigned(*this, kOptionTemperature, temperature);
}

aErr SystemClass::getMinimumTemperature(int32_t* temperature)
{
    return sGetSigned(*this, kOptionMinimumTemperature, temperature);
}

aErr SystemClass::getInputPowerSource(uint8_t* source)
{
    return getUEI8(kOptionInputPowerSource, source);
}

aErr SystemClass::getInputPowerBehavior(uint8_t* behavior)
{
    return getUEI8(kOptionInputPowerBehavior, behavior);
}

aErr SystemClass::setInputPowerBehavior(uint8_t behavior)
{
    return setUEI8(kOptionInputPowerBehavior, behavior);
}

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, size_t count, size_t* got)
{
    // The guard keeps count * 4 from wrapping size_t. For example, a count of 3 asks for 12 bytes.
    if (count > std::numeric_limits<size_t>::max() / sizeof(uint32_t)) {
        return aErrParam;
    }
    const aErr err = getUEIBytes(kOptionInputPowerBehavior, reinterpret_cast<uint8_t*>(words),
                                 count * sizeof(uint32_t), got);
    // On an error, *got is returned without the word conversion.
    if (err != aErrNone) {
        return err;
    }
    // A partial word stays a byte count; the caller sees it by its size.
    getUEIBytesCheck(got, sizeof(uint32_t));
    return aErrNone;
}

aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, size_t count)
{
    if (count > std::numeric_limits<size_t>::max() / sizeof(uint32_t)) {
        return aErrParam;
    }
    // The words' bytes go out in memory order, with no byte swapping.
    return setUEIBytes(kOptionInputPowerBehavior, reinterpret_cast<const uint8_t*>(words),
                       count * sizeof(uint32_t));
}

aErr SystemClass::getName(uint8_t* buffer, size_t capacity, size_t* got)
{
    // The name is raw bytes with no terminator added, and capacity is given in bytes.
    return getUEIBytes(kOptionName, buffer, capacity, got);
}

aErr SystemClass::setName(const uint8_t* data, size_t length)
{
    return setUEIBytes(kOptionName, data, length);
}

aErr SystemClass::getPowerLimit(uint32_t* limit)
{
    return getUEI32(kOptionPowerLimit, limit);
}

aErr SystemClass::getPowerLimitMax(uint32_t* limit)
{
    return getUEI32(kOptionPowerLimitMax, limit);
}

aErr SystemClass::setPowerLimitMax(uint32_t limit)
{
    // Only the maximum is settable here; getPowerLimit and getPowerLimitState are read-only.
    return setUEI32(kOptionPowerLimitMax, limit);
}

aErr SystemClass::getPowerLimitState(uint32_t* state)
{
    return getUEI32(kOptionPowerLimitState, state);
}

aErr SystemClass::resetEntityToFactoryDefaults()
{
    return callUEI(kOptionResetEntityToFactoryDefaults);
}

aErr SystemClass::resetDeviceToFactoryDefaults()
{
    // Like the entity-level reset, this sends only the option, with no argument.
    return callUEI(kOptionResetDeviceToFactoryDefaults);
}

aErr SystemClass::getLinkInterface(uint8_t* linkInterface)
{
    return getUEI8(kOptionLinkInterface, linkInterface);
}

aErr SystemClass::setLinkInterface(uint8_t linkInterface)
{
    return setUEI8(kOptionLinkInterface, linkInterface);
}

aErr SystemClass::getHardwareVersion(uint32_t* version)
{
    return getUEI32(kOptionHardwareVersion, version);
}

aErr SystemClass::getErrors(uint32_t* errors)
{
    return getUEI32(kOptionErrors, errors);
}

} // namespace Morvellan
} // namespace Quorvane
