/*
 * Speaks the boot ROM's download protocol over an SDPLoader_Interface transport, either HID or
 * serial. Each command is a fixed-size report built by command(), with type, address and count
 * stored big-endian, and sendCommand and readReply log every report they pass. setLoader must
 * supply the transport before init, and a status command checks that the ROM answers before each
 * loader write or fingerprint read. _transfer_recovery_loader checks the file's loader blocks,
 * writes each one to its own address, then jumps to the entry address.
 */
#include "SDPLoader.h"

#include <algorithm>

#include "BirdFile.h"
#include "HID_SDPLoader.h"
#include "Log.h"
#include "Serial_SDPLoader.h"
#include "UpdaterDisplayInterface.h"

namespace {

constexpr unsigned kLog = Log::DEBUG_iMXSerial;
// Where the recovery loader starts when the file names no entry address.
constexpr uint32_t kDefaultEntryAddress = 0x20000400;
constexpr size_t kAddressSize = 4;

// Most significant byte first: 0x12345678 becomes 12 34 56 78 at out[at..at+3]. The vector must
// already be long enough.
void putBE32(std::vector<uint8_t>& out, size_t at, uint32_t value)
{
    out[at] = static_cast<uint8_t>(value >> 24);
    out[at + 1] = static_cast<uint8_t>(value >> 16);
    out[at + 2] = static_cast<uint8_t>(value >> 8);
    out[at + 3] = static_cast<uint8_t>(value);
}

} // namespace

std::vector<uint8_t> SDPLoader::command(uint16_t type, uint32_t address, uint8_t format, uint32_t count)
{
    // Byte 0 holds the report id, bytes 1-2 the type, 3-6 the address, 7 the format and 8-11 the
    // count; the rest stays zero.
    std::vector<uint8_t> report(COMMAND_REPORT_SIZE, 0);
    report[0] = COMMAND_REPORT_ID;
    report[1] = static_cast<uint8_t>(type >> 8);
    report[2] = static_cast<uint8_t>(type);
    putBE32(report, 3, address);
    report[7] = format;
    putBE32(report, 8, count);
    return report;
}

bool SDPLoader::setLoader(std::unique_ptr<SDPLoader_Interface>&& loader)
{
    // A transport can be set only once: a second call or a null pointer returns false and keeps
    // the current one.
    if (m_loader != nullptr || loader == nullptr)
        return false;
    m_loader = std::move(loader);
    return true;
}

int SDPLoader::init()
{
    if (m_loader == nullptr)
        return 1;
    // Returns 1 with no transport and 6 when the transport's init fails.
    return m_loader->init() ? 0 : 6;
}

void SDPLoader::_printBuffer(std::span<const uint8_t> bytes)
{
    for (uint8_t byte : bytes)
        Log::log(kLog, "%X ", static_cast<unsigned>(byte));
    Log::log(kLog, "\n");
}

ssize_t SDPLoader::sendCommand(const std::vector<uint8_t>& report)
{
    const ssize_t written = m_loader->writeData(report);
    Log::log(kLog, "Write Res: %zd\n", written);
    _printBuffer(report);
    return written;
}

ssize_t SDPLoader::readReply(std::vector<uint8_t>& reply, int timeoutMs)
{
    reply.clear();
    const ssize_t n = m_loader->readData(reply, timeoutMs);
    Log::log(kLog, "Read Data: %zd\n", n);
    _printBuffer(reply);
    return n;
}

// Sends the status command up to LIVENESS_ATTEMPTS times. The ROM counts as alive as soon as a
// reply yields a word at offset 0, whatever its value.
bool SDPLoader::_isConnectionAlive()
{
    if (m_loader == nullptr)
        return false;
    const std::vector<uint8_t> status = command(CMD_ERROR_STATUS, 0, 0, 0);
    std::vector<uint8_t> reply;
    for (int attempt = 0; attempt < LIVENESS_ATTEMPTS; ++attempt) {
        sendCommand(status);
        // A fresh reply each time: a broken one left over would spoil every later attempt.
        readReply(reply, REPLY_TIMEOUT_MS);
        uint32_t word = 0;
        if (m_loader->getDataFromBuffer(reply, 0, word))
            return true;
    }
    Log::log(kLog, "Error: No ack from iMX device\n");
    return false;
}

