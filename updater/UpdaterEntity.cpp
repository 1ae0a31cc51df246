/*
 * Drives the device's upgrade command through a fixed series of request-and-reply exchanges, each
 * sent by sendOption and answered through awaitReply into a cleared buffer. A caller brings up the
 * loader with LoaderInit and LoaderStart, sends loader blocks with LoaderTransfer, and sends
 * firmware with TransferPrepare followed by FirmwareTransfer. FirmwareTransfer cuts the payload
 * into device-sized pieces, streams each through _block_transfer in 26-byte DATA packets and has
 * FirmwareWrite commit it; LoaderReboot comes last. Every public operation first clears m_cause,
 * so failureCause describes only the latest failure. _reconnect restores the link when the loader
 * start drops it.
 */
#include "UpdaterEntity.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Log.h"
#include "UpdaterSleep.h"
#include "aPacket.h"

using Quorvane::Morvellan::Module;

namespace {

// Size of the address prefix that the transfer methods strip before sending a payload.
constexpr uint32_t kAddressBytes = 4;

// Reply sizes below which a reply carries less than its layout.
constexpr uint8_t kInitReply = 6;
// Layout [0x5F, DATA, count], where count is the number of bytes the device took.
constexpr uint8_t kDataReply = 3;
// Layout [0x5F, REPLY, status]; a status of 0 means the device accepted.
constexpr uint8_t kStatusReply = 3;
// The status byte followed by a big-endian 16-bit block size.
constexpr uint8_t kPrepareReply = 5;
// The status byte followed by the device's big-endian 32-bit byte sum.
constexpr uint8_t kSumReply = 7;

// Reads four bytes, most significant first: 00 00 10 00 gives 0x1000 (4096).
uint32_t sBE32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Reads two bytes, most significant first: 01 00 gives 256. The shift runs in int, so no bits are
// lost before the cast.
uint16_t sBE16(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

} // namespace

UpdaterEntity::UpdaterEntity() = default;

UpdaterEntity::~UpdaterEntity() = default;

// The settings are stored before EntityClass::init, which receives the upgrade command byte and
// the index.
void UpdaterEntity::init(Module* module, uint8_t index, bool validate, bool noWait)
{
    m_module = module;
    m_validate = validate;
    m_noWait = noWait;
    EntityClass::init(module, cmdUPGRADE, index);
}

aErr UpdaterEntity::sendOption(uint8_t option, const uint8_t* data, uint8_t length)
{
    // The data after the command byte: the option, then the option's bytes.
    uint8_t packet[aPACKET_MAX_DATA - 1] = {option};
    // Data beyond what fits after the option byte is dropped, not split. A 26-byte DATA chunk
    // becomes a 27-byte packet.
    const uint8_t n = std::min<uint8_t>(length, sizeof packet - 1);
    if (n > 0) {
        std::memcpy(packet + 1, data, n);
    }
    // The sent length counts the option byte, so a bare option goes out as a single byte.
    return sendPacket(cmdUPGRADE, static_cast<uint8_t>(n + 1), packet);
}

aErr UpdaterEntity::awaitReply(uint8_t option, uint8_t* buffer, uint8_t& length)
{
    // A reply shorter than its layout must not be read as the last reply's leftovers.
    std::memset(buffer, 0, aPACKET_MAX_DATA);
    // The first two bytes name the reply being awaited. receivePacket gets the same buffer for
    // that header and for the reply, and length reports the reply's size afterwards.
    buffer[0] = cmdUPGRADE;
    buffer[1] = option;
    length = 2;
    return receivePacket(buffer, &length, buffer);
}

aErr UpdaterEntity::LoaderInit()
{
    m_cause = nullptr;
    if (m_module == nullptr) {
        return aErrResource;
    }
    // INIT carries no bytes beyond its option.
    aErr err = sendOption(val_UPGRADE_INIT, nullptr, 0);
    if (err != aErrNone) {
        Log::log(Log::DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", err);
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    err = awaitReply(val_UPGRADE_INIT, reply, length);
    if (err != aErrNone) {
        return err;
    }
    if (length < kInitReply) {
        m_cause = "loader initialisation reply too short";
        return aErrPacket;
    }
    // Bytes 2 to 5 hold the load base; it is only logged, never returned.
    const uint32_t base = sBE32(reply + 2);
    Log::log(Log::DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
    return aErrNone;
}

aErr UpdaterEntity::TransferPrepare(const uint8_t* data, uint32_t length, uint8_t header, uint16_t& blockSize)
{
    m_cause = nullptr;
    if (m_module == nullptr) {
        return aErrResource;
    }
    // The address is required because its four bytes go into the request.
    if (data == nullptr || length < kAddressBytes) {
        return aErrParam;
    }
    const uint32_t address = sBE32(data);
    Log::log(Log::DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length), header,
             blockSize);
    Log::log(Log::DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n", header,
             data[0], data[1], data[2], data[3]);
    Log::log(Log::DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(address));

    // The request after the option is the header byte, then the block's address bytes as stored,
    // which are already big-endian.
    const uint8_t request[5] = {header, data[0], data[1], data[2], data[3]};
    aErr err = sendOption(val_UPGRADE_PREPARE, request, sizeof request);
    if (err != aErrNone) {
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    // The device answers PREPARE with the generic REPLY option, not with PREPARE.
    err = awaitReply(val_UPGRADE_REPLY, reply, replyLength);
    if (err != aErrNone) {
        return err;
    }
    // A short reply or a nonzero status byte counts as a refusal. Only an accepted reply is then
    // checked for a block size.
    const bool failed = replyLength < kStatusReply || reply[2] != 0;
    // A block size of 0 would have the firmware transfer make no progress at all.
    const bool unusable = !failed && (replyLength < kPrepareReply || sBE16(reply + 3) == 0);
    if (failed || unusable) {
        Log::log(Log::DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        // Both cases return the same error, so m_cause is what tells them apart.
        m_cause = failed ? "transfer prepare refused" : "transfer prepare gave no block size";
        return aErrInvalidOption;
    }
    // Example: reply bytes 3 and 4 of 01 00 give a block size of 256.
    blockSize = sBE16(reply + 3);
    Log::log(Log::DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", blockSize);
    return aErrNone;
}

aErr UpdaterEntity::LoaderTransfer(const uint8_t* data, uint32_t length)
{
    m_cause = nullptr;
    if (m_module == nullptr) {
        return aErrResource;
    }
    if (data == nullptr || length < kAddressBytes) {
        return aErrParam;
    }
    Log::log(Log::DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", sBE32(data),
             static_cast<int>(length));
    uint32_t counter = 0;
    // Only the payload after the address goes out; the local packet count is discarded.
    return _block_transfer(data + kAddressBytes, length - kAddressBytes, counter);
}

aErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t& counter)
{
    Log::log(Log::DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t remaining = length;
    // A 32-bit wrapping byte sum of every accepted chunk, compared with the device's sum when
    // validating.
    uint32_t sum = 0;
    aErr status = aErrNone;
    // Counts consecutive mismatched answers for the current chunk; it is reset once a chunk is
    // taken.
    int resends = 0;
    uint8_t packet[kChunk];
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;

    while (remaining > 0 && status == aErrNone) {
        // Example: 60 bytes go out as chunks of 26, 26 and 8.
        const uint32_t chunk = std::min(remaining, kChunk);
        Log::log(Log::DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n",
                 static_cast<int>(chunk));
        std::memcpy(packet, data, chunk);
        aErr err = sendOption(val_UPGRADE_DATA, packet, static_cast<uint8_t>(chunk));
        if (err != aErrNone) {
            Log::log(Log::DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
            return err;
        }
        // A missing reply ends the transfer at once, with no resend.
        if (awaitReply(val_UPGRADE_DATA, reply, replyLength) != aErrNone) {
            Log::log(Log::DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
            m_cause = "no reply to a data packet";
            status = aErrPacket;
            break;
        }
        // A reply too short to carry a count took nothing we can account for.
        const int taken = replyLength >= kDataReply ? reply[2] : -1;
        // With kDataResends at 3, the fourth mismatched answer fails the transfer, so one chunk
        // goes out at most four times. Until then, continue resends the same chunk, because data
        // and remaining are unchanged.
        if (taken != static_cast<int>(chunk)) {
            Log::log(Log::DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", taken,
                     static_cast<int>(chunk));
            // A device that keeps answering another count never takes this chunk.
            if (++resends > kDataResends) {
                m_cause = "data byte count mismatch";
                status = aErrInvalidOption;
            }
            continue;
        }
        resends = 0;
        // Only chunks the device confirmed enter the sum, so a resent chunk is counted once.
        for (uint32_t i = 0; i < chunk; ++i) {
            sum += data[i];
        }
        data += chunk;
        remaining -= chunk;
        ++counter;
        Log::log(Log::DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                 static_cast<int>(chunk), static_cast<int>(remaining), static_cast<int>(length));
    }
    Log::log(Log::DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
             static_cast<int>(length));

    // The sum check runs only when every byte was taken and init asked for validation.
    if (status == aErrNone && m_validate) {
        Log::log(Log::DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
        // A lost request shows as the missing reply.
        (void)sendOption(val_UPGRADE_SUM, nullptr, 0);
        if (awaitReply(val_UPGRADE_REPLY, reply, replyLength) != aErrNone) {
            Log::log(Log::DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
            m_cause = "no reply to the transfer sum request";
            status = aErrPacket;
        } else {
            // This is read before the length check. awaitReply cleared the buffer, so a short
            // reply yields zeros here rather than old bytes, and the length test below still
            // rejects it.
            const uint32_t deviceSum = sBE32(reply + 3);
            if (replyLength < kSumReply || reply[2] != 0 || deviceSum != sum) {
                Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", reply[2], sum,
                         deviceSum);
                m_cause = "transfer sum mismatch";
                status = aErrInvalidOption;
            } else {
                Log::log(Log::DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n",
                         reply[2], sum, deviceSum, static_cast<int>(counter));
            }
        }
    }
    // Returns the first failure. A sum mismatch or a missing sum reply fails a transfer even when
    // all its packets were accepted.
    return status;
}

aErr UpdaterEntity::FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display)
{
    m_cause = nullptr;
    if (m_module == nullptr) {
        return aErrResource;
    }
    if (data == nullptr || length < kAddressBytes) {
        return aErrParam;
    }
    // Pieces of 0 bytes would never finish.
    if (blockSize == 0) {
        m_cause = "transfer block size of 0";
        return aErrInvalidOption;
    }
    Log::log(Log::DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", sBE32(data),
             static_cast<int>(length - kAddressBytes));
    // The address is not sent again here; TransferPrepare sends it to the device.
    const uint8_t* payload = data + kAddressBytes;
    uint32_t remaining = length - kAddressBytes;
    uint32_t counter = 0;
    aErr status = aErrNone;

    // Timestamps stay off for the rest of the run, since nothing here turns them back on.
    Log::timestamped = false;
    display.display_progress(true);
    while (remaining > 0 && status == aErrNone) {
        // Example: a 1000-byte payload with a block size of 256 goes out as 256, 256, 256 and 232.
        const uint32_t piece = std::min<uint32_t>(remaining, blockSize);
        // Each piece is its own block transfer, so with validation each piece gets its own sum
        // check before it is written.
        status = _block_transfer(payload, piece, counter);
        if (status != aErrNone) {
            break;
        }
        remaining -= piece;
        payload += piece;
        ++counter;
        display.update_progress(static_cast<double>(length - remaining) / static_cast<double>(length), nullptr);
        Log::log(Log::DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                 static_cast<int>(piece), static_cast<int>(remaining), static_cast<int>(length - kAddressBytes));
        // The device writes the piece it just received; a refused write ends the loop through
        // status.
        status = FirmwareWrite(static_cast<uint16_t>(piece));
    }
    // The progress bar is switched off after success and failure alike.
    display.display_progress(false);
    Log::log(Log::DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n",
             static_cast<int>(length - kAddressBytes - remaining), static_cast<int>(length - kAddressBytes));
    if (status != aErrNone) {
        Log::log(0, "NETWORK: Failed to transfer firmware\n");
    }
    return status;
}

aErr UpdaterEntity::FirmwareWrite(uint16_t length)
{
    m_cause = nullptr;
    if (m_module == nullptr) {
        return aErrResource;
    }
    Log::log(Log::DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", length);
    // The piece length is sent big-endian: 256 goes out as 01 00.
    const uint8_t request[2] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    const aErr err = sendOption(val_UPGRADE_WRITE, request, sizeof request);
    if (err != aErrNone) {
        Log::log(Log::DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err,
                 aError_GetErrorText(err));
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    // A missing reply and a refusal both return aErrInvalidOption; m_cause tells them apart.
    const bool answered = awaitReply(val_UPGRADE_REPLY, reply, replyLength) == aErrNone;
    if (!answered || replyLength < kStatusReply || reply[2] != 0) {
        Log::log(Log::DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        m_cause = answered ? "firmware write refused" : "no reply to the firmware write";
        return aErrInvalidOption;
    }
    Log::log(Log::DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

aErr UpdaterEntity::LoaderStart()
{
    m_cause = nullptr;
    if (m_module == nullptr) {
        return aErrResource;
    }
    Log::log(Log::DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    aErr err = sendOption(val_UPGRADE_LOAD, nullptr, 0);
    if (err != aErrNone) {
        Log::log(Log::DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", err);
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    // The device confirms LOAD with a LOAD reply.
    if (awaitReply(val_UPGRADE_LOAD, reply, replyLength) == aErrNone) {
        Log::log(Log::DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    // The device may drop its link on the way into the loader.
    err = _reconnect(500);
    if (err != aErrNone) {
        Log::log(Log::DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", err,
                 aError_GetErrorText(err));
        return aErrTimeout;
    }
    // The reply is awaited again on the restored link; a second silence also becomes aErrTimeout.
    err = awaitReply(val_UPGRADE_LOAD, reply, replyLength);
    if (err != aErrNone) {
        Log::log(Log::DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n",
                 err, aError_GetErrorText(err));
        return aErrTimeout;
    }
    Log::log(Log::DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return aErrNone;
}

aErr UpdaterEntity::_reconnect(uint32_t delayMs)
{
    if (m_module == nullptr) {
        return aErrResource;
    }
    // The link is closed before the first attempt, even if it may still be up.
    m_module->disconnect();
    aErr err = aErrNone;
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        Log::log(Log::DEBUG_Network_Link, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt,
                 kReconnectAttempts);
        // First series: reconnect to the module's saved serial.
        err = m_module->reconnect();
        if (err == aErrNone) {
            Log::log(Log::DEBUG_Network_Link, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        Log::log(Log::DEBUG_Network_Link, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                 static_cast<int>(delayMs));
        Updater_Sleep(std::chrono::milliseconds(delayMs));
    }
    // Second series: a loader that lost its serial answers only to kDefaultSerial, and the
    // connection here is made over USB.
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        Log::log(Log::DEBUG_Network_Link, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n", attempt,
                 kReconnectAttempts);
        err = m_module->connect(USB, kDefaultSerial);
        if (err == aErrNone) {
            Log::log(Log::DEBUG_Network_Link, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        Log::log(Log::DEBUG_Network_Link, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                 static_cast<int>(delayMs));
        Updater_Sleep(std::chrono::milliseconds(delayMs));
    }
    // When both series fail, the error from the last attempt is returned.
    return err;
}

aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display)
{
    m_cause = nullptr;
    if (m_module == nullptr) {
        return aErrResource;
    }
    Log::log(Log::DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    // A failed send is logged and returned at the end; the wait for the link to drop still runs.
    const aErr err = sendOption(val_UPGRADE_REBOOT, nullptr, 0);
    if (err != aErrNone) {
        Log::log(Log::DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    }
    int polls = 0;
    // Polls every 250 ms for at most 120 polls, about 30 seconds, and updates the spinner on each
    // poll.
    while (m_module->isConnected()) {
        if (polls == kRebootPolls) {
            Log::log(Log::DEBUG_Network_FIRM, "NETWORK: Link did not drop after %d ms; not waiting any longer.\n",
                     kRebootPolls * kRebootPollMs);
            break;
        }
        ++polls;
        Updater_Sleep(std::chrono::milliseconds(kRebootPollMs));
        display.update_spinner(true, "Verifying Update");
        Log::log(Log::DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log::log(Log::DEBUG_Network_FIRM, "Rebooting Device\n");
        // With noWait the loop ends after one sleep, whether or not the link dropped.
        if (m_noWait) {
            break;
        }
    }
    display.update_spinner(false, "Verifying Update");
    return err;
}
