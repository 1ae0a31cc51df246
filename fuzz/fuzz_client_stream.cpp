// What a sharing server sends its clients, as the client stream hands it to the link: any
// frames at all (packet frames, 3-byte frames that are no packet, stream batches, empty
// frames, messages of several frames, replies to requests never made). The stream must
// hand out exactly the bytes of the non-empty frames, in order, and nothing else; and the
// link's inbound step must frame them into whole packets or resynchronise.
//
// The harness is the server: a ROUTER on loopback that the client stream connects to once.
// The stream's inbound side is read on the fuzzing thread, as the link's pump would.
//
// Input: a list of messages. Each starts with a byte whose bits 0-1 give its frame count
// (1-4); each frame is a length byte and that many bytes.

#include <czmq.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "aLink.h"
#include "aLinkInternal.h"
#include "aPacketFifo.h"
#include "aStream.h"

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

aErr sNoGet(char*, void*)
{
    return aErrNotReady;
}

aErr sNoWrite(const char*, size_t, void*)
{
    return aErrNone;
}

aErr sNoDelete(void*)
{
    return aErrNone;
}

struct Harness {
    zsock_t* router = nullptr;
    aStream stream = nullptr;
    zframe_t* client = nullptr; // the client's routing id
    // A stopped link whose inbound step takes the bytes the stream hands out.
    int32_t linkId = 0;
    aLinkObject* link = nullptr;
    std::shared_ptr<aLinkEntry> entry;

    Harness()
    {
        zsys_handler_set(nullptr);
        router = zsock_new(ZMQ_ROUTER);
        check(router != nullptr);
        const int port = zsock_bind(router, "tcp://127.0.0.1:*");
        check(port > 0);
        check(aStream_CreateClient(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port), &stream) == aErrNone);
        // The client speaks first, so that the server learns its routing id.
        const char hello[] = {2, 1, 0x17};
        check(aStream_Write(stream, hello, sizeof hello) == aErrNone);
        zsock_set_rcvtimeo(router, 5000);
        zmsg_t* message = zmsg_recv(router);
        check(message != nullptr && zmsg_size(message) == 2);
        client = zmsg_pop(message);
        zmsg_destroy(&message);

        linkId = aLink_Create(aStream_Create(sNoGet, nullptr, sNoWrite, sNoDelete, nullptr));
        entry = aLink_GetEntry(linkId);
        check(entry != nullptr);
        link = entry->link.get();
        aLink_Stop(link);
    }
};

Harness* gHarness = nullptr;

// Before CZMQ's own exit handler takes the sockets away from under the stream.
void sTeardown()
{
    aStream_Destroy(&gHarness->stream);
    zframe_destroy(&gHarness->client);
    zsock_destroy(&gHarness->router);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (gHarness == nullptr) {
        gHarness = new Harness;
        std::atexit(sTeardown);
    }
    Harness* h = gHarness;

    // Send every message, remembering the bytes the stream must hand out.
    std::vector<uint8_t> expected;
    size_t pos = 0;
    while (pos < size) {
        const int frames = (data[pos++] & 3) + 1;
        zmsg_t* message = zmsg_new();
        zmsg_append(message, &h->client);
        h->client = zframe_dup(zmsg_first(message));
        for (int f = 0; f < frames; ++f) {
            const size_t length = pos < size ? data[pos++] : 0;
            const size_t n = std::min(length, size - pos);
            zmsg_addmem(message, data + pos, n);
            expected.insert(expected.end(), data + pos, data + pos + n);
            pos += n;
        }
        check(zmsg_send(&message, h->router) == 0);
    }

    // The stream hands them out in order, byte for byte, and the link frames them.
    aPacket_Reset(h->link->assembly);
    h->link->heartbeatState = kHeartbeatIdle;
    h->link->syncState = kSyncStateIdle;
    h->link->status = aLINK_STATUS_SYNCED;
    for (uint8_t want : expected) {
        char got = 0;
        check(aStream_Read(h->stream, &got, 1) == aErrNone && static_cast<uint8_t>(got) == want);
        sInPipeStep(h->link, aErrNone, static_cast<uint8_t>(got));
        check(h->link->assembly->bytesReceived <= 2 + aPACKET_MAX_DATA);
    }
    while (aPacket* packet = aLink_GetPacket(h->linkId)) {
        check(aPacket_IsComplete(packet) && packet->length <= aPACKET_MAX_DATA && packet->address != 0 &&
              (packet->address & 1) == 0);
        aPacket_Destroy(&packet);
    }
    aPacketFifo_DrainPackets(h->link->outFifo, drainAll, nullptr);
    return 0;
}
