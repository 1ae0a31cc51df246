// Entities: the addressable function blocks inside a module (a digital pin, an analog input,
// the system block, a store, a clock, a rail...), each named by a class code and an index.
// aEntityClass turns get, set and call requests on an entity's numbered options into UEI
// packets to its module (aModule), sends them over the module's link and waits for the
// matching reply. The subclasses bind a class code and give the options names and widths.
//
// Every operation returns an aErr and none throws: aErrConnection without a module or a
// connected link (nothing sent), aErrTimeout without a matching reply, aErrIO for a reply of
// the wrong length, else the module's own code from an error reply. Requests may come from
// any thread; two requests to the same entity and option in flight at once may each take the
// other's reply. The module and its link must outlive the entity.
#ifndef aMORVELLAN2_AENTITYCLASS_H
#define aMORVELLAN2_AENTITYCLASS_H

#include <stdint.h>

#include "aErr.h"
#include "aModule.h"
#include "aMorvellan2Export.h"

class aMV2_API aEntityClass {
public:
    // What a reply is compared with: filled by the requester, the value written by the
    // filter on a match.
    struct replyPattern {
        uint8_t address;
        uint8_t entityClass;
        // Set and call replies: the option or 0xC0; get replies and value reports: the option.
        uint8_t option;
        // The index without the 0x20 the request carries.
        uint8_t index;
        uint32_t value;
    };

    // No module, class code or index until init.
    aEntityClass();
    virtual ~aEntityClass();

    // Stores the three; nothing is sent. Only the low five bits of the index reach the wire.
    aErr init(aModule* module, uint8_t entityClass, uint8_t index);

    aErr callUEI(uint8_t option);
    aErr setUEI8(uint8_t option, uint8_t value);
    aErr setUEI16(uint8_t option, uint16_t value);
    aErr setUEI32(uint8_t option, uint32_t value);
    // The reply must carry exactly the value's width; value is written only on success.
    aErr getUEI8(uint8_t option, uint8_t& value);
    aErr getUEI16(uint8_t option, uint16_t& value);
    aErr getUEI32(uint8_t option, uint32_t& value);
    aErr getUEI8(uint8_t option, uint8_t subIndex, uint8_t& value);
    // Sends nothing: waits up to timeout ms for a 32-bit value report of this option (as
    // getUEI32 takes its reply).
    aErr awaitUEI32Val(uint32_t option, uint32_t& value, uint32_t timeout = 1000);
    // Sends nothing: drops every queued packet of this entity and option. 0, or
    // aErrConnection without a module or link.
    aErr drainUEI(uint32_t option);

    // Accepts a packet from the pattern's module with its class code, option byte and index
    // (low five bits); decodes a 1, 2 or 4-byte value (reply length 4, 5 or 7) into it.
    static bool sUEIFilter(uint8_t address, const uint8_t* data, uint8_t length, const void* pattern);

protected:
    // The signed readings: a temporary set to 0 is read and always copied out, so a failed
    // read leaves 0.
    aErr getSigned32(uint8_t option, int32_t& value);

    aModule* mModule;
    uint8_t mClass;
    uint8_t mIndex;

private:
    aErr set(uint8_t option, const uint8_t* value, uint8_t width);
    aErr get(uint8_t option, const uint8_t* extra, uint8_t extraLength, uint8_t replyLength, uint32_t& value);
};

// A digital pin. Class code 31.
class aMV2_API aDigitalClass : public aEntityClass {
public:
    static const uint8_t kClassCode = 31;
    aDigitalClass();
    virtual ~aDigitalClass();
    aErr init(aModule* module, uint8_t index);

    aErr setConfiguration(uint8_t value);
    aErr getConfiguration(uint8_t& value);
    aErr setState(uint8_t value);
    aErr getState(uint8_t& value);
};

// An analog input or output. Class code 30.
class aMV2_API aAnalogClass : public aEntityClass {
public:
    static const uint8_t kClassCode = 30;
    aAnalogClass();
    virtual ~aAnalogClass();
    aErr init(aModule* module, uint8_t index);

    aErr setConfiguration(uint8_t value);
    aErr getConfiguration(uint8_t& value);
    aErr setValue(uint16_t value);
    aErr getValue(uint16_t& value);
};

// The module's system block. Class code 3.
class aMV2_API aSystemClass : public aEntityClass {
public:
    static const uint8_t kClassCode = 3;
    aSystemClass();
    virtual ~aSystemClass();
    aErr init(aModule* module, uint8_t index);

    aErr getModule(uint8_t& value);
    aErr setRouter(uint8_t value);
    aErr getRouter(uint8_t& value);
    aErr setHBInterval(uint8_t value);
    aErr getHBInterval(uint8_t& value);
    // Any non-zero value switches the LED on (1 is sent).
    aErr setLED(uint8_t value);
    aErr getLED(uint8_t& value);
    // Sleeps the calling thread for ms through the connection; the module is sent nothing.
    // aErrConnection without a module or link, else 0.
    aErr setSleep(uint32_t ms);
    aErr setBootSlot(uint8_t value);
    aErr getBootSlot(uint8_t& value);
    aErr getVersion(uint32_t& value);
    aErr getModel(uint8_t& value);
    aErr getSerialNumber(uint32_t& value);
    aErr save();
    aErr reset();
    aErr getInputVoltage(uint32_t& value);
    aErr getModuleHardwareOffset(uint8_t& value);
    aErr getModuleBaseAddress(uint8_t& value);
    aErr setModuleSoftwareOffset(uint8_t value);
    aErr getModuleSoftwareOffset(uint8_t& value);
};

