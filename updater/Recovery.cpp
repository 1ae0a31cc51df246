// The recovery road of the engine: reading a chip's fingerprint through its boot loader
// and bringing a device whose firmware no longer runs back to life. An NXP LPC chip has
// its flash programmed directly through the serial ISP loader; an i.MX chip first gets a
// loader through its boot ROM, which then takes the firmware over the device protocol.

#include <algorithm>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "BuildPath.h"
#include "DiscoveryReports.h"
#include "Log.h"
#include "Module.h"
#include "NXPSerialClass.h"
#include "SDPLoader.h"
#include "SerialPortCheck.h"
#include "SystemClass.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterSleep.h"
#include "UpdaterStore.h"
#include "aError.h"
#include "aStream.h"
#include "aTime.h"

using Quorvane::Morvellan::Module;
using Quorvane::Morvellan::SystemClass;
using Display = UpdaterDisplayInterface;

namespace {

// Get_Fingerprint stores one of these in m_chipKind, and Recover_Firmware picks its road from it,
// so the fingerprint must be read first.
constexpr uint8_t kChipIMX = 1;
constexpr uint8_t kChipLPC = 2;

// The loader needs a moment to come up on the bus after the ROM jumped to it.
constexpr int kConnectTries = 15;
// With 15 tries, this allows about fifteen seconds, plus connect time, for the loader to appear.
constexpr std::chrono::milliseconds kConnectDelay{1000};

// The system entity option holding the chip's identifier, one word per subindex.
constexpr uint8_t kChipIdOption = 39;

constexpr uint32_t kFirstSector = 0;
// The whole flash, sector 0 through SECTOR_COUNT - 1, is prepared and erased as one range.
constexpr uint32_t kLastSector = NXPSerialClass::SECTOR_COUNT - 1;
// One past the last flash byte: the start of the last sector plus its size. Every block and every
// copy is checked against it.
constexpr uint32_t kFlashEnd =
    NXPSerialClass::NXP_LPC17XX_sectors[kLastSector].start + NXPSerialClass::NXP_LPC17XX_sectors[kLastSector].size;
// The first four bytes of each block's data are skipped when writing; block.address gives the
// destination.
constexpr uint32_t kAddressBytes = 4;
// A firmware block of exactly this length marks the end of the image.
constexpr uint32_t kEndBlockLength = 8;
// Largest piece moved through RAM at once.
constexpr uint32_t kPieceSize = 4096;
// Flash destinations must be aligned to this many bytes.
constexpr uint32_t kFlashLineSize = 256;

// The firmware blocks the LPC road writes: in file order, up to the end marker.
std::vector<BirdBlock> lpcBlocks(const BirdFile& bird)
{
    std::vector<BirdBlock> blocks;
    for (const BirdBlock& block : bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
        // A file with no block of this length yields all of its firmware blocks.
        if (block.length == kEndBlockLength) {
            break;
        }
        blocks.push_back(block);
    }
    return blocks;
}

// Every block must be writable before the chip is unlocked or erased: a bad file must
// leave the old flash as it was. Each piece's copy (widened to a copy length) has to stay
// inside the flash too, or the last copy would fail after the erase.
bool lpcBlocksFit(const std::vector<BirdBlock>& blocks)
{
    for (const BirdBlock& block : blocks) {
        // A block shorter than its address prefix would make the length subtraction below wrap.
        if (block.length < kAddressBytes || block.data == nullptr) {
            Log::log(Log::DEBUG_Updater, "Firmware block of %u bytes is too short\n", block.length);
            return false;
        }
        const uint32_t address = block.address;
        const uint32_t length = block.length - kAddressBytes;
        // The order keeps kFlashEnd - address from wrapping: address is proved below kFlashEnd
        // before it is subtracted. Example: a 300-byte payload at 0x100 passes only if 0x100 + 300
        // <= kFlashEnd.
        if (address % kFlashLineSize != 0 || address >= kFlashEnd || length > kFlashEnd - address) {
            Log::log(Log::DEBUG_Updater, "Firmware block of %u bytes at 0x%08X does not fit the flash\n", length,
                     address);
            return false;
        }
        // Walks the same pieces as the write loop in _recover_firmware_lpc, so the check matches
        // what will be copied: a 5000-byte payload goes as 4096 and 904, each widened by
        // CopyLength.
        for (uint32_t done = 0; done < length;) {
            const uint32_t piece = std::min(kPieceSize, length - done);
            const uint32_t copy = NXPSerialClass::CopyLength(piece);
            // address + done is below kFlashEnd here, since done < length and length fits, so this
            // subtraction cannot wrap.
            if (copy > kFlashEnd - (address + done)) {
                Log::log(Log::DEBUG_Updater, "Firmware block at 0x%08X: last copy passes the end of flash\n",
                         address);
                return false;
            }
            done += piece;
        }
    }
    return true;
}

// A chip that leaves the LPC loader's "?" unanswered may be an i.MX ROM on the same line,
// which takes its commands in 16-byte frames: that one byte would shift every command of
// the i.MX road after it, and the ROM would never answer. Zeros filling up the frame make
// it one command the ROM does not know and ignores. Sent at the rate the "?" went at.
constexpr size_t kImxFrameSize = 16;

void completeImxFrame(const std::string& port, int baudRate)
{
    // Picks the first table rate not below the requested one; a negative rate is clamped to 0
    // first. A rate above every entry runs on to the terminating 0.
    const uint32_t baud = static_cast<uint32_t>(std::max(baudRate, 0));
    int32_t index = 0;
    while (NXPSerialClass::BAUD_TABLE[index] != 0 && NXPSerialClass::BAUD_TABLE[index] < baud) {
        ++index;
    }
    if (NXPSerialClass::BAUD_TABLE[index] == 0) {
        index = 2; // as the LPC connection falls back
    }
    aStream stream = nullptr;
    // If the port cannot be reopened, the fill is skipped; the caller returns false either way.
    if (aStream_CreateSerial(port.c_str(), index, 0, 0, 0, &stream) != aErrNone) {
        return;
    }
    // 15 zero bytes: together with the one '?' already sent, they make a full 16-byte frame.
    const char fill[kImxFrameSize - 1] = {};
    (void)aStream_Write(stream, fill, sizeof fill);
    (void)aStream_Destroy(&stream);
}

} // namespace

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                              const std::string& birdPath, int baudRate, bool resetAfter)
{
    // The LPC loader is tried first. When it does not answer, the chip is taken to be the other
    // kind, and m_chipKind says so even if that read then fails.
    if (_get_fingerprint_lpc(port, baudRate, fingerprint)) {
        m_chipKind = kChipLPC;
        return true;
    }
    m_chipKind = kChipIMX;
    return _get_fingerprint_imx(m_display, *this, port, serial, birdPath, fingerprint, resetAfter);
}

