// The eleven entity classes: each binds its class code and names its options.
#include <new>

#include "aEntityClass.h"
#include "aLinkInternal.h"
#include "acpException.h"

namespace {

// A store-slot operation on the module's connection, with what the connection throws turned
// into its code.
template <class Call>
aErr sOnConnection(const aModule* module, Call call)
{
    // Without a connection the call is never made and aErrConnection comes back, so the lambda
    // never receives a null reference.
    acpVosk* connection = aLinkInternal_ModuleConnection(module);
    if (connection == nullptr) {
        return aErrConnection;
    }
    // The call's own code is passed through. An acpException becomes its code and an allocation
    // failure becomes aErrMemory. Any other exception still reaches the caller.
    try {
        return call(*connection);
    } catch (const acpException& e) {
        return e.code;
    } catch (const std::bad_alloc&) {
        return aErrMemory;
    }
}

} // namespace

// ---- aDigitalClass

aDigitalClass::aDigitalClass() : aEntityClass() {}

aDigitalClass::~aDigitalClass() {}

aErr aDigitalClass::init(aModule* module, uint8_t index)
{
    // Each class's init hands its own kClassCode, with the caller's index, to the base init and
    // returns that code unchanged. Every option request below goes through the object set up here.
    return aEntityClass::init(module, kClassCode, index);
}

aErr aDigitalClass::setConfiguration(uint8_t value)
{
    // Setter and getter of one property share an option number: configuration is option 1 and
    // state is option 2.
    return setUEI8(1, value);
}

aErr aDigitalClass::getConfiguration(uint8_t& value)
{
    return getUEI8(1, value);
}

aErr aDigitalClass::setState(uint8_t value)
{
    return setUEI8(2, value);
}

aErr aDigitalClass::getState(uint8_t& value)
{
    return getUEI8(2, value);
}

// ---- aAnalogClass

aAnalogClass::aAnalogClass() : aEntityClass() {}

aAnalogClass::~aAnalogClass() {}

aErr aAnalogClass::init(aModule* module, uint8_t index)
{
    return aEntityClass::init(module, kClassCode, index);
}

aErr aAnalogClass::setConfiguration(uint8_t value)
{
    // The analog value travels as an unsigned 16-bit option, while configuration uses the 8-bit
    // form under option 1.
    return setUEI8(1, value);
}

aErr aAnalogClass::getConfiguration(uint8_t& value)
{
    return getUEI8(1, value);
}

aErr aAnalogClass::setValue(uint16_t value)
{
    return setUEI16(2, value);
}

aErr aAnalogClass::getValue(uint16_t& value)
{
    return getUEI16(2, value);
}

// ---- aSystemClass

aSystemClass::aSystemClass() : aEntityClass() {}

aSystemClass::~aSystemClass() {}

aErr aSystemClass::init(aModule* module, uint8_t index)
{
    return aEntityClass::init(module, kClassCode, index);
}

aErr aSystemClass::getModule(uint8_t& value)
{
    // Only a getter exists for option 1, so the module value can be read here but not set.
    return getUEI8(1, value);
}

aErr aSystemClass::setRouter(uint8_t value)
{
    return setUEI8(2, value);
}

aErr aSystemClass::getRouter(uint8_t& value)
{
    return getUEI8(2, value);
}

aErr aSystemClass::setHBInterval(uint8_t value)
{
    return setUEI8(3, value);
}

aErr aSystemClass::getHBInterval(uint8_t& value)
{
    return getUEI8(3, value);
}

aErr aSystemClass::setLED(uint8_t value)
{
    // Any nonzero value is sent as 1, so 200 goes out as 1 and 0 stays 0. getLED returns whatever
    // option 4 reports, without normalising it.
    return setUEI8(4, value != 0 ? 1 : 0);
}

aErr aSystemClass::getLED(uint8_t& value)
{
    return getUEI8(4, value);
}

aErr aSystemClass::setBootSlot(uint8_t value)
{
    return setUEI8(6, value);
}

aErr aSystemClass::getBootSlot(uint8_t& value)
{
    return getUEI8(6, value);
}

aErr aSystemClass::getVersion(uint32_t& value)
{
    // Version, serial number and input voltage are read as unsigned 32-bit options. The other
    // system options use the 8-bit form.
    return getUEI32(7, value);
}

aErr aSystemClass::getModel(uint8_t& value)
{
    return getUEI8(8, value);
}

