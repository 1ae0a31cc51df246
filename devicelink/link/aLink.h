#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aPacket.h"
#include "aPacketFifo.h"
#include "aStream.h"

// Links: one live connection to a device over one aStream, with an inbound and an
// outbound packet FIFO, two pump threads, an optional packet log and a user packet
// filter. Links live in a process-wide table and are named by small integer
// identifiers (0 = none); users of one device share a link through a use count.

constexpr uint16_t aLINK_CHECK = 0xCEED;

// Link status (aLink_GetStatus).
constexpr int32_t aLINK_STATUS_STOPPED = 0;    // also a new link with a stream
constexpr int32_t aLINK_STATUS_STARTING = 1;
constexpr int32_t aLINK_STATUS_SYNCED = 2;     // packets flow
constexpr int32_t aLINK_STATUS_STOPPING = 3;
constexpr int32_t aLINK_STATUS_SYNCING = 4;
constexpr int32_t aLINK_STATUS_NO_STREAM = 5;  // also any identifier without a link
constexpr int32_t aLINK_STATUS_IO_ERROR = 6;
constexpr int32_t aLINK_STATUS_FIFO_ERROR = 8; // the inbound FIFO refused a packet

// Link types of a table entry.
constexpr int32_t aLINK_TYPE_STREAM = 0;       // a stream the caller made
constexpr int32_t aLINK_TYPE_USB = 1;
constexpr int32_t aLINK_TYPE_TCPIP = 2;
constexpr int32_t aLINK_TYPE_SERIAL = 3;
constexpr int32_t aLINK_TYPE_CLIENT = 4;       // client of a sharing server

// The link object behind an identifier; only the link layer looks inside.
struct aLinkObject;

// Offered every complete inbound packet (heartbeats included) before anything else;
// true consumes it. Runs on the inbound pump with the filter's lock held.
typedef bool (*aLinkPacketFilter)(const aPacket* packet, void* ref);

// Creation: each returns the new or shared link identifier, 0 on failure.
int32_t aLink_CreateUSB(uint32_t serial);
// address is IPv4 in network order.
int32_t aLink_CreateTCPIP(uint32_t address, uint16_t port);
// baud is one of 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400.
int32_t aLink_CreateSerial(uint32_t identifier, const char* path, int32_t baud);
// A client of a sharing server (address IPv4 in network order). With an identifier, one
// more use of that existing link (0 when there is none); with 0, a new client link each call.
int32_t aLink_CreateClient(uint32_t address, uint16_t port, int32_t id);
// The USB device with this serial number served to several clients: a sharing server on
// its USB link and a client link of that server, whose identifier is returned (0 on
// failure). *address (IPv4, network order) is the interface to serve on and gets the one
// bound; *port gets the server's port. Destroying the client link drops the USB link too.
int32_t aLink_CreateServer(uint32_t serial, uint16_t* port, uint32_t* address, bool localOnly);
// A started link over a stream the caller made; the link takes the stream (also on failure).
int32_t aLink_Create(aStream stream);

// Life cycle.
int32_t aLink_Init(int32_t id, aStream stream);
aErr aLink_Start(int32_t id);
aErr aLink_Sync(int32_t id);
aErr aLink_ForceRoute(int32_t id, bool on);
void aLink_Stop(aLinkObject* link);
aErr aLink_Reset(int32_t id);
aErr aLink_Destroy(int32_t* id);

// Packets and status.
int32_t aLink_GetStatus(int32_t id);
aErr aLink_PutPacket(int32_t id, const aPacket* packet);
aPacket* aLink_GetPacket(int32_t id);
aPacket* aLink_AwaitPacket(int32_t id, uint64_t ms);
aPacket* aLink_GetFirst(int32_t id, aPacketPredicate predicate, void* ref);
aPacket* aLink_AwaitFirst(int32_t id, aPacketPredicate predicate, void* ref, uint64_t ms);
size_t aLink_DrainPackets(int32_t id, aPacketPredicate predicate, void* ref);
aErr aLink_InstallUserPacketFilter(int32_t id, aLinkPacketFilter filter, void* ref);

// Packet log: both pumps record every packet they move while the link has a log.
aErr aLink_PacketDebug_SetLogSize(int32_t id, int32_t size);
aErr aLink_PacketDebug_Enable(int32_t id);
aErr aLink_PacketDebug_Disable(int32_t id);
// *length is buf's capacity on entry and the record's length on return.
aErr aLink_PacketDebug_Read(int32_t id, int* direction, uint32_t* length, uint8_t* buf);
aErr aLink_PacketDebug_Write(int32_t id, uint8_t direction, uint32_t length, const uint8_t* bytes);