bool Updater::_get_fingerprint_lpc(const std::string& port, int baudRate, Fingerprint& fingerprint)
{
    NXPSerialClass chip;
    // A negative rate is clamped to 0 before the unsigned cast rather than wrapping to a huge
    // value.
    aErr err = chip.Connect(port.c_str(), static_cast<uint32_t>(std::max(baudRate, 0)));
    if (err != aErrNone) {
        Log::log(Log::DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(err));
        return false;
    }
    Log::log(Log::DEBUG_APP, "\n\tSync to Device:\n");
    err = chip.Sync();
    if (err != aErrNone) {
        Log::log(Log::DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                 static_cast<int>(err));
        (void)chip.Disconnect();
        // Called after Disconnect, so the port is free to be reopened.
        completeImxFrame(port, baudRate);
        return false;
    }
    Log::log(Log::DEBUG_APP, "\n\tGet Info from Device:\n");
    if (chip.GetDeviceID() != aErrNone) {
        Log::log(Log::DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    // The four words are copied in the chip's own order, unlike the i.MX road, which reverses
    // them.
    for (size_t i = 0; i < 4; ++i) {
        fingerprint.word[i] = chip.DeviceID()[i];
    }
    return true;
}

bool Updater::_get_fingerprint_imx(Display& display, Updater& updater, const std::string& port, uint32_t serial,
                                   const std::string& birdPath, Fingerprint& fingerprint, bool resetAfter)
{
    // A zero serial is replaced before the store lookup, the download and the connect below, so
    // all three use the same value.
    if (serial == 0) {
        serial = kNoDeviceSerial;
    }
    BirdFile bird;
    try {
        // The image comes from the first source that applies: a file named on the command line,
        // the store's latest download for this serial, or a fresh download.
        UpdaterStore store(updater.m_storeDirectory.c_str());
        UpdaterStoreItem item;
        const bool found = store.FindDevice(serial, &item);
        if (!birdPath.empty()) {
            if (serial == kNoDeviceSerial) {
                display.message(Display::Error,
                                "Add serial number or remove the bird filename to use a default recovery image.");
                return false;
            }
            bird = BirdFile(birdPath.c_str());
        } else if (found && item.IsValid()) {
            const std::string latest = item.settings.GetString("LATEST_DOWNLOAD", "");
            bird = item.ReadBirdFile(latest.c_str());
        } else {
            // Messages are muted during the download and restored on both the normal and the
            // exception path. The catch rethrows, so a runtime_error still reaches the outer
            // handler.
            display.mute_messages(true);
            Log::log(Log::DEBUG_APP, "Existing loader device not found. Downloading.\n");
            uint32_t build = 0;
            try {
                build = updater.Download_Firmware(serial, "", false, false);
            } catch (...) {
                display.mute_messages(false);
                throw;
            }
            display.mute_messages(false);
            if (build == 0) {
                Log::log(Log::DEBUG_APP, "Could not download a recovery image.\n");
                return false;
            }
            // The store is searched again because the download has just added this device's entry.
            // The file is read by build number: build 1234 reads "1234.bird".
            if (!store.FindDevice(serial, &item)) {
                throw std::runtime_error("Downloaded recovery image not found in the store");
            }
            const std::string file = std::to_string(build) + ".bird";
            bird = item.ReadBirdFile(file.c_str());
        }
    } catch (const std::runtime_error& e) {
        Log::log(Log::DEBUG_APP, "%s\n", e.what());
        return false;
    }

    // The loader goes in through the boot ROM first; only after it runs can the device protocol
    // connect below succeed.
    if (_transfer_recovery_loader(display, bird, port) != aErrNone) {
        Log::log(Log::DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module module(0, 0);
    if (_disableEther(module, display) != aErrNone) {
        return false;
    }
    for (int attempt = 0; attempt < kConnectTries; ++attempt) {
        module.discoverAndConnect(USB, serial);
        if (module.isConnected()) {
            break;
        }
        Updater_Sleep(kConnectDelay);
    }
    if (!module.isConnected()) {
        Log::log(Log::DEBUG_APP, "Could not connect to device.\n");
        return false;
    }

    SystemClass system;
    system.init(&module, 0);
    Fingerprint read;
    // Subindex 0 fills word[3] and subindex 3 fills word[0]. The words gather in a local, so a
    // failed read leaves the caller's fingerprint untouched.
    for (uint8_t subindex = 0; subindex < 4; ++subindex) {
        uint32_t value = 0;
        if (system.getUEI32(kChipIdOption, subindex, &value) != aErrNone) {
            Log::log(Log::DEBUG_APP, "Error getting Identifier %d.\n", static_cast<int>(subindex));
            module.disconnect();
            return false;
        }
        // The loader hands the words over last first.
        read.word[3 - subindex] = value;
    }
    fingerprint = read;
    // Recover_Firmware passes false, so the loader keeps running for the firmware transfer that
    // follows.
    if (resetAfter) {
        (void)system.reset();
    }
    module.disconnect();
    return true;
}

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, int baudRate, uint32_t serial,
                               const std::string& birdPath, bool /*override: recovery never validates*/)
{
    // Ticks are taken before any check, so the time shown covers the fingerprint read, the server
    // lookup and the transfer.
    const auto start = aTime_GetMSTicks();
    // An empty string means the port showed no problem.
    const std::string portProblem = SerialPortProblem(port);
    if (!portProblem.empty()) {
        m_display.message(Display::Error, "%s", portProblem.c_str());
        return false;
    }
    Fingerprint fingerprint;
    // Also sets m_chipKind, which picks the recovery road below.
    if (!Get_Fingerprint(fingerprint, port, serial, birdPath, baudRate, false)) {
        m_display.message(Display::Error, "Could not get Device Identifier");
        return false;
    }

    // Without a file, the server maps the fingerprint to a serial and a build. Its serial always
    // replaces the given one, while its build is used only when none was asked for (build 0). With
    // a named file, build is reset to 0.
    if (birdPath.empty()) {
        uint32_t serverSerial = 0;
        uint32_t serverBuild = 0;
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint, serverSerial, serverBuild, m_url.c_str())) {
            // The generic message appears only when _report_unfinished returns false.
            if (!_report_unfinished(m_display, UpdateServerRequest::LastFailure())) {
                m_display.message(Display::Error, "Failed to retrieve recovery information from Quorvane server");
            }
            return false;
        }
        serial = serverSerial;
        if (build == 0) {
            build = serverBuild;
        }
    } else {
        build = 0;
    }

    BirdFile bird;
    try {
        bird = load_bird("Recovering", birdPath, serial, build, true);
    } catch (const std::runtime_error&) {
        // %08X writes at most 8 digits plus the terminator, well within 16 bytes. It names the
        // device's store folder: serial 0x1A2B gives "00001A2B".
        char device[16];
        std::snprintf(device, sizeof device, "%08X", serial);
        const std::string path =
            birdPath.empty()
                ? BuildPath(m_storeDirectory.c_str(), device, (std::to_string(build) + ".bird").c_str(), nullptr)
                : birdPath;
        m_display.message(Display::Error, "Failed to load bird file %s (%s)", path.c_str(),
                          BirdFile::LoadProblem(path.c_str()).c_str());
        return false;
    }
    if (bird.HasSerial()) {
        m_display.message(Display::Error, "Updater does not support offline recovery");
        return false;
    }

    bool ok = false;
    // The LPC road needs its blocks descrambled with the fingerprint before writing; the i.MX road
    // hands the image to _transfer_firmware as it is.
    if (m_chipKind == kChipIMX) {
        ok = _recover_firmware_imx(m_display, bird, serial);
    } else if (m_chipKind == kChipLPC) {
        bird.DecodeFirmwareBlocks(fingerprint);
        ok = _recover_firmware_lpc(m_display, bird, port, baudRate, fingerprint);
    } else {
        m_display.message(Display::Error, "Unknown device");
        return false;
    }
    // Once a road has run, the time is shown for failure as well as success.
    m_display.message(Display::Info, "Update time: %.4f sec",
                      static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
    return ok;
}

bool Updater::_recover_firmware_imx(Display& display, BirdFile& bird, uint32_t serial)
{
    Module module(0, 0);
    if (_disableEther(module, display) != aErrNone) {
        display.message(Display::Error, "Failed to transfer firmware");
        return false;
    }
    // The loader may still answer as "no device" or already under the device's own serial.
    for (int attempt = 0; attempt < kConnectTries; ++attempt) {
        module.discoverAndConnect(USB, kNoDeviceSerial);
        if (module.isConnected()) {
            break;
        }
        module.discoverAndConnect(USB, serial);
        if (module.isConnected()) {
            break;
        }
        Updater_Sleep(kConnectDelay);
    }
    if (!module.isConnected()) {
        display.message(Display::Error, "Could not connect to device");
        return false;
    }
    if (_transfer_firmware(display, module, bird, false) != aErrNone) {
        display.message(Display::Error, "Failed to transfer firmware");
        return false;
    }
    return true;
}

bool Updater::_recover_firmware_lpc(Display& display, BirdFile& bird, const std::string& port, int baudRate,
                                    const Fingerprint& /*fingerprint: the blocks are already descrambled*/)
{
    // Only blocks before the end marker are checked and written.
    const std::vector<BirdBlock> blocks = lpcBlocks(bird);
    if (!lpcBlocksFit(blocks)) {
        display.message(Display::Error, "Recovery image does not fit the chip's flash");
        return false;
    }

    NXPSerialClass chip;
    // The chip is still synchronised from the fingerprint read.
    if (chip.Connect(port.c_str(), static_cast<uint32_t>(std::max(baudRate, 0))) != aErrNone) {
        Log::log(Log::DEBUG_Network_Link, "Could not connect to %s\n", port.c_str());
        return false;
    }
    Log::log(Log::DEBUG_Updater, "\n\tUnlock Memory:\n");
    // Unlock, prepare and erase run in this order over the whole flash. A failure here returns
    // before any byte is written, but once the erase succeeds the old firmware is gone, which is
    // why lpcBlocksFit runs first.
    if (chip.Unlock() != aErrNone) {
        Log::log(Log::DEBUG_Network_Link, "Could not unlock\n");
        return false;
    }
    Log::log(Log::DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (chip.Prepare(kFirstSector, kLastSector) != aErrNone) {
        Log::log(Log::DEBUG_Network_Link, "Could not prepare\n");
        return false;
    }
    Log::log(Log::DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (chip.Erase(kFirstSector, kLastSector) != aErrNone) {
        Log::log(Log::DEBUG_Network_Link, "Could not erase\n");
        return false;
    }

    (void)chip.SetEcho(false);
    Log::log(Log::DEBUG_Updater, "Updating device firmware: \n");
    Log::log(Log::DEBUG_Updater, "Transferring firmware to device from [%s]\n", bird.Path().c_str());

    // The count shown leaves out the end marker.
    const int shown = static_cast<int>(bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).size()) - 1;
    // Every piece is staged at this one RAM address and then copied into flash.
    const uint32_t ram = NXPSerialClass::WRITE_ADDRESS;
    std::vector<uint8_t> buffer(kPieceSize);
    int number = 0;
    int total = 0;
    for (const BirdBlock& block : blocks) {
        ++number;
        uint32_t address = block.address;
        const uint8_t* payload = block.data + kAddressBytes;
        const uint32_t length = block.length - kAddressBytes;
        display.message(Display::Info, "Transferring firmware block %d of %d, %d bytes", number, shown,
                        static_cast<int>(length));
        display.display_progress(true);
        Log::log(Log::DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                 static_cast<int>(length), address);
        // piece only shrinks: it starts at kPieceSize and is cut to what remains, so a 5000-byte
        // block goes as 4096 and then 904.
        uint32_t piece = kPieceSize;
        for (uint32_t done = 0; done < length;) {
            piece = std::min(piece, length - done);
            // The copy can be longer than the piece; lpcBlocksFit has already proved that it stays
            // inside the flash.
            const uint32_t copy = NXPSerialClass::CopyLength(piece);
            Log::log(Log::DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n",
                     static_cast<int>(piece), address);
            Log::log(Log::DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(piece), ram);
            // Whatever the copy takes beyond the piece is blank flash, never stale RAM.
            std::fill(buffer.begin(), buffer.end(), 0xFF);
            std::copy(payload + done, payload + done + piece, buffer.begin());
            // Each failure turns the progress display off before returning, so it is never left
            // running.
            if (chip.Write(ram, copy, buffer.data()) != aErrNone) {
                Log::log(Log::DEBUG_Updater, "\t Write to RAM failed\n");
                display.display_progress(false);
                return false;
            }
            // Sectors are prepared for exactly the range this copy touches, from address to
            // address + copy - 1.
            const uint32_t first = NXPSerialClass::SectorFromAddress(address);
            const uint32_t last = NXPSerialClass::SectorFromAddress(address + copy - 1);
            Log::log(Log::DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(first),
                     static_cast<int>(last));
            if (chip.Prepare(first, last) != aErrNone) {
                Log::log(Log::DEBUG_Updater, "\t Prepare failed\n");
                display.display_progress(false);
                return false;
            }
            Log::log(Log::DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copy), ram,
                     address);
            if (chip.CopyToFlash(address, ram, copy) != aErrNone) {
                Log::log(Log::DEBUG_Updater, "\t Transfer to flash failed\n");
                display.display_progress(false);
                return false;
            }
            // Both advance by the piece, not the copy, so padding never shifts the next piece's
            // address.
            address += piece;
            done += piece;
            display.update_progress(static_cast<double>(done) / static_cast<double>(length), nullptr);
        }
        display.display_progress(false);
        total += static_cast<int>(length);
    }
    display.message(Display::Info, "Transferred %d blocks, %d total bytes", shown, total);

    // Echo is turned back on only after every copy; its failure is the one reported to the user as
    // a transfer error.
    const aErr err = chip.SetEcho(true);
    if (err != aErrNone) {
        display.message(Display::Error, "Recovery Error transfering data to device ==> [%d, %s]",
                        static_cast<int>(err), aError_GetErrorText(err));
        return false;
    }
    display.message(Display::Info, "Rebooting Device");
    (void)chip.ExecuteFrom(0);
    return true;
}
