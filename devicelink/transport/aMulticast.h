#pragma once

#include <cstddef>
#include <cstdint>

// A small IPv4 UDP multicast endpoint: either it only sends to its group and port, or it
// only receives on that port. Receivers are opened without address reuse, so only one of
// them can hold a port; the loopback discovery of sharing servers relies on that to tell
// which ports a server holds. A socket belongs to the thread that made it.

struct aMulticastSocket;

// interfaceAddress and group are IPv4 addresses in network order (interface 0 means
// 127.0.0.1 for a sender), port in host order. Null on failure, with errno telling why:
// EADDRINUSE when another receiver holds the port.
aMulticastSocket* aMulticast_Create(uint32_t interfaceAddress, uint32_t group, uint16_t port, bool sender);

// Bytes sent to the group; -2 for a null socket, -3 for a receiving socket, -1 on failure.
int aMulticast_Send(aMulticastSocket* socket, const void* data, size_t length);

// One datagram of up to size bytes within a second: the bytes received, or -1 (time-out or
// failure); -2 for a null socket or buffer, -3 for a sending socket.
int aMulticast_Receive(aMulticastSocket* socket, void* buffer, size_t size);

// Closes and frees the socket and nulls the pointer; 0, or -2 when there is none.
int aMulticast_Destroy(aMulticastSocket** socket);
