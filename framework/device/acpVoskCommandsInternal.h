// The device command methods' reply filters and reply decoding, apart from the connection,
// so that tests and the fuzz target reach them without a started link.
//
// A reply is given as its data bytes and length (at most 8 on the link); a null data pointer
// means no reply came within the wait. Replies come from a module and are untrusted: every
// decoder reads only the bytes the length says are there, writes at most the bytes the
// caller's buffer holds, and treats a reply too short for the bytes it decodes as no reply.
#ifndef aMORVELLAN2_ACPVOSKCOMMANDSINTERNAL_H
#define aMORVELLAN2_ACPVOSKCOMMANDSINTERNAL_H

#include <stdint.h>

#include "aErr.h"
#include "aIOTime.h"

// Command bytes the decoders look at.
constexpr uint8_t acpVoskCmd_kMsg = 0x80;          // a module's message [0x80, code]
constexpr uint8_t acpVoskCmd_kMsgIndexError = 0x0A; // "cmd index error"
constexpr uint8_t acpVoskCmd_kMsgInvalidCommand = 0x08;
constexpr uint8_t acpVoskCmd_kMsgUnknownQuery = 0x0B;
constexpr uint8_t acpVoskCmd_kA2D = 0x4C;
constexpr uint8_t acpVoskCmd_kDigCfg = 0x1A;
constexpr uint8_t acpVoskCmd_kDio = 0x4E;
constexpr uint8_t acpVoskCmd_kI2CRead = 0x51;
constexpr uint8_t acpVoskCmd_kClock = 0x53;
constexpr uint8_t acpVoskCmd_kCap = 0x49;
constexpr uint8_t acpVoskCmd_kCapVersion = 0xFF;
constexpr uint8_t acpVoskCmd_kVmRun = 0x15;
// The longest data an IIC_RD asks for: six bytes after [0x04, index] fill a packet.
constexpr uint8_t acpVoskCmd_kIicMost = 6;

// What a filter compares: the module address the request went to, and the index (A2D, DIG_CFG,
// DIO) or the reply length expected (clock). A reply from another module is never taken,
// whatever its bytes: it answers someone else's request.
struct acpVoskCmd_Match {
    uint8_t address;
    uint8_t value;
};

// Reply filters (the connection's packetFilter form; ref is an acpVoskCmd_Match).
// A2D: [0x4C, index, two value bytes], or the error reply [0x80, 0x0A]. The index comes back
// with or without the read bit (0x80) the request set.
bool acpVoskCmd_FilterA2D(uint8_t address, const uint8_t* data, uint8_t length, const void* ref);
// Bulk A2D: [0x4C, index] or [0x80, 0x0A]; the index with or without the read bit.
bool acpVoskCmd_FilterBulkA2D(uint8_t address, const uint8_t* data, uint8_t length, const void* ref);
// DIG_CFG: [0x1A, index, config] or [0x80, 0x0A].
bool acpVoskCmd_FilterDigCfg(uint8_t address, const uint8_t* data, uint8_t length, const void* ref);
// DIO's read: [0x4E, index, ...] of length 3 or more (index with or without the read bit), or
// [0x80, 0x0A].
bool acpVoskCmd_FilterDio(uint8_t address, const uint8_t* data, uint8_t length, const void* ref);
// I2C_RD: any packet whose data byte 0 is 0x51 or 0x80 (value unused).
bool acpVoskCmd_FilterI2CRead(uint8_t address, const uint8_t* data, uint8_t length, const void* ref);
// Clock: [0x53, ...] of the expected length (value), or [0x80, 0x08].
bool acpVoskCmd_FilterClock(uint8_t address, const uint8_t* data, uint8_t length, const void* ref);
// CAP version: [0x49, 0xFF, version], or [0x80, 0x0B] / [0x80, 0x08] (no version to tell).
bool acpVoskCmd_FilterCapVersion(uint8_t address, const uint8_t* data, uint8_t length, const void* ref);

