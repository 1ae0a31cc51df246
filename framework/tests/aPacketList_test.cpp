// Packet lists: copies queued in order, taken out with or without a filter (heartbeats taken
// first), the pool's failure, and giving every queued record back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ErrName.h"
#include "FailAllocations.h"
#include "VoskRef.h"
#include "aPacketInternal.h"
#include "aVoskInternal.h"

namespace {

using testkit::fw::FailAllocations;
using testkit::fw::VoskRef;

// A list over the reference's pool, given back at the end.
class List {
public:
    explicit List(VoskRef& vosk) : m_vosk(vosk)
    {
        EXPECT_EQ(aPacketList_Create(vosk.get()->pool, &m_list), aErrNone);
    }
    ~List()
    {
        if (m_list != nullptr) {
            EXPECT_EQ(aPacketList_Destroy(m_vosk, m_list), aErrNone);
        }
    }
    aPacketList* operator->() const { return m_list; }
    operator aPacketList*() const { return m_list; }

    // Queues a copy of a packet to address with data.
    void add(uint8_t address, const std::string& data)
    {
        aPacket* packet = m_vosk.packet(address, data);
        EXPECT_EQ(aPacketList_AddCopy(m_vosk, m_list, packet), aErrNone);
        aPacket_Destroy(m_vosk, packet, nullptr);
    }
    // The address of the packet taken with filter, or -1 when nothing was taken.
    int take(aPacketFilter filter = nullptr, void* filterRef = nullptr)
    {
        aPacket* packet = nullptr;
        if (aPacketList_GetFirst(m_list, filter, filterRef, &packet) != aErrNone) {
            return -1;
        }
        const int address = packet->address;
        EXPECT_EQ(packet->next, nullptr);
        aPacket_Destroy(m_vosk, packet, nullptr);
        return address;
    }

private:
    VoskRef& m_vosk;
    aPacketList* m_list = nullptr;
};

int sCommandIs(uint8_t, uint8_t length, const uint8_t* data, void* ref)
{
    return length > 0 && data[0] == *static_cast<uint8_t*>(ref);
}

TEST(aPacketList, TakesInOrderAndKeepsHeadAndTailRight)
{
    VoskRef vosk;
    List list(vosk);
    EXPECT_EQ(list.take(), -1);
    list.add(2, "\x11\x01");
    list.add(4, "\x12\x01");
    list.add(6, "\x11\x02");
    EXPECT_EQ(list->count, 3);

    // Taking from the middle and the end leaves a list that still appends at its tail.
    uint8_t command = 0x12;
    EXPECT_EQ(list.take(sCommandIs, &command), 4);
    command = 0x11;
    EXPECT_EQ(list.take(sCommandIs, &command), 2);
    EXPECT_EQ(list.take(sCommandIs, &command), 6);
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(list->tail, nullptr);
    list.add(8, "\x11");
    list.add(10, "\x11");
    EXPECT_EQ(list.take(), 8);
    EXPECT_EQ(list.take(), 10);
    EXPECT_EQ(list.take(), -1);
}

TEST(aPacketList, HandsOutAHeartbeatMetBeforeTheWantedPacket)
{
    VoskRef vosk;
    List list(vosk);
    list.add(2, "\x11\x01");
    list.add(4, std::string("\x00\x05", 2));
    list.add(6, "\x13");
    uint8_t nothing = 0x7F;
    // Nothing matches, yet the heartbeat standing in the list comes out, and only it.
    EXPECT_EQ(list.take(sCommandIs, &nothing), 4);
    EXPECT_EQ(list.take(sCommandIs, &nothing), -1);
    EXPECT_EQ(list->count, 2);
    // A length-2 packet is a heartbeat only with command 0, and a longer one never.
    list.add(8, std::string("\x00\x05\x01", 3));
    EXPECT_EQ(list.take(sCommandIs, &nothing), -1);
    EXPECT_EQ(list.take(), 2);
}

TEST(aPacketList, ReportsThePoolsCodeAndQueuesNothing)
{
    VoskRef vosk;
    List list(vosk);
    aPacket* packet = vosk.packet(4, "\x11");
    // Sixteen records to a chunk: the packet has the first, the 16th copy fills the chunk.
    for (int i = 0; i < 15; ++i) {
        ASSERT_EQ(aPacketList_AddCopy(vosk, list, packet), aErrNone);
    }
    {
        FailAllocations fail;
        EXPECT_EQ(aPacketList_AddCopy(vosk, list, packet), aErrMemory);
    }
    EXPECT_EQ(list->count, 15);
    EXPECT_EQ(aPacketList_AddCopy(nullptr, list, packet), aErrParam);
    aPacket_Destroy(vosk, packet, nullptr);
    // Destroying the list gives all 15 back (the list's destructor checks it succeeds).
}

TEST(aPacketList, CreateReportsNoMemory)
{
    aPacketList* list = nullptr;
    {
        FailAllocations fail;
        EXPECT_EQ(aPacketList_Create(nullptr, &list), aErrMemory);
    }
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(aPacketList_Create(nullptr, nullptr), aErrParam);
}

}  // namespace