// A store of slots. Class code 77.
class aMV2_API aStoreClass : public aEntityClass {
public:
    static const uint8_t kClassCode = 77;
    aStoreClass();
    virtual ~aStoreClass();
    aErr init(aModule* module, uint8_t index);

    aErr slotEnable(uint8_t slot);
    aErr slotDisable(uint8_t slot);
    aErr getSlotState(uint8_t slot, uint8_t& value);
    // The store-slot commands of the connection, with this entity's index as the store:
    // a buffer written into the slot, the slot read into a buffer (length: the bytes read, 0
    // when no count came back), the slot's capacity and size. aErrConnection without a
    // module or link, else the connection's result.
    aErr loadSlot(uint8_t slot, const uint8_t* data, uint16_t length);
    aErr unloadSlot(uint8_t* buffer, uint16_t capacity, uint16_t& length, uint8_t slot);
    aErr getSlotCapacity(uint8_t slot, uint16_t& capacity);
    aErr getSlotSize(uint8_t slot, uint16_t& size);
};

// The real-time clock. Class code 83.
class aMV2_API aClockClass : public aEntityClass {
public:
    static const uint8_t kClassCode = 83;
    aClockClass();
    virtual ~aClockClass();
    aErr init(aModule* module, uint8_t index);

    aErr setYear(uint16_t value);
    aErr getYear(uint16_t& value);
    aErr setMonth(uint8_t value);
    aErr getMonth(uint8_t& value);
    aErr setDay(uint8_t value);
    aErr getDay(uint8_t& value);
    aErr setHour(uint8_t value);
    aErr getHour(uint8_t& value);
    aErr setMinute(uint8_t value);
    aErr getMinute(uint8_t& value);
    aErr setSecond(uint8_t value);
    aErr getSecond(uint8_t& value);
};

// A program slot's entry point. Class code 5.
class aMV2_API aAppClass : public aEntityClass {
public:
    static const uint8_t kClassCode = 5;
    aAppClass();
    virtual ~aAppClass();
    aErr init(aModule* module, uint8_t index);

    aErr execute(uint32_t value);
    // Drains earlier results, starts the program with the parameter and waits up to timeout
    // ms for its 32-bit result; a failed start is returned without waiting.
    aErr execute(uint32_t parameter, uint32_t& result, uint32_t timeout = 1000);
};

// A temperature sensor. Class code 33.
class aMV2_API aTemperatureClass : public aEntityClass {
public:
    static const uint8_t kClassCode = 33;
    aTemperatureClass();
    virtual ~aTemperatureClass();
    aErr init(aModule* module, uint8_t index);

    // A failed read leaves 0.
    aErr getMicroCelsius(int32_t& value);
};

// A switched channel multiplexer. Class code 6.
class aMV2_API aMuxClass : public aEntityClass {
public:
    static const uint8_t kClassCode = 6;
    aMuxClass();
    virtual ~aMuxClass();
    aErr init(aModule* module, uint8_t index);

    aErr setChannelEnable(uint8_t channel);
    aErr setChannelDisable(uint8_t channel);
    aErr getChannelState(uint8_t channel, uint8_t& value);
    aErr getUpstreamState(uint8_t& value);
    aErr getOverCurrentState(uint8_t channel, uint8_t& value);
    aErr SetUpstreamMode(uint8_t value);
    aErr getUpstreamMode(uint8_t& value);
};

// A power rail. Class code 32.
class aMV2_API aRailClass : public aEntityClass {
public:
    static const uint8_t kClassCode = 32;
    aRailClass();
    virtual ~aRailClass();
    aErr init(aModule* module, uint8_t index);

    aErr setVoltage(int32_t value);
    // A failed read leaves 0.
    aErr getVoltage(int32_t& value);
    // A failed read leaves 0.
    aErr getCurrent(int32_t& value);
    aErr setCurrentLimit(int32_t value);
    // A failed read leaves 0.
    aErr getCurrentLimit(int32_t& value);
    // A failed read leaves 0.
    aErr getTemperature(int32_t& value);
    aErr setEnableExternal(uint8_t value);
    aErr getEnableExternal(uint8_t& value);
    aErr setKelvinSensingMode(uint8_t value);
    aErr getKelvinSensingMode(uint8_t& value);
    aErr getKelvinSensingState(uint8_t& value);
    aErr setOperationalMode(uint8_t value);
    aErr getOperationalMode(uint8_t& value);
    aErr getOperationalState(uint8_t& value);
};

// A pointer into a store or the module's memory. Class code 7.
class aMV2_API aPointerClass : public aEntityClass {
public:
    static const uint8_t kClassCode = 7;
    aPointerClass();
    virtual ~aPointerClass();
    aErr init(aModule* module, uint8_t index);

    aErr setOffset(uint8_t value);
    aErr getOffset(uint8_t& value);
    aErr setMode(uint8_t value);
    aErr getMode(uint8_t& value);
    aErr setTransferStore(uint8_t value);
    aErr getTransferStore(uint8_t& value);
    aErr setChar(uint8_t value);
    aErr getChar(uint8_t& value);
    aErr setShort(uint16_t value);
    aErr getShort(uint16_t& value);
    aErr setInt(uint32_t value);
    aErr getInt(uint32_t& value);
    aErr setTransferToStore(uint8_t value);
    aErr setTransferFromStore(uint8_t value);
};

// A timer (it shares the system block's class code). Class code 3.
class aMV2_API aTimerClass : public aEntityClass {
public:
    static const uint8_t kClassCode = 3;
    aTimerClass();
    virtual ~aTimerClass();
    aErr init(aModule* module, uint8_t index);

    aErr setExpiration(uint32_t value);
    aErr getExpiration(uint32_t& value);
    aErr setMode(uint8_t value);
    aErr getMode(uint8_t& value);
};

#endif
