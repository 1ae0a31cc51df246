// A second process for the sharing-server tests: finds the server of a device by the
// loopback multicast search, connects a client link to it and sends echo requests tagged
// 'P', checking that every reply it gets is the answer to its own request.
//
//   devicelink_server_client_peer SERIAL COUNT
// SERIAL in hexadecimal. Exit status 0 when all COUNT replies were its own; 2 when the
// server was not found, 3 when no client link could be made, 4 on a missing or foreign
// reply, 1 for bad arguments.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "aDiscovery.h"
#include "aLink.h"
#include "aPacket.h"

// As in the test binaries: libzmq's and CZMQ's internal hand-overs are invisible to
// ThreadSanitizer and would be reported as races.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libzmq.so\nrace:libczmq.so\n";
}

namespace {

constexpr uint8_t kAddress = 2;
constexpr uint8_t kEcho = 23;
constexpr uint64_t kReplyMs = 5000;

bool isEcho(const aPacket* packet, void*)
{
    return packet->length >= 1 && packet->data[0] == kEcho;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SERIAL COUNT\n", argv[0]);
        return 1;
    }
    const uint32_t serial = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 16));
    const int count = std::atoi(argv[2]);
    if (count <= 0 || count > 255) {
        return 1;
    }
    linkSpec* spec = aDiscovery_FindModule(AETHER, serial, htonl(INADDR_LOOPBACK));
    if (spec == nullptr) {
        std::printf("peer: no server for %08X\n", serial);
        return 2;
    }
    int32_t id = aLink_CreateClient(spec->address, static_cast<uint16_t>(spec->port), 0);
    aLinkSpec_Destroy(&spec);
    if (id == 0) {
        std::printf("peer: no client link\n");
        return 3;
    }
    int result = 0;
    for (int i = 0; i < count && result == 0; ++i) {
        aPacket request{};
        request.check = aPACKET_CHECK;
        request.address = kAddress;
        request.length = 3;
        request.bytesReceived = 5;
        request.data[0] = kEcho;
        request.data[1] = 'P';
        request.data[2] = static_cast<uint8_t>(i);
        if (aLink_PutPacket(id, &request) != aErrNone) {
            result = 4;
            break;
        }
        aPacket* reply = aLink_AwaitFirst(id, isEcho, nullptr, kReplyMs);
        if (reply == nullptr || reply->length != 3 || reply->data[1] != 'P' || reply->data[2] != i) {
            std::printf("peer: request %d got %s\n", i, reply == nullptr ? "no reply" : "another client's reply");
            result = 4;
        }
        aPacket_Destroy(&reply);
    }
    aLink_Destroy(&id);
    if (result == 0) {
        std::printf("peer: %d replies, all its own\n", count);
    }
    return result;
}
