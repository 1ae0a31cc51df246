// The serial download protocol over a serial line at 115200 bit/s, 8N1, raw: the
// 16-byte commands and the data go out without report IDs, replies are the 4-byte
// security state followed by the reply words.
#ifndef UPDATER_SERIAL_SDPLOADER_H
#define UPDATER_SERIAL_SDPLOADER_H

#include <chrono>
#include <memory>
#include <string>

#include "SDPLoader_Interface.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
public:
    // Writes that make no progress (the port has gone away, or nobody reads the line)
    // are retried this often, this far apart, before writeData gives up.
    static constexpr int MAX_WRITE_RETRIES = 2000;
    static constexpr std::chrono::milliseconds WRITE_RETRY_WAIT{1};

    explicit Serial_SDPLoader(const std::string& portPath);
    // Flushes and closes the line when open.
    ~Serial_SDPLoader() override;

    // Opens the path (read-write, non-blocking, not as controlling terminal), sets the
    // line up and lets it settle; false when the path cannot be opened, is no terminal
    // or refuses the settings (the descriptor is closed again).
    bool init() override;
    // Sends the bytes after byte 0; returns that count, -1 on failure.
    ssize_t writeData(std::span<const uint8_t> bytes) override;
    // Waits timeoutMs, then takes the bytes already there (at most MAX_READ_BYTES).
    ssize_t readData(std::vector<uint8_t>& out, int timeoutMs) override;
    // Word index sits after the 4-byte security state, at 4 + 4 * index; the reply must
    // hold index * 4 + 8 bytes.
    bool getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned index, uint32_t& value) const override;

    // Test seam only: how long init lets the line settle before flushing it (1 s).
    static std::chrono::milliseconds testOnlySettleTime;

private:
    std::unique_ptr<PrivateSerial_SDPLoader> m_private;
};

#endif
