/*
 * Talks to the boot ROM's HID device through hidapi. init opens the first device with the stored
 * IDs, writeData and readData pass reports through, and getDataFromBuffer pulls 32-bit words out
 * of a whole reply. writeData and readData return -1 until init has opened a device. The
 * destructor closes any open device and ends hidapi.
 */
#include "HID_SDPLoader.h"

#include <algorithm>

#include "Log.h"

namespace {

constexpr uint8_t kStatusReportId = 3;

} // namespace

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId, uint16_t productId) : m_vendorId(vendorId), m_productId(productId) {}

HID_SDPLoader::~HID_SDPLoader()
{
    if (m_device != nullptr)
        hid_close(m_device);
    m_device = nullptr;
    // Runs even when init was never called or found no device.
    hid_exit();
}

bool HID_SDPLoader::init()
{
    // A second init keeps the device already open and does not call hid_init again.
    if (m_device != nullptr)
        return true;
    hid_init();
    m_device = hid_open(m_vendorId, m_productId, nullptr);
    Log::log(Log::DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(m_device));
    return m_device != nullptr;
}

ssize_t HID_SDPLoader::writeData(std::span<const uint8_t> bytes)
{
    if (m_device == nullptr)
        return -1;
    return hid_write(m_device, bytes.data(), bytes.size());
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& out, int timeoutMs)
{
    if (m_device == nullptr)
        return -1;
    size_t total = 0;
    // A whole report must still fit under the cap, so no report is ever cut.
    while (total + REPORT_SIZE <= MAX_READ_BYTES) {
        uint8_t report[REPORT_SIZE] = {};
        const int n = hid_read_timeout(m_device, report, sizeof report, timeoutMs);
        if (n <= 0)
            break;
        // Guards against a count longer than the buffer handed to hid_read_timeout.
        size_t counted = std::min(static_cast<size_t>(n), sizeof report);
        // Over libusb report 3 arrives as a whole interrupt packet; only its first
        // five bytes mean anything.
        if (report[0] == kStatusReportId)
            counted = std::min(counted, STATUS_REPORT_SIZE);
        out.insert(out.end(), report, report + counted);
        total += counted;
    }
    return static_cast<ssize_t>(total);
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned index, uint32_t& value) const
{
    // Index 0 reads bytes 6 to 9 and index 1 reads bytes 10 to 13; the bytes 78 56 34 12 give
    // 0x12345678, which is ORed into value.
    if (reply.size() != REPLY_SIZE || index > MAX_WORD_INDEX)
        return false;
    // Past report 3 and report 4's ID.
    const size_t at = STATUS_REPORT_SIZE + 1 + 4 * static_cast<size_t>(index);
    value |= static_cast<uint32_t>(reply[at]) | static_cast<uint32_t>(reply[at + 1]) << 8 |
             static_cast<uint32_t>(reply[at + 2]) << 16 | static_cast<uint32_t>(reply[at + 3]) << 24;
    return true;
}