aErr aSystemClass::getSerialNumber(uint32_t& value)
{
    return getUEI32(9, value);
}

aErr aSystemClass::save()
{
    // save and reset take no value from the caller. Only the code of the request comes back.
    return callUEI(10);
}

aErr aSystemClass::reset()
{
    return callUEI(11);
}

aErr aSystemClass::getInputVoltage(uint32_t& value)
{
    return getUEI32(12, value);
}

aErr aSystemClass::getModuleHardwareOffset(uint8_t& value)
{
    return getUEI8(13, value);
}

aErr aSystemClass::getModuleBaseAddress(uint8_t& value)
{
    return getUEI8(14, value);
}

aErr aSystemClass::setModuleSoftwareOffset(uint8_t value)
{
    return setUEI8(15, value);
}

aErr aSystemClass::getModuleSoftwareOffset(uint8_t& value)
{
    return getUEI8(15, value);
}

// ---- aStoreClass

aStoreClass::aStoreClass() : aEntityClass() {}

aStoreClass::~aStoreClass() {}

aErr aStoreClass::init(aModule* module, uint8_t index)
{
    return aEntityClass::init(module, kClassCode, index);
}

aErr aStoreClass::slotEnable(uint8_t slot)
{
    // Enable and disable send the slot number as the value of options 1 and 2. getSlotState
    // instead passes the slot alongside option 3 and reads one byte back.
    return setUEI8(1, slot);
}

aErr aStoreClass::slotDisable(uint8_t slot)
{
    return setUEI8(2, slot);
}

aErr aStoreClass::getSlotState(uint8_t slot, uint8_t& value)
{
    return getUEI8(3, slot, value);
}

// ---- aClockClass

aClockClass::aClockClass() : aEntityClass() {}

aClockClass::~aClockClass() {}

aErr aClockClass::init(aModule* module, uint8_t index)
{
    return aEntityClass::init(module, kClassCode, index);
}

aErr aClockClass::setYear(uint16_t value)
{
    return setUEI16(1, value);
}

aErr aClockClass::getYear(uint16_t& value)
{
    return getUEI16(1, value);
}

aErr aClockClass::setMonth(uint8_t value)
{
    return setUEI8(2, value);
}

aErr aClockClass::getMonth(uint8_t& value)
{
    return getUEI8(2, value);
}

aErr aClockClass::setDay(uint8_t value)
{
    return setUEI8(3, value);
}

aErr aClockClass::getDay(uint8_t& value)
{
    return getUEI8(3, value);
}

aErr aClockClass::setHour(uint8_t value)
{
    return setUEI8(4, value);
}

aErr aClockClass::getHour(uint8_t& value)
{
    return getUEI8(4, value);
}

aErr aClockClass::setMinute(uint8_t value)
{
    return setUEI8(5, value);
}

aErr aClockClass::getMinute(uint8_t& value)
{
    return getUEI8(5, value);
}

aErr aClockClass::setSecond(uint8_t value)
{
    return setUEI8(6, value);
}

aErr aClockClass::getSecond(uint8_t& value)
{
    return getUEI8(6, value);
}

// ---- aAppClass

aAppClass::aAppClass() : aEntityClass() {}

aAppClass::~aAppClass() {}

aErr aAppClass::init(aModule* module, uint8_t index)
{
    return aEntityClass::init(module, kClassCode, index);
}

aErr aAppClass::execute(uint32_t value)
{
    // This overload only starts the run through option 1. The three-argument execute below also
    // waits for the result on option 2.
    return setUEI32(1, value);
}

// ---- aTemperatureClass

aTemperatureClass::aTemperatureClass() : aEntityClass() {}

aTemperatureClass::~aTemperatureClass() {}

aErr aTemperatureClass::init(aModule* module, uint8_t index)
{
    return aEntityClass::init(module, kClassCode, index);
}

aErr aTemperatureClass::getMicroCelsius(int32_t& value)
{
    // Option 1 is read in its signed 32-bit form, so negative readings keep their sign.
    return getSigned32(1, value);
}

// ---- aMuxClass

aMuxClass::aMuxClass() : aEntityClass() {}

aMuxClass::~aMuxClass() {}

aErr aMuxClass::init(aModule* module, uint8_t index)
{
    return aEntityClass::init(module, kClassCode, index);
}

