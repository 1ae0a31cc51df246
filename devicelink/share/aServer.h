#pragma once

#include <cstdint>

#include "aError.h"

// The sharing server: one link (normally a USB link) offered to several clients, in this
// process and in others, on a ZeroMQ ROUTER socket. Each client (a DEALER, the client
// stream of aStream_CreateClient) sends device packets, one per frame [address][length]
// [data], and gets back the responses to its own requests, in request order; clients that
// enable a stream also get the device's stream samples in batches. The server makes itself
// findable: on the loopback interface by answering the multicast search, on a network
// interface by answering beacons, but only once the device's model is known.
//
// Inside it runs three CZMQ actors: a broker (client traffic), a sync worker (one request
// at a time on the link, awaiting its responses) and a discovery worker (multicast worker
// or beacon), plus a packet filter on the link's inbound pump that batches stream samples.
// The broker queues each request for the sync worker, which sends the responses to their
// client on the ROUTER itself: a request and its reply cross as few threads as they can.
// The stream filter hands its batches to the broker over a pair of DEALER sockets on the
// loopback interface.
//
// The sync worker takes the first inbound packets of the link, whatever they are: nobody
// else may wait on the served link's inbound FIFO while the server runs.

struct aServer;

// What the sync worker makes of a request's place in the reply queue.
constexpr uint8_t SERVER_CMD_DROPPED_PACKET = 0;   // the request got no response
constexpr uint8_t SERVER_CMD_INCOMING_PACKETS = 1; // a count of responses follows

// The record for the link with this identifier (address IPv4, network order; 0 means
// 127.0.0.1); null when there is no such link. localOnly binds to 127.0.0.1 only and
// answers the loopback multicast search; otherwise the server binds to the address (the
// first network interface for 127.0.0.1) and answers beacons.
aServer* aServer_Create(int32_t linkId, uint32_t address, bool localOnly);
// Binds, starts the actors and installs the stream filter on the link. aErrParam for
// null; aErrResource when anything could not be made.
aErr aServer_Start(aServer* server);
// Stops and frees everything and nulls the pointer; aErrParam for null.
aErr aServer_Destroy(aServer** server);

// The ROUTER's port and the address it is bound to (IPv4, network order).
aErr aServer_GetPort(aServer* server, uint16_t* port);
aErr aServer_GetInterface(aServer* server, uint32_t* address);
// What the device answered; discovery is answered only while the model is not 0.
aErr aServer_SetModuleAddress(aServer* server, int address);
aErr aServer_SetModel(aServer* server, int model);
// Empties the broker's reply queue (between the link layer's identity attempts).
aErr aServer_FlushFIFO(aServer* server);
