/*
 * Builds a stream of the kind the "linktype" setting names ("serial", "usb", or "ip", the default
 * when it is unset) from the settings that kind needs, each with its own fallback. Any failure, of
 * a lookup or of the create, is reported with its own code and no stream stored. Any other link
 * type, or a USB id of 0, stores a null stream and still reports success.
 */
#include "aStreamSettings.h"

#include <cstdint>
#include <cstring>

#include "aIOInternal.h"
#include "aIONet.h"
#include "aStreamSerial.h"
#include "aStreamSocket.h"
#include "aStreamUSB.h"

bool aStream_CreateFromSettings(void* ref, aSettingFile settings, aStream* stream, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || stream == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    aErr code = aErrNone;
    char* linkType = nullptr;
    if (aSettingFile_GetString(ref, settings, "linktype", &linkType, "ip", &code)) {
        return aIOInternal_Report(err, code);
    }
    aStream made = nullptr;
    if (std::strcmp(linkType, "serial") == 0) {
        int baudRate = 0;
        char* portName = nullptr;
        if (aSettingFile_GetInt(ref, settings, "baudrate", &baudRate, 9600, &code) ||
            aSettingFile_GetString(ref, settings, "portname", &portName, "tty.usbserial", &code) ||
            aStream_CreateSerial(ref, portName, baudRate, &made, &code)) {
            return aIOInternal_Report(err, code);
        }
    } else if (std::strcmp(linkType, "usb") == 0) {
        // Written as "0x%08X", the serial number comes back as the same 32 bits in an int.
        int serialNumber = 0;
        if (aSettingFile_GetInt(ref, settings, "usb_id", &serialNumber, 0, &code)) {
            return aIOInternal_Report(err, code);
        }
        // A usb_id of 0, which is also its default, names no device, so no stream is made.
        if (serialNumber != 0 &&
            aStream_CreateUSB(ref, static_cast<uint32_t>(serialNumber), &made, &code)) {
            return aIOInternal_Report(err, code);
        }
    } else if (std::strcmp(linkType, "ip") == 0) {
        unsigned int local = 0;
        unsigned int address = 0;
        int port = 0;
        // The address aIO_GetIP4Address gives is the fallback for ip_address. The port is cut to
        // 16 bits, so 70000 becomes 4464.
        if (aIO_GetIP4Address(ref, &local, &code) ||
            aSettingFile_GetIP4Address(ref, settings, "ip_address", &address, local, &code) ||
            aSettingFile_GetInt(ref, settings, "ip_port", &port, 8006, &code) ||
            aStream_CreateSocket(ref, address, static_cast<uint16_t>(port), false, &made, &code)) {
            return aIOInternal_Report(err, code);
        }
    }
    *stream = made;
    return aIOInternal_Report(err, aErrNone);
}