int SDPLoader::writeLoader(std::span<const uint8_t> bytes, uint32_t address)
{
    if (!_isConnectionAlive())
        return 2;
    // The write-file command announces the address and byte count. The data then follows in
    // reports of at most MAX_DATA_PER_REPORT bytes, each led by DATA_REPORT_ID. Codes: 2 for no
    // answer, 3 for a failed or interrupted transfer, 4 for a refused one.
    if (sendCommand(command(CMD_WRITE_FILE, address, FORMAT_32BIT, static_cast<uint32_t>(bytes.size()))) <= 0) {
        Log::log(kLog, "Error while transfering loader. Aborting\n");
        return 3;
    }
    std::vector<uint8_t> reply;
    std::vector<uint8_t> report;
    report.reserve(MAX_DATA_PER_REPORT + 1);
    size_t total = 0;
    int loop = 0;
    while (total < bytes.size()) {
        // The ROM stays quiet until it has every byte; anything it says now is an error.
        reply.clear();
        // Checked before every report, with a zero timeout.
        const ssize_t early = m_loader->readData(reply, 0);
        if (early > 0) {
            Log::log(kLog, "Read Data: %zd\n", early);
            _printBuffer(reply);
            Log::log(kLog, "Error while transfering loader. Aborting\n");
            return 3;
        }
        // Example: with a limit of 1024, 2500 bytes go as 1024, 1024 and 452.
        const size_t size = std::min(MAX_DATA_PER_REPORT, bytes.size() - total);
        report.assign(1, DATA_REPORT_ID);
        report.insert(report.end(), bytes.begin() + static_cast<std::ptrdiff_t>(total),
                      bytes.begin() + static_cast<std::ptrdiff_t>(total + size));
        const ssize_t written = m_loader->writeData(report);
        // Keeps the offset from before this report for the log line.
        const size_t tell = total;
        if (written > 0)
            total += size;
        Log::log(kLog, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n", written,
                 static_cast<int>(total), loop, static_cast<long>(tell), static_cast<ssize_t>(size));
        // A line that has gone away would only waste the rest of the file's retries.
        if (written <= 0) {
            Log::log(kLog, "Error while transfering loader. Aborting\n");
            return 3;
        }
        ++loop;
    }
    Log::log(kLog, "Written Bytes: %d\n", static_cast<int>(total));
    readReply(reply, REPLY_TIMEOUT_MS);
    uint32_t word = 0;
    // Success needs the ROM's final word to equal expectSuccess; any other word, or no reply,
    // gives 4.
    if (m_loader->getDataFromBuffer(reply, 0, word) && word == expectSuccess) {
        Log::log(kLog, "Loader Transfer Successful\n");
        return 0;
    }
    Log::log(kLog, "Loader Transfer Unsuccessful\n");
    return 4;
}

void SDPLoader::startLoader(uint32_t address)
{
    if (m_loader == nullptr)
        return;
    const std::vector<uint8_t> jump = command(CMD_JUMP_ADDRESS, address, 0, 0);
    const ssize_t written = m_loader->writeData(jump);
    Log::log(kLog, "bytesWritten: %zu\n", static_cast<size_t>(std::max<ssize_t>(written, 0)));
    _printBuffer(jump);
    std::vector<uint8_t> reply;
    // The reply to the jump is read and logged only; nothing checks it.
    readReply(reply, REPLY_TIMEOUT_MS);
}

bool SDPLoader::readRegister(uint32_t address, uint32_t& value)
{
    sendCommand(command(CMD_READ_REGISTER, address, FORMAT_32BIT, 4));
    std::vector<uint8_t> reply;
    readReply(reply, REPLY_TIMEOUT_MS);
    // Asks for 4 bytes in 32-bit format; the result is whatever getDataFromBuffer reports for the
    // reply.
    return m_loader->getDataFromBuffer(reply, 0, value);
}

int SDPLoader::getFingerprint(uint64_t& fingerprint)
{
    if (!_isConnectionAlive())
        return 2;
    uint32_t low = 0;
    if (!readRegister(FINGERPRINT_LOW_REGISTER, low))
        return 7;
    // Both halves are ORed in, so the caller must pass fingerprint as 0. Low fills bits 0-31 and
    // high fills bits 32-63; a failed high read returns 7 with the low half already merged.
    fingerprint |= low;
    uint32_t high = 0;
    if (!readRegister(FINGERPRINT_HIGH_REGISTER, high))
        return 7;
    fingerprint |= static_cast<uint64_t>(high) << 32;
    return 0;
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& bird, const std::string& port)
{
    (void)display;
    Log::log(Log::DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_LOADER);
    // Check the whole file before the chip hears anything: a block without its load
    // address has nowhere to go, and a file without a loader would start whatever the
    // chip's RAM holds.
    if (blocks.empty()) {
        Log::log(Log::DEBUG_Updater, "Error: no loader block in %s\n", bird.Path().c_str());
        return aErrParam;
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].length < kAddressSize || blocks[i].data == nullptr) {
            Log::log(Log::DEBUG_Updater, "Error: loader block %zu has no load address (%u bytes)\n", i,
                     blocks[i].length);
            return aErrParam;
        }
    }

    std::unique_ptr<SDPLoader_Interface> transport;
    // The port name "USB" selects the HID transport by its fixed ids; any other name is opened as
    // a serial port.
    if (port == "USB")
        transport = std::make_unique<HID_SDPLoader>(HID_SDPLoader::IMX_VENDOR_ID, HID_SDPLoader::IMX_PRODUCT_ID);
    else
        transport = std::make_unique<Serial_SDPLoader>(port);
    SDPLoader loader;
    loader.setLoader(std::move(transport));
    // A failed init gives aErrNotReady, a failed block aErrConnection and a bad file aErrParam, so
    // callers can tell the stages apart.
    if (loader.init() != 0)
        return aErrNotReady;

    for (size_t i = 0; i < blocks.size(); ++i) {
        const BirdBlock& block = blocks[i];
        // Each block's first four bytes are its load address, read by BirdFile::GetInt; the rest
        // of the block is written there.
        const uint32_t address = BirdFile::GetInt(block.data);
        const std::span<const uint8_t> payload(block.data + kAddressSize, block.length - kAddressSize);
        Log::log(Log::DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", static_cast<int>(i),
                 payload.size(), static_cast<int>(address));
        if (loader.writeLoader(payload, address) != 0)
            return aErrConnection;
    }

    uint32_t entry = kDefaultEntryAddress;
    // The first jump block long enough to hold an address wins; shorter ones are passed over.
    for (const BirdBlock& block : bird.FindBlocks(BirdFile::BLOCK_JUMP_ADDRESS)) {
        if (block.length >= kAddressSize && block.data != nullptr) {
            entry = BirdFile::GetInt(block.data);
            break;
        }
    }
    // aErrNone is returned whatever the jump's reply, so success here means every block was
    // accepted.
    loader.startLoader(entry);
    return aErrNone;
}