aErr aMuxClass::setChannelEnable(uint8_t channel)
{
    // Channels are handled like store slots: the channel number is the value of options 1 and 2.
    // Its state and over-current flag are read by passing the channel with options 3 and 6.
    return setUEI8(1, channel);
}

aErr aMuxClass::setChannelDisable(uint8_t channel)
{
    return setUEI8(2, channel);
}

aErr aMuxClass::getChannelState(uint8_t channel, uint8_t& value)
{
    return getUEI8(3, channel, value);
}

aErr aMuxClass::getUpstreamState(uint8_t& value)
{
    return getUEI8(5, value);
}

aErr aMuxClass::getOverCurrentState(uint8_t channel, uint8_t& value)
{
    return getUEI8(6, channel, value);
}

aErr aMuxClass::SetUpstreamMode(uint8_t value)
{
    return setUEI8(7, value);
}

aErr aMuxClass::getUpstreamMode(uint8_t& value)
{
    return getUEI8(7, value);
}

// ---- aRailClass

aRailClass::aRailClass() : aEntityClass() {}

aRailClass::~aRailClass() {}

aErr aRailClass::init(aModule* module, uint8_t index)
{
    return aEntityClass::init(module, kClassCode, index);
}

aErr aRailClass::setVoltage(int32_t value)
{
    // The signed value is sent through the unsigned 32-bit setter. The conversion keeps the bit
    // pattern, so -5000 goes out as 4294962296, and getVoltage reads option 1 back as signed.
    return setUEI32(1, static_cast<uint32_t>(value));
}

aErr aRailClass::getVoltage(int32_t& value)
{
    return getSigned32(1, value);
}

aErr aRailClass::getCurrent(int32_t& value)
{
    return getSigned32(2, value);
}

aErr aRailClass::setCurrentLimit(int32_t value)
{
    // As with the voltage, the limit is sent unsigned and read back through getSigned32 on the
    // same option 3.
    return setUEI32(3, static_cast<uint32_t>(value));
}

aErr aRailClass::getCurrentLimit(int32_t& value)
{
    return getSigned32(3, value);
}

aErr aRailClass::getTemperature(int32_t& value)
{
    return getSigned32(4, value);
}

aErr aRailClass::setEnableExternal(uint8_t value)
{
    return setUEI8(5, value);
}

aErr aRailClass::getEnableExternal(uint8_t& value)
{
    return getUEI8(5, value);
}

aErr aRailClass::setKelvinSensingMode(uint8_t value)
{
    return setUEI8(7, value);
}

aErr aRailClass::getKelvinSensingMode(uint8_t& value)
{
    return getUEI8(7, value);
}

aErr aRailClass::getKelvinSensingState(uint8_t& value)
{
    return getUEI8(8, value);
}

aErr aRailClass::setOperationalMode(uint8_t value)
{
    return setUEI8(9, value);
}

aErr aRailClass::getOperationalMode(uint8_t& value)
{
    return getUEI8(9, value);
}

aErr aRailClass::getOperationalState(uint8_t& value)
{
    return getUEI8(10, value);
}

// ---- aPointerClass

aPointerClass::aPointerClass() : aEntityClass() {}

aPointerClass::~aPointerClass() {}

aErr aPointerClass::init(aModule* module, uint8_t index)
{
    return aEntityClass::init(module, kClassCode, index);
}

aErr aPointerClass::setOffset(uint8_t value)
{
    return setUEI8(1, value);
}

aErr aPointerClass::getOffset(uint8_t& value)
{
    return getUEI8(1, value);
}

aErr aPointerClass::setMode(uint8_t value)
{
    return setUEI8(2, value);
}

aErr aPointerClass::getMode(uint8_t& value)
{
    return getUEI8(2, value);
}

aErr aPointerClass::setTransferStore(uint8_t value)
{
    return setUEI8(3, value);
}

aErr aPointerClass::getTransferStore(uint8_t& value)
{
    return getUEI8(3, value);
}

aErr aPointerClass::setChar(uint8_t value)
{
    return setUEI8(4, value);
}

aErr aPointerClass::getChar(uint8_t& value)
{
    return getUEI8(4, value);
}

aErr aPointerClass::setShort(uint16_t value)
{
    // Char, short and int are the 8-, 16- and 32-bit forms, on options 4, 5 and 6.
    return setUEI16(5, value);
}

aErr aPointerClass::getShort(uint16_t& value)
{
    return getUEI16(5, value);
}

