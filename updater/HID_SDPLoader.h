// The serial download protocol over USB HID (the boot ROM's own HID device): commands
// and data go out as output reports 1 and 2, replies come back as input report 3 (the
// security state, 4 bytes) followed by input report 4 (64 bytes).
#ifndef UPDATER_HID_SDPLOADER_H
#define UPDATER_HID_SDPLOADER_H

#include <hidapi.h>

#include <cstdint>

#include "SDPLoader_Interface.h"

class HID_SDPLoader : public SDPLoader_Interface {
public:
    // The boot ROM's IDs.
    static constexpr uint16_t IMX_VENDOR_ID = 0x1FC9;
    static constexpr uint16_t IMX_PRODUCT_ID = 0x0130;
    // One input report as read: report ID and 64 bytes.
    static constexpr size_t REPORT_SIZE = 65;
    // Report 3 as counted: report ID and the 4-byte security state.
    static constexpr size_t STATUS_REPORT_SIZE = 5;
    // A whole reply: report 3 then report 4.
    static constexpr size_t REPLY_SIZE = STATUS_REPORT_SIZE + REPORT_SIZE;

    HID_SDPLoader(uint16_t vendorId, uint16_t productId);
    // Closes the device and ends hidapi.
    ~HID_SDPLoader() override;

    // Starts hidapi and opens the first device with the IDs; true once a device is open.
    bool init() override;
    // Hands the bytes to hid_write as they are (byte 0 is the report ID).
    ssize_t writeData(std::span<const uint8_t> bytes) override;
    // Reads reports until one read brings nothing (each read waits at most timeoutMs).
    // Report 3 is counted as its 5 meaningful bytes, however long the read was.
    ssize_t readData(std::vector<uint8_t>& out, int timeoutMs) override;
    // Accepts only a whole reply (REPLY_SIZE bytes); word index sits at 6 + 4 * index.
    bool getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned index, uint32_t& value) const override;

private:
    hid_device* m_device = nullptr;
    uint16_t m_vendorId;
    uint16_t m_productId;
};

#endif
