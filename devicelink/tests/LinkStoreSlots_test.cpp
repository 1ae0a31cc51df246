// Link: store slots (command 4) against the emulated module's stores, with its replies
// bent where a test needs a misbehaving device.

#include <gtest/gtest.h>

#include "LinkTestSupport.h"

using namespace linkclass;

namespace {

// The store command, then the option bytes that store requests carry as their second byte.
// kOpenWrite has the same value as kStore but sits in a different byte.
constexpr uint8_t kStore = 4;
constexpr uint8_t kOpenWrite = 4;
constexpr uint8_t kWrite = 7;
constexpr uint8_t kRead = 6;
constexpr uint8_t kClose = 8;
constexpr uint8_t kSize = 2;

using Replies = std::vector<Emulator::Packet>;
// Changes the model's replies to one request.
using Bend = std::function<void(const Emulator::Packet& request, Replies& replies)>;

// Fills n bytes with i * 13 + 1, modulo 256, giving 1, 14, 27 and so on. Because 13 is odd, no
// value repeats within 256 bytes, so a chunk written or read at the wrong offset shows up.
Bytes pattern(size_t n)
{
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) {
        data[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    return data;
}

class LinkStoreSlots : public ConnectedLink {
protected:
    void SetUp() override
    {
        ConnectedLink::SetUp();
        // Store 0, slot 1, capacity 1024. The tests address this slot as (2, 0, 1), where 2 is the
        // emulated module.
        emu->device().setSlot(0, 1, 1024);
    }

    void bend(Bend change)
    {
        // Wraps the emulator's own store handler: the model still builds every reply, and change
        // only edits it. One-byte requests carry no option byte, so they pass untouched and change
        // may read data[1].
        auto model = emu->model(kStore);
        emu->onCommand(kStore, [model, change](const Emulator::Packet& request) {
            Replies replies = model(request);
            if (request.data.size() > 1) {
                change(request, replies);
            }
            return replies;
        });
    }

    // Replies to requests of this option get changed.
    void bendOption(uint8_t option, std::function<void(Replies&)> change)
    {
        bend([option, change](const Emulator::Packet& request, Replies& replies) {
            if (request.data[1] == option) {
                change(replies);
            }
        });
    }

    size_t count(uint8_t option) const
    {
        size_t n = 0;
        for (const auto& request : requestsOf(*emu, kStore)) {
            // The bool adds 1 for each recorded store request whose second byte is the option.
            // Requests shorter than two bytes are passed over before data[1] is read.
            n += request.size() > 1 && request[1] == option;
        }
        return n;
    }
};

TEST_F(LinkStoreSlots, WrittenDataReadsBack)
{
    const Bytes data = pattern(60);
    ASSERT_EQ(link->loadStoreSlot(2, 0, 1, data.data(), data.size()), aErrNone);
    std::vector<size_t> chunks;
    for (const auto& request : requestsOf(*emu, kStore)) {
        if (request[1] == kWrite) {
            // A write request has three bytes before its payload, so size - 3 is the payload. 60
            // bytes go as 25 + 25 + 10, and 3 + 25 fills a 28-byte packet.
            chunks.push_back(request.size() - 3);
        }
    }
    EXPECT_EQ(chunks, (std::vector<size_t>{25, 25, 10}));
    EXPECT_EQ(emu->device().slot(0, 1), data);
    EXPECT_EQ(emu->device().openSlots(), 0u);

    size_t size = 0;
    ASSERT_EQ(link->storeSlotSize(2, 0, 1, &size), aErrNone);
    EXPECT_EQ(size, 60u);
    ASSERT_EQ(link->storeSlotCapacity(2, 0, 1, &size), aErrNone);
    EXPECT_EQ(size, 1024u);

    struct Case {
        size_t capacity;
        aErr expected;
        size_t got;
    };
    // A buffer of 100 or exactly 60 bytes gets all 60. One of 30 gets the first 30 and
    // aErrOverrun. The slot ends closed each time.
    for (const Case& c : {Case{100, aErrNone, 60}, Case{60, aErrNone, 60}, Case{30, aErrOverrun, 30}}) {
        Bytes buffer(c.capacity);
        size_t got = 0;
        EXPECT_EQ(link->unloadStoreSlot(2, 0, 1, buffer.data(), buffer.size(), &got), c.expected) << c.capacity;
        ASSERT_EQ(got, c.got) << c.capacity;
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + got), Bytes(data.begin(), data.begin() + got));
        EXPECT_EQ(emu->device().openSlots(), 0u);
    }
}

