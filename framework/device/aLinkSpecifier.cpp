// Where a device is, and the settings that make a connection go there.
#include <cstdio>

#include "aLink.h"
#include "aUtil.h"

// Address and port are zeroed too: a specifier nobody filled in then writes settings that
// name no device, rather than whatever the memory held.
aLink::specifier::specifier(transport how)
    : type(how), serial(0), module(0), router(0), extra(0), address(0), port(0)
{
}

const char* aLink::specifier::transportName() const
{
    switch (type) {
    case undefined:
        return "undefined";
    case USB:
        return "USB";
    case TCPIP:
        return "TCP/IP";
    }
    return "";
}

aErr aLink::specifier::updateSettings(aSettings& settings) const
{
    char text[32] = {};
    aErr code = aErrNone;
    switch (type) {
    case USB:
        if ((code = settings.setKey("linktype", "usb")) != aErrNone) {
            return code;
        }
        (void)std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned int>(address));
        return settings.setKey("usb_id", text);
    case TCPIP:
        if ((code = settings.setKey("linktype", "ip")) != aErrNone) {
            return code;
        }
        if (aUtil_FormatIP4Address(text, address, &code) ||
            (code = settings.setKey("ip_address", text)) != aErrNone) {
            return code;
        }
        (void)std::snprintf(text, sizeof text, "%d", static_cast<int>(port));
        return settings.setKey("ip_port", text);
    case undefined:
        break;
    }
    // Any other value names no transport either: the settings must not keep an older one.
    return settings.setKey("linktype", "");
}