aErr aPointerClass::setInt(uint32_t value)
{
    return setUEI32(6, value);
}

aErr aPointerClass::getInt(uint32_t& value)
{
    return getUEI32(6, value);
}

aErr aPointerClass::setTransferToStore(uint8_t value)
{
    // Options 7 and 8 only have setters here; nothing in this class reads them back.
    return setUEI8(7, value);
}

aErr aPointerClass::setTransferFromStore(uint8_t value)
{
    return setUEI8(8, value);
}

// ---- aTimerClass

aTimerClass::aTimerClass() : aEntityClass() {}

aTimerClass::~aTimerClass() {}

aErr aTimerClass::init(aModule* module, uint8_t index)
{
    return aEntityClass::init(module, kClassCode, index);
}

aErr aTimerClass::setExpiration(uint32_t value)
{
    // The expiration is an unsigned 32-bit option 1. Mode is option 2, read and written as one
    // byte.
    return setUEI32(1, value);
}

aErr aTimerClass::getExpiration(uint32_t& value)
{
    return getUEI32(1, value);
}

aErr aTimerClass::setMode(uint8_t value)
{
    return setUEI8(2, value);
}

aErr aTimerClass::getMode(uint8_t& value)
{
    return getUEI8(2, value);
}

// ---- the operations that are not plain UEI requests

aErr aSystemClass::setSleep(uint32_t ms)
{
    // Without a connection nothing waits and aErrConnection is returned.
    acpVosk* connection = aLinkInternal_ModuleConnection(mModule);
    if (connection == nullptr) {
        return aErrConnection;
    }
    // The link has no sleep command for the module: the caller is the one who rests.
    try {
        // An acpException from the wait is dropped, so aErrNone is returned even when the wait did
        // not run its full length. Other exceptions still reach the caller.
        connection->sleep(ms);
    } catch (const acpException&) {
    }
    return aErrNone;
}

aErr aAppClass::execute(uint32_t parameter, uint32_t& result, uint32_t timeout)
{
    // A result left over from an earlier run must not pass for this one's.
    (void)drainUEI(2);
    // If the start fails its code is returned at once. No wait happens and result is left as the
    // caller passed it.
    const aErr started = setUEI32(1, parameter);
    if (started != aErrNone) {
        return started;
    }
    // The result is whatever awaitUEI32Val delivers for option 2 within timeout. Its code, a
    // timeout included, is returned as is.
    return awaitUEI32Val(2, result, timeout);
}

aErr aStoreClass::loadSlot(uint8_t slot, const uint8_t* data, uint16_t length)
{
    return sOnConnection(mModule, [&](acpVosk& connection) {
        // The module's address and this entity's index pick the store, and slot picks the slot
        // within it. Data and length go to the connection unchanged, so any size check is the
        // connection's.
        return connection.loadStoreSlot(mModule->getAddress(), mIndex, slot, data, length);
    });
}

aErr aStoreClass::unloadSlot(uint8_t* buffer, uint16_t capacity, uint16_t& length, uint8_t slot)
{
    // Nothing read until a count comes back; only a finished read gives one.
    length = 0;
    // Count starts at 0, so a missing connection or a thrown exception leaves length at 0.
    unsigned long count = 0;
    const aErr result = sOnConnection(mModule, [&](acpVosk& connection) {
        return connection.unloadStoreSlot(mModule->getAddress(), mIndex, slot, buffer, capacity, &count);
    });
    // Length comes from count even when result is an error, and is never more than capacity. A
    // count of 300 with a capacity of 256 gives 256.
    length = static_cast<uint16_t>(count > capacity ? capacity : count);
    return result;
}

aErr aStoreClass::getSlotCapacity(uint8_t slot, uint16_t& capacity)
{
    // Capacity is written only by the connection. When there is no connection or the call throws,
    // the caller's variable keeps its old value.
    return sOnConnection(mModule, [&](acpVosk& connection) {
        return connection.storeSlotCapacity(mModule->getAddress(), mIndex, slot, capacity);
    });
}

aErr aStoreClass::getSlotSize(uint8_t slot, uint16_t& size)
{
    // Size is read the same way as capacity. Without a connection the caller's size is left
    // untouched and aErrConnection comes back.
    return sOnConnection(mModule, [&](acpVosk& connection) {
        return connection.storeSlotSize(mModule->getAddress(), mIndex, slot, size);
    });
}