TEST_F(LinkStoreSlots, EmptyWriteOnlyOpensAndCloses)
{
    emu->device().setSlot(0, 1, 1024, pattern(5));
    // A zero-length load with a null buffer still opens and closes the slot but sends no write
    // request.
    ASSERT_EQ(link->loadStoreSlot(2, 0, 1, nullptr, 0), aErrNone);
    EXPECT_EQ(count(kOpenWrite), 1u);
    EXPECT_EQ(count(kWrite), 0u);
    EXPECT_EQ(count(kClose), 1u);
}

TEST_F(LinkStoreSlots, WriteFaultsCloseTheSlot)
{
    struct Case {
        const char* what;
        Bend bend;
        aErr expected;
        size_t writes;
        size_t closes;
    };
    const auto secondWrite = [](auto change) {
        // The counter is shared through a pointer, so every copy of the returned Bend counts the
        // same write requests. Only the second write's reply changes, so one write has already
        // succeeded.
        auto seen = std::make_shared<int>(0);
        return [seen, change](const Emulator::Packet& request, Replies& replies) {
            if (request.data[1] == kWrite && ++*seen == 2) {
                change(replies);
            }
        };
    };
    // A bad second write stops the load after 2 writes and still closes once. An extra byte in a
    // write reply is accepted and all 3 writes go. A refused open, or an open reply cut to 4
    // bytes, gives aErrMedia with no write and no close. Close problems come after all 3 writes.
    // Error replies pass their code byte through as the aErr.
    const Case cases[] = {
        {"a wrong sum", secondWrite([](Replies& r) { r[0].data[3] ^= 0xFF; }), aErrIO, 2, 1},
        {"an error reply", secondWrite([](Replies& r) { r[0].data = {kStore, kWrite | 0x80, r[0].data[2], 9}; }),
         static_cast<aErr>(9), 2, 1},
        {"no reply", secondWrite([](Replies& r) { r.clear(); }), aErrTimeout, 2, 1},
        {"a reply of another length", secondWrite([](Replies& r) { r[0].data.push_back(0); }), aErrNone, 3, 1},
        {"open refused",
         [](const Emulator::Packet& request, Replies& r) {
             if (request.data[1] == kOpenWrite) {
                 r[0].data = {kStore, kOpenWrite | 0x80, 0, r[0].data[3], 3};
             }
         },
         aErrMedia, 0, 0},
        {"open reply without a handle",
         [](const Emulator::Packet& request, Replies& r) {
             if (request.data[1] == kOpenWrite) {
                 r[0].data.resize(4);
             }
         },
         aErrMedia, 0, 0},
        {"close unanswered",
         [](const Emulator::Packet& request, Replies& r) {
             if (request.data[1] == kClose) {
                 r.clear();
             }
         },
         aErrTimeout, 3, 1},
        {"close reply of 5 bytes",
         [](const Emulator::Packet& request, Replies& r) {
             if (request.data[1] == kClose) {
                 r[0].data.push_back(0);
             }
         },
         aErrIO, 3, 1},
        {"close error",
         [](const Emulator::Packet& request, Replies& r) {
             if (request.data[1] == kClose) {
                 r[0].data = {kStore, kClose | 0x80, r[0].data[2], 12};
             }
         },
         static_cast<aErr>(12), 3, 1},
    };
    const Bytes data = pattern(60);
    uint8_t slot = 1;
    for (const Case& c : cases) {
        // A slot of its own: a failed open may leave the device's slot open.
        ++slot;
        emu->device().setSlot(0, slot, 1024);
        // Clearing the records makes count see only this case's requests. Each case uses a new
        // slot and installs its own handler.
        emu->clearRecords();
        bend(c.bend);
        EXPECT_EQ(link->loadStoreSlot(2, 0, slot, data.data(), data.size()), c.expected) << c.what;
        EXPECT_EQ(count(kWrite), c.writes) << c.what;
        EXPECT_EQ(count(kClose), c.closes) << c.what;
    }
}