// Decoders; each returns the method's result for the reply (data null: none came).
// A value by reply length: 3 -> byte 2, 4 -> bytes 2..3, 6 -> bytes 2..5 (big-endian). True
// and *value set for those lengths; false otherwise.
bool acpVoskCmd_ValueOf(const uint8_t* data, uint8_t length, uint32_t* value);
// The same as a result: 0xFFFFFFFF without a value (VAL_GET, DIG_IO).
uint32_t acpVoskCmd_DecodeValue(const uint8_t* data, uint8_t length);
// DIO's read: the value of a [0x4E, ...] reply; 0xFFFFFFFF for the error reply or none.
uint32_t acpVoskCmd_DecodeDio(const uint8_t* data, uint8_t length);
// A2D and A2D_RD: bytes 2..3 / 65535; -1.0 for none, the error reply or a short reply.
float acpVoskCmd_DecodeA2D(const uint8_t* data, uint8_t length);
// Bulk A2D: true for [0x4C, index].
bool acpVoskCmd_DecodeBulkA2D(const uint8_t* data, uint8_t length);
// CAP(address): true for a reply of length 1.
bool acpVoskCmd_DecodeCap(const uint8_t* data, uint8_t length);
// CAP(address, what): byte 1 of a reply of length 2, else 0.
uint8_t acpVoskCmd_DecodeCapWhat(const uint8_t* data, uint8_t length);
// CAP(address, 0xFF): the version byte; 1 when the module rejects the query; 0 for none.
uint8_t acpVoskCmd_DecodeCapVersion(const uint8_t* data, uint8_t length);
// CTR_SET: bytes 2..3 as signed 16-bit; -1 for none or a short reply.
int acpVoskCmd_DecodeCtr(const uint8_t* data, uint8_t length);
// DEBUG: copies the reply's bytes after the command into buffer, at most n of them; false
// for none.
bool acpVoskCmd_DecodeDebug(const uint8_t* data, uint8_t length, uint8_t* buffer, uint8_t n);
// DIG_CFG: byte 2 of [0x1A, index, config]; 0xFF otherwise.
uint8_t acpVoskCmd_DecodeDigCfg(const uint8_t* data, uint8_t length);
// I2C_RD (buffer form): [0x51, count bytes] copies them into buffer, 0; the module's message
// codes 17 -> aErrMode, 11 -> aErrParam, 0 -> aErrTimeout, any other -> aErrIO; none or a
// reply short of its bytes -> aErrTimeout, buffer unchanged.
aErr acpVoskCmd_DecodeI2CRead(const uint8_t* data, uint8_t length, uint8_t count, uint8_t* buffer);
// IIC_RD: n bytes from byte 2 into buffer (n at most 6); false (nothing copied) for none or a
// short reply.
bool acpVoskCmd_DecodeIicRead(const uint8_t* data, uint8_t length, uint8_t n, uint8_t* buffer);
// IR02_RD: byte 2; 0xFFFFFFFF for none or a short reply.
uint32_t acpVoskCmd_DecodeIr02(const uint8_t* data, uint8_t length);
// MEM_RD: a reply of exactly count + 1 bytes (count at least 1) has its bytes 1.. copied into
// buffer: true; false otherwise, nothing copied.
bool acpVoskCmd_DecodeMemRead(const uint8_t* data, uint8_t length, uint8_t count, uint8_t* buffer);
// MO_CFG: bytes 3..4 of a reply of length 5; else 0.
uint16_t acpVoskCmd_DecodeMoCfg(const uint8_t* data, uint8_t length);
// MO_ENC32: bytes 2..5; 0 for none or a short reply.
int32_t acpVoskCmd_DecodeMoEnc32(const uint8_t* data, uint8_t length);
// MO_SET: bytes 2..3; 0 for none or a short reply.
uint16_t acpVoskCmd_DecodeMoSet(const uint8_t* data, uint8_t length);
// PAD(address, location): byte 3; 0 for none or a short reply.
uint8_t acpVoskCmd_DecodePad(const uint8_t* data, uint8_t length);
// PAD (data form): the reply's bytes from 3 on, at most count, copied into buffer: 0;
// aErrTimeout for none, buffer unchanged.
aErr acpVoskCmd_DecodePadData(const uint8_t* data, uint8_t length, uint8_t count, uint8_t* buffer);
// PAD_IO: byte 2; 0 for none or a short reply.
uint8_t acpVoskCmd_DecodePadIo(const uint8_t* data, uint8_t length);
// PTIME_RD: bytes 2..3; 0xFFFFFFFF for none or a short reply.
uint32_t acpVoskCmd_DecodePtime(const uint8_t* data, uint8_t length);
// SRV_ABS, SRV_CFG: byte 2 of a reply of length 3 for this index; else 0.
uint8_t acpVoskCmd_DecodeServo(const uint8_t* data, uint8_t length, uint8_t index);
// SRV_LMT: a reply of length 4 for this index fills low and high (each when not null): true.
bool acpVoskCmd_DecodeServoLimits(const uint8_t* data, uint8_t length, uint8_t index, uint8_t* low,
                                  uint8_t* high);
// CLOCK (set): true when the reply is a [0x53, ...].
bool acpVoskCmd_DecodeClockSet(const uint8_t* data, uint8_t length);
// CLOCK (read): [0x53, five clock bytes] unpacked into time: true; false otherwise, time
// unchanged.
bool acpVoskCmd_DecodeClockGet(const uint8_t* data, uint8_t length, aTime* time);
// VM_RUN's first reply: the process byte of [0x15, process]; 0xFF otherwise.
uint8_t acpVoskCmd_DecodeVmRunStart(const uint8_t* data, uint8_t length);

// The clock in its five wire bytes, each field cut to its width (year 12 bits, month 4,
// day 5, hour 5, minute 6) so that one field never spills into the next; and back.
void acpVoskCmd_PackClock(const aTime& time, uint8_t bytes[5]);
void acpVoskCmd_UnpackClock(const uint8_t bytes[5], aTime* time);

// MO_CFG's fixed point (five fraction bits): value is brought to a multiple of 1/32 (not
// for NaN or infinity), the result is value x 32 clamped to int16 (NaN: 0).
int16_t acpVoskCmd_FixedPoint(float& value);

// One packet of a chunked VM_RUN into packet (8 bytes of room): its length. offset is how
// many data bytes went out before it (0 for the first packet); *taken the data bytes it
// carries. first: [0x15, flags, p, (process,) data...]; later [0x15, flags, process, data...];
// flags get 0x02 on the packet carrying the last data byte (or on the only packet).
// withProcess selects the five-argument form (flags 0x05 / 0x04, process given) over the
// four-argument one (flags 0x01 / 0x00).
uint8_t acpVoskCmd_VmRunPacket(bool withProcess, uint8_t p, uint8_t process, const uint8_t* data, uint8_t count,
                               uint8_t offset, uint8_t packet[8], uint8_t* taken);

#endif
