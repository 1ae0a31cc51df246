// The device's firmware-upgrade command (0x5F) over a connected Module: starts the
// resident loader, streams loader and firmware blocks of a BIRD file into it in data
// packets with a byte-sum check per transfer, has the device write each piece, and
// finally reboots it. The caller picks the blocks and their order; one entity serves one
// phase (loader or firmware) and is built anew after a failure.
//
// A block is [address BE32][payload...], as BIRD blocks are stored.
#ifndef UPDATER_UPDATERENTITY_H
#define UPDATER_UPDATERENTITY_H

#include <cstdint>

#include "EntityClass.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "aError.h"

class UpdaterEntity : public Quorvane::Morvellan::EntityClass {
public:
    // Command byte and options of the upgrade command.
    static constexpr uint8_t cmdUPGRADE = 0x5F;
    static constexpr uint8_t val_UPGRADE_INIT = 0;
    static constexpr uint8_t val_UPGRADE_DATA = 1;
    static constexpr uint8_t val_UPGRADE_LOAD = 2;
    static constexpr uint8_t val_UPGRADE_PREPARE = 3;
    static constexpr uint8_t val_UPGRADE_SUM = 4;
    static constexpr uint8_t val_UPGRADE_WRITE = 5;
    static constexpr uint8_t val_UPGRADE_REBOOT = 6;
    static constexpr uint8_t val_UPGRADE_REPLY = 7;

    // Payload bytes one DATA packet carries.
    static constexpr uint32_t kChunk = 26;
    // Sends of one DATA chunk beyond the first while the device answers another count.
    static constexpr int kDataResends = 3;
    // The reboot poll: its period and how many polls before giving up on the link drop.
    static constexpr int kRebootPollMs = 250;
    static constexpr int kRebootPolls = 120;
    // Reconnect attempts per series (saved serial, then the default serial).
    static constexpr int kReconnectAttempts = 5;
    // The serial number a device in its loader answers to when it has lost its own.
    static constexpr uint32_t kDefaultSerial = 0xBADFBFBE;

    UpdaterEntity();
    ~UpdaterEntity() override;

    // The module is not owned and must outlive the entity's use. validate: every block
    // transfer ends with a sum check; noWait: LoaderReboot returns after one poll.
    void init(Quorvane::Morvellan::Module* module, uint8_t index, bool validate, bool noWait);

    // Every operation returns 0 on success; aErrResource without a module, aErrParam for
    // a block shorter than its 4 address bytes.
    aErr LoaderInit();
    // blockSize is written only on success (the device's piece size for FirmwareTransfer).
    aErr TransferPrepare(const uint8_t* data, uint32_t length, uint8_t header, uint16_t& blockSize);
    aErr LoaderTransfer(const uint8_t* data, uint32_t length);
    aErr FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize, UpdaterDisplayInterface& display);
    aErr FirmwareWrite(uint16_t length);
    // aErrTimeout when the loader does not answer, even after reconnecting.
    aErr LoaderStart();
    // The result is the send's: whether the link drops afterwards changes nothing.
    aErr LoaderReboot(UpdaterDisplayInterface& display);

    // What the device did wrong in the last failed operation, in words ("transfer sum
    // mismatch"), or null when the failure was the link's own (its aErr says it). Several
    // device refusals share one aErr, so the code alone cannot tell the user which it was.
    const char* failureCause() const { return m_cause; }

private:
    // Sends length bytes in DATA packets, then (validate set) checks the device's sum of
    // exactly these bytes. counter counts accepted packets.
    aErr _block_transfer(const uint8_t* data, uint32_t length, uint32_t& counter);
    aErr _reconnect(uint32_t delayMs);
    // Sends [option, data...] under the upgrade command.
    aErr sendOption(uint8_t option, const uint8_t* data, uint8_t length);
    // Awaits the reply [0x5F, option]; buffer is cleared first, length gets its size.
    aErr awaitReply(uint8_t option, uint8_t* buffer, uint8_t& length);

    Quorvane::Morvellan::Module* m_module = nullptr;
    bool m_validate = true;
    bool m_noWait = false;
    const char* m_cause = nullptr;
};

#endif