TEST_F(LinkStoreSlots, SlotQueryReplies)
{
    struct Case {
        const char* what;
        std::function<void(Replies&)> change;
        aErr expected;
        size_t size;
    };
    const Case cases[] = {
        {"size", [](Replies&) {}, aErrNone, 7},
        {"error reply", [](Replies& r) { r[0].data = {kStore, kSize | 0x80, 0, 1, 5}; }, aErrBusy, 0},
        {"error reply without its code", [](Replies& r) { r[0].data = {kStore, kSize | 0x80, 0, 1}; }, aErrUnknown, 0},
        {"reply of 5 bytes", [](Replies& r) { r[0].data.resize(5); }, aErrUnknown, 0},
        {"no reply", [](Replies& r) { r.clear(); }, aErrTimeout, 0},
    };
    // The slot holds 7 bytes, so the untouched size reply reports 7, and size stays 0 whenever the
    // query fails. The error reply with code 5 in its fifth byte yields aErrBusy. Without that
    // byte, or with the size reply cut to 5 bytes, the result is aErrUnknown.
    emu->device().setSlot(0, 1, 1024, pattern(7));
    for (const Case& c : cases) {
        bendOption(kSize, c.change);
        size_t size = 0;
        EXPECT_EQ(link->storeSlotSize(2, 0, 1, &size), c.expected) << c.what;
        EXPECT_EQ(size, c.size) << c.what;
    }
    // A null output is refused with aErrParam. The odd module address 3 gets aErrPacket.
    EXPECT_EQ(link->storeSlotSize(2, 0, 1, nullptr), aErrParam);
    size_t size = 0;
    EXPECT_EQ(link->storeSlotCapacity(3, 0, 1, &size), aErrPacket);
}

TEST_F(LinkStoreSlots, ReadFaults)
{
    emu->device().setSlot(0, 1, 1024, pattern(60));
    struct Case {
        const char* what;
        Bend bend;
        aErr expected;
        size_t got;
        size_t closes;
    };
    const auto secondRead = [](auto change) {
        auto seen = std::make_shared<int>(0);
        return [seen, change](const Emulator::Packet& request, Replies& replies) {
            if (request.data[1] == kRead && ++*seen == 2) {
                change(replies);
            }
        };
    };
    const Case cases[] = {
        {"an error reply", secondRead([](Replies& r) { r[0].data = {kStore, kRead | 0x80, r[0].data[2], 9}; }),
         static_cast<aErr>(9), 25, 1},
        {"no reply", secondRead([](Replies& r) { r.clear(); }), aErrTimeout, 25, 1},
        {"size refused",
         [](const Emulator::Packet& request, Replies& r) {
             if (request.data[1] == kSize) {
                 r[0].data = {kStore, kSize | 0x80, 0, 1, 3};
             }
         },
         aErrNotFound, 0, 0},
    };
    for (const Case& c : cases) {
        emu->clearRecords();
        bend(c.bend);
        Bytes buffer(100);
        // got starts at 99 to show that the link always writes it. It becomes 25 when the first
        // read succeeded and the second failed, and 0 when the size query fails before any read.
        size_t got = 99;
        EXPECT_EQ(link->unloadStoreSlot(2, 0, 1, buffer.data(), buffer.size(), &got), c.expected) << c.what;
        EXPECT_EQ(got, c.got) << c.what;
        // A failed read still closes the slot once. A refused size query closes nothing, and no
        // slot is left open in any case.
        EXPECT_EQ(count(kClose), c.closes) << c.what;
        EXPECT_EQ(emu->device().openSlots(), 0u) << c.what;
    }
}

} // namespace
