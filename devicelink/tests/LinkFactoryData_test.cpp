// Link: factory data (command 94) against the emulated module, with its replies bent
// where a test needs a misbehaving device.

#include <gtest/gtest.h>

#include "LinkTestSupport.h"

using namespace linkclass;

namespace {

// Command byte that opens every factory-data request.
constexpr uint8_t kFactory = 94;
// The selector rides in the low four bits of each request's second byte, so 5 appears as 0x55,
// 0x15 and 0x45 below, and 16 is refused.
constexpr uint8_t kSelector = 5;

using Replies = std::vector<Emulator::Packet>;

// Bytes follow i*7+3 modulo 256, so a chunk placed at the wrong offset changes the data.
Bytes pattern(size_t n)
{
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return data;
}

class LinkFactoryData : public ConnectedLink {
protected:
    // Changes the model's replies to requests whose second byte is `second`.
    void bend(uint8_t second, std::function<void(Replies&)> change)
    {
        auto model = emu->model(kFactory);
        // Every request still gets the model's replies; change edits them only when the request's
        // second byte equals `second`, and requests shorter than two bytes are never changed.
        emu->onCommand(kFactory, [model, second, change](const Emulator::Packet& request) {
            Replies replies = model(request);
            if (request.data.size() > 1 && request.data[1] == second) {
                change(replies);
            }
            return replies;
        });
    }
};

TEST_F(LinkFactoryData, WrittenDataReadsBack)
{
    const Bytes data = pattern(60);
    // 60 bytes go out as chunks of 25, 25 and 10: a first request marked 0x50 | selector,
    // continuations marked 0x10 | selector, then a close request 0x20 carrying the total 60.
    ASSERT_EQ(link->setFactoryData(2, kSelector, data.data(), data.size()), aErrNone);
    EXPECT_EQ(emu->device().factoryData(kSelector), data);

    Bytes expected = {kFactory, 0x55};
    expected.insert(expected.end(), data.begin(), data.begin() + 25);
    auto requests = requestsOf(*emu, kFactory);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0], expected);
    EXPECT_EQ(requests[1].size(), 27u);
    EXPECT_EQ(requests[1][1], 0x15);
    EXPECT_EQ(requests[2].size(), 12u);
    EXPECT_EQ(requests[2][1], 0x15);
    EXPECT_EQ(requests[3], (Bytes{kFactory, 0x20, 0, 60}));

    emu->clearRecords();
    Bytes buffer(100);
    size_t got = 0;
    // A read opens with 0x40 | selector, asks for each further chunk with the bare selector, and
    // closes with the same 0x20 request carrying the 60 bytes received.
    ASSERT_EQ(link->getFactoryData(2, kSelector, buffer.data(), buffer.size(), &got), aErrNone);
    ASSERT_EQ(got, 60u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 60), data);
    requests = requestsOf(*emu, kFactory);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0], (Bytes{kFactory, 0x45}));
    EXPECT_EQ(requests[1], (Bytes{kFactory, 0x05}));
    EXPECT_EQ(requests[2], (Bytes{kFactory, 0x05}));
    EXPECT_EQ(requests[3], (Bytes{kFactory, 0x20, 0, 60}));

    emu->clearRecords();
    // An empty write sends only the close request, with length 0.
    ASSERT_EQ(link->setFactoryData(2, kSelector, nullptr, 0), aErrNone);
    EXPECT_EQ(requestsOf(*emu, kFactory), (std::vector<Bytes>{{kFactory, 0x20, 0, 0}}));
}

