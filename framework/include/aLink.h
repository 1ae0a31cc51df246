// A host program's handle on one device connection (acpVosk): started from settings or found
// by serial number, it sends and receives raw packets, tells whether the device is there and
// hands heartbeats and device notifications to delegates. aLink::specifier says where a
// device is and writes that into settings; aLink::sDiscover finds devices over USB (the
// device nodes) or TCP/IP (a UDP request to the devices' multicast group).
//
// Delegates are called on the connection's link thread, inside its receive; they must
// outlive the link or be removed first. A delegate may send packets and replace delegates;
// what needs the link thread or its receive answers aErrBusy there at once (tunnelled streams
// made, written or destroyed, slot copies; see acpVosk.h and aVosk.h), and a wait for a reply
// ends without one, since the link thread is the one waiting.
#ifndef aMORVELLAN2_ALINK_H
#define aMORVELLAN2_ALINK_H

#include <stdint.h>

#include "aErr.h"
#include "aMorvellan2Export.h"
#include "aSettings.h"
#include "acpVosk.h"

// Receives the connection's heartbeat state.
class aLinkDelegate {
public:
    virtual ~aLinkDelegate() {}
    virtual void heartbeat(bool state) = 0;
};

// Receives the data of each device notification packet (command 24), command byte excluded.
class aNotifyDelegate {
public:
    virtual ~aNotifyDelegate() {}
    virtual void notify(const uint8_t* data, uint8_t length) = 0;
};

class aMV2_API aLink {
public:
    // Where a device is. Copied whole.
    class aMV2_API specifier {
    public:
        // A 32-bit field: hosts may hold any value in it (a name only for these three).
        enum transport : int32_t { undefined = 0, USB = 1, TCPIP = 2 };

        // The transport; serial, module, router, extra, address and port 0.
        explicit specifier(transport how);

        // "undefined", "USB", "TCP/IP", or "" for another value.
        const char* transportName() const;
        // "linktype" and the keys of the transport ("usb_id"; "ip_address" and "ip_port");
        // the first failing setKey's code, else 0.
        aErr updateSettings(aSettings& settings) const;

        transport type;
        uint32_t serial;
        uint8_t module;
        uint8_t router;
        uint8_t extra;
        // TCP/IP: the IPv4 address as aUtil_FormatIP4Address takes it; USB: the serial number.
        uint32_t address;
        uint16_t port;
    };

    class impl;

    // Starts the connection's link thread from the settings (which must outlive the link);
    // an exception from the start propagates. The name is not used.
    aLink(aSettings& settings, const char* name);
    // Finds a device by discovery (the first one, or the one with that serial number when it
    // is not 0) and starts a connection to it. A device not found leaves the link
    // unconnected without an exception; the exceptions of the search itself (a USB listing
    // that fails) and of the start reach the caller. The name is not used.
    aLink(const specifier::transport& transport, uint32_t serial, const char* name);
    virtual ~aLink();
    // Makes an empty, unconnected link; the source keeps its connection. Assignment changes
    // nothing.
    aLink(aLink&& other);
    aLink& operator=(aLink&& other);
    aLink(const aLink&) = delete;
    aLink& operator=(const aLink&) = delete;

    // True once a heartbeat is seen within ms (0: look once).
    virtual bool isConnected(uint32_t ms);
    // The address of the first module that answers, 0 when unconnected or none answers.
    uint8_t getModuleAddress();
    // Queues a packet of length (at most 8) data bytes to the module address (even, not 0).
    // aErrConnection unconnected, aErrParam above 28 bytes, aErrSize above 8, aErrPacket for
    // the address.
    aErr sendPacket(uint8_t address, uint8_t length, const uint8_t* data);
    // The first packet from address whose data byte 0 is command, within the connection's
    // time-out: its data (8 bytes room) and length. aErrTimeout when none came, aErrParam
    // for a null data pointer (nothing taken).
    aErr receivePacket(uint8_t address, uint8_t command, uint8_t& length, uint8_t* data);
    // Sets the heartbeat delegate; returns the one it replaces.
    aLinkDelegate* setDelegate(aLinkDelegate* delegate);

    // Reports each device found over the transport to callback until it returns false.
    // 0 when the callback stopped the search (USB: always 0), aErrTimeout when the network
    // search ran out, else the failure: aErrBusy when another discovery on this host kept the
    // devices' reply port for more than 6 s (said on the error stream, naming it). A USB listing
    // failure throws acpException.
    static aErr sDiscover(const specifier::transport& transport, bool (*callback)(specifier& spec, void* ref),
                          void* ref);

private:
    friend impl* aLinkInternal_Impl(const aLink* link);
    impl* mImpl;
};

// The connection's own module search: each module found is reported as a linkspec. True on
// success. The USB listing's failure throws acpException (code, "listing directory").
aMV2_API bool aFindUSBModules(void* ioRef, void (*callback)(acpVosk::linkspec& spec, void* ref), void* ref);
aMV2_API bool aFindTCPModules(void* ioRef, void (*callback)(acpVosk::linkspec& spec, void* ref), void* ref);

#endif
