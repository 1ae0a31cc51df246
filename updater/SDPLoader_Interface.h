// The transport under the i.MX serial download protocol: USB HID reports or a serial
// line. Commands and data are handed over as HID reports (byte 0 the report ID); a
// transport that has no reports drops that byte on the wire.
#ifndef UPDATER_SDPLOADER_INTERFACE_H
#define UPDATER_SDPLOADER_INTERFACE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class SDPLoader_Interface {
public:
    // Most bytes one readData call gathers, so a device that never stops talking cannot
    // keep the caller reading.
    static constexpr size_t MAX_READ_BYTES = 4096;
    // Highest reply word getDataFromBuffer hands out.
    static constexpr unsigned MAX_WORD_INDEX = 15;

    SDPLoader_Interface() = default;
    SDPLoader_Interface(const SDPLoader_Interface&) = delete;
    SDPLoader_Interface& operator=(const SDPLoader_Interface&) = delete;
    virtual ~SDPLoader_Interface() = default;

    // Opens the transport; true when it is ready for commands.
    virtual bool init() = 0;
    // Sends one report; returns the count the transport reports written, -1 on failure.
    virtual ssize_t writeData(std::span<const uint8_t> bytes) = 0;
    // Appends what the device sends within about timeoutMs to out (at most MAX_READ_BYTES);
    // returns the count appended, -1 when the transport is not open.
    virtual ssize_t readData(std::vector<uint8_t>& out, int timeoutMs) = 0;
    // ORs the little-endian reply word at index into value; false (value untouched) when
    // the reply has not the shape this transport's replies have or has no such word.
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned index, uint32_t& value) const = 0;
};

#endif