TEST_F(LinkFactoryData, ReadLimitsAndFaults)
{
    emu->device().setFactoryData(kSelector, pattern(30));
    struct Case {
        const char* what;
        uint8_t bentRequest;
        std::function<void(Replies&)> change;
        size_t capacity;
        aErr expected;
        size_t got;
    };
    const auto keep = [](Replies&) {};
    // A buffer exactly as large as the 30 stored bytes is already aErrOverrun, as is a first reply
    // too big for it. An error reply missing its code byte gives aErrUnknown, an empty reply list
    // gives aErrTimeout, and a bent request of 0 with keep changes nothing.
    const Case cases[] = {
        {"room to spare", 0, keep, 31, aErrNone, 30},
        {"data that would fill the buffer", 0, keep, 30, aErrOverrun, 0},
        {"a first reply of 28 bytes into 26", 0, keep, 26, aErrOverrun, 0},
        {"an error reply", 0x45, [](Replies& r) { r[0].data = {kFactory, 0x85, 6}; }, 100, aErrIO, 0},
        {"an error reply without its code", 0x45, [](Replies& r) { r[0].data = {kFactory, 0x85}; }, 100, aErrUnknown,
         0},
        {"no reply", 0x45, [](Replies& r) { r.clear(); }, 100, aErrTimeout, 0},
        {"close refused", 0x20, [](Replies& r) { r[0].data = {kFactory, 0x80, 7}; }, 100, aErrMode, 0},
        {"close unanswered", 0x20, [](Replies& r) { r.clear(); }, 100, aErrTimeout, 0},
    };
    for (const Case& c : cases) {
        bend(c.bentRequest, c.change);
        Bytes buffer(c.capacity);
        // Starting at 99 shows that every failing read sets got back to 0.
        size_t got = 99;
        EXPECT_EQ(link->getFactoryData(2, kSelector, buffer.data(), buffer.size(), &got), c.expected) << c.what;
        EXPECT_EQ(got, c.got) << c.what;
    }
}

TEST_F(LinkFactoryData, WriteFaultsAndArguments)
{
    const Bytes data = pattern(30);
    struct Case {
        const char* what;
        uint8_t bentRequest;
        std::function<void(Replies&)> change;
        aErr expected;
    };
    // One extra byte on the acknowledgement of the first chunk is enough for aErrSize.
    const Case cases[] = {
        {"a reply of 3 bytes", 0x55, [](Replies& r) { r[0].data.push_back(0); }, aErrSize},
        {"an error reply", 0x55, [](Replies& r) { r[0].data = {kFactory, 0x85, 6}; }, aErrIO},
        {"no reply", 0x15, [](Replies& r) { r.clear(); }, aErrTimeout},
        {"close refused", 0x20, [](Replies& r) { r[0].data = {kFactory, 0x80, 7}; }, aErrMode},
        {"close unanswered", 0x20, [](Replies& r) { r.clear(); }, aErrTimeout},
    };
    for (const Case& c : cases) {
        bend(c.bentRequest, c.change);
        EXPECT_EQ(link->setFactoryData(2, kSelector, data.data(), data.size()), c.expected) << c.what;
    }

    emu->clearRecords();
    Bytes buffer(100);
    size_t got = 0;
    // Argument checks: selector 16, a null buffer or count pointer, null data with a non-zero
    // length (null with length 0 is accepted above), and device address 3, which gives aErrPacket.
    EXPECT_EQ(link->setFactoryData(2, 16, data.data(), data.size()), aErrParam) << "selector beyond 4 bits";
    EXPECT_EQ(link->getFactoryData(2, 16, buffer.data(), buffer.size(), &got), aErrParam);
    EXPECT_EQ(link->getFactoryData(2, kSelector, nullptr, 10, &got), aErrParam);
    EXPECT_EQ(link->getFactoryData(2, kSelector, buffer.data(), buffer.size(), nullptr), aErrParam);
    EXPECT_EQ(link->setFactoryData(2, kSelector, nullptr, 3), aErrParam);
    EXPECT_EQ(link->setFactoryData(3, kSelector, data.data(), data.size()), aErrPacket);
    // None of the refused calls sends a request.
    EXPECT_TRUE(requestsOf(*emu, kFactory).empty());
}

} // namespace
