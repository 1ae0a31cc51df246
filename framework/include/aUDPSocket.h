// A datagram socket for network discovery (not a stream): one end sends datagrams to a
// stored address, the other receives them, each with a time-out. Addresses are IPv4 in host
// order (127.0.0.1 is 0x7F000001).
//
// aUDPSocket_Create follows the function layer's convention (aIO.h); the other three take
// the socket itself instead of the library reference.
#ifndef aMORVELLAN2_AUDPSOCKET_H
#define aMORVELLAN2_AUDPSOCKET_H

#include <stddef.h>
#include <stdint.h>

#include "aErr.h"
#include "aMorvellan2Export.h"

struct aUDPSocketRecord;
typedef aUDPSocketRecord* aUDPSocket;

// Modes of aUDPSocket_Create:
// 0 sends to address and port;
// 1 sends to the multicast group address through the interface of this host's own address
//   (aIO_GetIP4Address);
// 2 receives on address and port;
// 3 receives on any address at port as a member of the multicast group address, joined on
//   the interface of this host's own address; other sockets may share the port.
// A mode above 3 makes a socket that may neither send nor receive.
// aErrIO when the socket or one of its options or its binding fails; modes 1 and 3 answer the
// failure of the address look-up. *socket is set only on success.
aMV2_API bool aUDPSocket_Create(void* ref, uint32_t address, uint16_t port, uint32_t mode,
                                aUDPSocket* socket, aErr* err);

// Sends one datagram of length bytes to the socket's address. aErrMode for a receiving
// socket, aErrWrite when the system refuses the datagram.
aMV2_API bool aUDPSocket_Send(aUDPSocket socket, const unsigned char* data, size_t length, aErr* err);

// Receives one datagram into buffer. *length holds the buffer's size on entry and the bytes
// stored on return (0 on failure); a datagram longer than the buffer is cut to it. The
// sender's address goes to *sender when sender is not null. timeoutMS 0 waits without limit.
// aErrTimeout when nothing came in time, aErrMode for a sending socket; aErrIO when the
// time-out could not be set (the datagram, if one came, is stored all the same).
aMV2_API bool aUDPSocket_Receive(aUDPSocket socket, unsigned char* buffer, size_t* length, uint32_t* sender,
                                 size_t timeoutMS, aErr* err);

// Closes the socket and frees it; aErrIO for a null or invalid socket.
aMV2_API bool aUDPSocket_Destroy(aUDPSocket socket, aErr* err);

#endif
