// The device stream a settings file asks for (aSettingFile.h):
//
//   key          default                   use
//   linktype     "ip"                      "serial", "usb" or "ip"; anything else: no stream
//   baudrate     9600                      serial: bits per second
//   portname     "tty.usbserial"           serial: the port's name under "/dev"
//   usb_id       0                         usb: the device's serial number ("0x%08X" reads
//                                          back as the same 32 bits); 0: no stream
//   ip_address   this host's own address   ip: the device's IPv4 address
//   ip_port      8006                      ip: TCP port (its low 16 bits)
#ifndef aMORVELLAN2_ASTREAMSETTINGS_H
#define aMORVELLAN2_ASTREAMSETTINGS_H

#include "aErr.h"
#include "aMorvellan2Export.h"
#include "aSettingFile.h"
#include "aStream.h"

// A serial, USB-node or TCP client stream. On success *stream is the stream, or null when
// the settings name no device ("usb" without a serial number, an unknown link type). A
// setting that does not convert, a failed address look-up ("ip") or the stream's own
// creation failure gives that code, with *stream unchanged.
aMV2_API bool aStream_CreateFromSettings(void* ref, aSettingFile settings, aStream* stream, aErr* err);

#endif
