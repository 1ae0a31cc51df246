// A connection's store slots against the module peer over loopback TCP: whole-stream copies
// into and out of TEA slots on the link thread (results, printed failures, copies taking
// turns, a link thread that ends under a waiting caller), the store-slot commands with
// scripted and lost answers, and the STORE entity's enable and disable.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ErrName.h"
#include "LibRef.h"
#include "LimitFor.h"
#include "OutputCapture.h"
#include "PeerTcpListener.h"
#include "ScriptedFwStream.h"
#include "VoskLinkSettings.h"
#include "VoskPeer.h"
#include "VoskPeerSlots.h"
#include "WaitUntil.h"
#include "aStreamBuffer.h"
#include "acpException.h"
#include "acpVosk.h"
#include "acpVoskSlotsInternal.h"
#include "aVoskTEAFileInternal.h"

namespace {

using testkit::OutputCapture;
using testkit::PeerEngine;
using testkit::PeerPacket;
using testkit::VoskPeer;
using testkit::VoskSlotStore;
using testkit::waitUntil;
using testkit::fw::LibRef;
using testkit::fw::LimitFor;
using testkit::fw::ScriptedFwStream;
using testkit::fw::VoskLinkSettings;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kModule = 4;
// The connection's reply wait: each lost answer costs it, and a loaded machine (sanitizers,
// other jobs) must still get every real answer through within it.
constexpr unsigned long kReplyWaitMs = 400;

Bytes counting(size_t n, uint8_t seed = 1)
{
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 5 + seed);
    }
    return bytes;
}

// A buffer stream holding bytes (a load's source) or collecting them (an unload's target).
class Buffer {
public:
    Buffer(void* io, const Bytes& bytes = {}) : m_io(io)
    {
        if (aStreamBuffer_Create(io, 64, &m_stream, nullptr) ||
            (!bytes.empty() && aStream_Write(io, m_stream, bytes.data(), bytes.size(), nullptr))) {
            throw std::runtime_error("Buffer: no buffer stream");
        }
    }
    ~Buffer() { aStream_Destroy(m_io, m_stream, nullptr); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    aStream stream() const { return m_stream; }
    Bytes bytes() const
    {
        size_t count = 0;
        unsigned char* data = nullptr;
        aStreamBuffer_Get(m_io, m_stream, &count, &data, nullptr);
        return data != nullptr ? Bytes(data, data + count) : Bytes{};
    }

private:
    void* m_io;
    aStream m_stream = nullptr;
};

class Slots : public ::testing::Test {
protected:
    void SetUp() override
    {
        link = std::make_unique<acpVosk>();
        ASSERT_EQ(link->startLinkThread(settings.get()), aErrNone);
        ASSERT_TRUE(tcp.waitForAccepts(1, 2000));
    }
    void TearDown() override { link.reset(); }

    // The module answers command 4 with these data bytes (none: not at all).
    void script(std::optional<Bytes> answer, uint8_t from = kModule)
    {
        peer.onCommand(0x04, [answer, from](const PeerPacket&) {
            return answer ? std::vector<PeerPacket>{{from, *answer}} : std::vector<PeerPacket>{};
        });
    }
    // Requests of this command (and sub-code byte when given) the peer has so far.
    std::vector<Bytes> requests(uint8_t command, std::optional<uint8_t> sub = std::nullopt)
    {
        std::vector<Bytes> found;
        for (const auto& received : peer.packets()) {
            const Bytes& data = received.packet.data;
            if (!received.linkLevel() && !data.empty() && data[0] == command &&
                (!sub || (data.size() > 1 && data[1] == *sub))) {
                found.push_back(data);
            }
        }
        return found;
    }

    // Until the module has taken n closes [0x08] and stored what they close: the peer
    // records a packet before its handler runs, so a wait on the record alone may look at
    // the slot a moment too early.
    bool waitForCloses(size_t n)
    {
        return waitUntil([&] { return slots.teaCloses(kModule) >= n; }, 2000);
    }

    VoskPeer peer{kModule};
    VoskSlotStore slots{peer};
    testkit::PeerTcpListener tcp{peer};
    LibRef io;
    VoskLinkSettings settings{tcp.port(), kReplyWaitMs};
    std::unique_ptr<acpVosk> link;
};

// ---------------------------------------------------------------------------------------
// Without a link

TEST(SlotsUnstarted, NeedTheLinkStream)
{
    acpVosk link;
    uint16_t value = 0;
    uint8_t buffer[4] = {};
    unsigned long count = 0;
    struct Case {
        const char* text;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"link stream not created before load", [&] { link.loadSlot(nullptr, kModule, 1); }},
        {"link stream not created before unload", [&] { link.unloadSlot(kModule, 1, nullptr); }},
        {"link stream not created before getting slot capacity",
         [&] { link.storeSlotCapacity(kModule, 0, 1, value); }},
        {"link stream not created before getting slot size", [&] { link.storeSlotSize(kModule, 0, 1, value); }},
        {"link stream not created before unload", [&] { link.loadStoreSlot(kModule, 0, 1, buffer, 4); }},
        {"link stream not created before unload",
         [&] { link.unloadStoreSlot(kModule, 0, 1, buffer, sizeof buffer, &count); }},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.text << ": nothing thrown";
        } catch (const acpException& e) {
            EXPECT_EQ(e.code, aErrConfiguration) << c.text;
            EXPECT_STREQ(e.message, c.text);
        }
    }
}

// A link reference without a link thread: nobody would ever run the copy.
TEST(SlotsUnstarted, CopiesWithoutALinkThreadGiveAConnectionError)
{
    LibRef io;
    acpVosk link;
    ASSERT_FALSE(aVosk_GetLibRef(&link.mLink, nullptr));
    Buffer buffer(io, {1, 2});
    EXPECT_EQ(link.loadSlot(buffer.stream(), kModule, 1), aErrConnection);
    EXPECT_EQ(link.unloadSlot(kModule, 1, buffer.stream()), aErrConnection);
    EXPECT_EQ(link.mLoadResult.load(), static_cast<int32_t>(aErrConnection));
    EXPECT_EQ(link.mUnloadResult.load(), static_cast<int32_t>(aErrConnection));
}

// ---------------------------------------------------------------------------------------
// TEA slot copies

TEST_F(Slots, LoadAndUnloadCopyWholeStreams)
{
    const Bytes content = counting(100);
    Buffer source(io, content);
    EXPECT_EQ(link->loadSlot(source.stream(), kModule, 2), aErrNone);
    // The close [0x08] is not answered: the module may take it a moment after the call.
    EXPECT_TRUE(waitForCloses(1));
    EXPECT_EQ(slots.teaSlot(kModule, 2), content);
    EXPECT_EQ(link->mLoadResult.load(), 0);
    EXPECT_TRUE(link->mLoadDone.load());

    Buffer target(io);
    EXPECT_EQ(link->unloadSlot(kModule, 2, target.stream()), aErrNone);
    EXPECT_EQ(target.bytes(), content);
    EXPECT_EQ(link->mUnloadResult.load(), 0);
    EXPECT_TRUE(link->mUnloadDone.load());
}

TEST_F(Slots, CopyResultsAndTheirPrintedFailures)
{
    struct Case {
        const char* name;
        bool load;
        std::optional<uint8_t> openMessage;
        VoskSlotStore::SumFault fault;
        bool checkUnanswered;
        aErr expected;
        const char* printed;
    };
    const Case cases[] = {
        // The module's store media error at the open is its answer, not a failure to print.
        {"load, open store media error", true, 35, VoskSlotStore::SumFault::None, false, aErrConfiguration, ""},
        {"load, open store error", true, 34, VoskSlotStore::SumFault::None, false, aErrIO,
         "error 6: initializing slot for loading\n"},
        {"load, sum differs", true, std::nullopt, VoskSlotStore::SumFault::Wrong, false, aErrWrite, ""},
        {"unload, open store media error", false, 35, VoskSlotStore::SumFault::None, false, aErrConfiguration, ""},
        {"unload, open store error", false, 34, VoskSlotStore::SumFault::None, false, aErrIO,
         "error 6: initializing slot for unloading\n"},
        // After a complete copy the module's sum must agree with the bytes.
        {"unload, sum differs", false, std::nullopt, VoskSlotStore::SumFault::Wrong, false, aErrRead, ""},
        // A check left unanswered says nothing about the bytes.
        {"unload, check unanswered", false, std::nullopt, VoskSlotStore::SumFault::None, true, aErrNone, ""},
    };
    LimitFor answerWait(aTEAFileInternal_AnswerWaitMS, 150);
    for (const Case& c : cases) {
        slots.setTeaSlot(kModule, 1, counting(12));
        slots.setTeaOpenMessage(c.openMessage);
        slots.setTeaSumFault(c.fault);
        slots.dropFirst(0x09, c.checkUnanswered ? 1 : 0);
        Buffer buffer(io, c.load ? counting(12) : Bytes{});
        OutputCapture output(OutputCapture::Separate);
        const aErr result =
            c.load ? link->loadSlot(buffer.stream(), kModule, 1) : link->unloadSlot(kModule, 1, buffer.stream());
        EXPECT_EQ(output.out(), c.printed) << c.name;
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(c.load ? link->mLoadResult.load() : link->mUnloadResult.load(), static_cast<int32_t>(c.expected))
            << c.name;
    }
}

// The source failing part way: its error is the load's, and the slot is still closed.
TEST_F(Slots, AFailedCopyIsTheLoadsResult)
{
    ScriptedFwStream source(io);
    source.bytes("abc").code(aErrRead);
    OutputCapture output(OutputCapture::Separate);
    EXPECT_EQ(link->loadSlot(source.stream(), kModule, 1), aErrRead);
    EXPECT_EQ(output.out(), "error 9: writing to slot\n");
    EXPECT_TRUE(peer.waitForCount(PeerEngine::commandIs(0x08), 1, 2000));
    EXPECT_EQ(requests(0x09).size(), 1u);
}

// A source with nothing yet answers aErrNotReady: a real result, which must end the wait like
// any other.
TEST_F(Slots, ACopyThatEndsNotReadyStillReturns)
{
    ScriptedFwStream source(io);
    source.bytes("ab").code(aErrNotReady);
    OutputCapture output(OutputCapture::Separate);
    auto done = std::async(std::launch::async, [&] { return link->loadSlot(source.stream(), kModule, 1); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(done.get(), aErrNotReady);
    EXPECT_EQ(output.out(), "error 11: writing to slot\n");
    EXPECT_TRUE(link->mLoadDone.load());
}

// Posted to the link thread: holds it until released, then ends it by throwing.
class EndTheLinkThread : public acpMessage {
public:
    explicit EndTheLinkThread(std::shared_future<void> release) : mRelease(std::move(release)) {}
    void process() override
    {
        (void)mRelease.wait_for(std::chrono::seconds(3));
        throw acpException(aErrIO, "link ended by the test");
    }

private:
    std::shared_future<void> mRelease;
};

TEST_F(Slots, ACallerWaitingForACopyIsReleasedWhenTheLinkThreadEnds)
{
    std::promise<void> release;
    link->mThread->sendMessage(new EndTheLinkThread(release.get_future().share()), true);
    Buffer source(io, counting(20));
    auto load = std::async(std::launch::async, [&] { return link->loadSlot(source.stream(), kModule, 1); });
    // Queued behind the message that holds the thread: not done yet.
    EXPECT_EQ(load.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(load.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(load.get(), aErrConnection);
    // And any later copy at once.
    Buffer target(io);
    EXPECT_EQ(link->unloadSlot(kModule, 1, target.stream()), aErrConnection);
    EXPECT_EQ(requests(0x05).size(), 0u);
}

// Posted to the link thread: asks for both copies there, as a delegate of the link would.
class CopyOnTheLinkThread : public acpMessage {
public:
    CopyOnTheLinkThread(acpVosk* link, aStream stream, std::promise<std::pair<aErr, aErr>>* results)
        : mLink(link), mStream(stream), mResults(results)
    {
    }
    void process() override
    {
        const aErr load = mLink->loadSlot(mStream, kModule, 1);
        const aErr unload = mLink->unloadSlot(kModule, 1, mStream);
        mResults->set_value({load, unload});
    }

private:
    acpVosk* mLink;
    aStream mStream;
    std::promise<std::pair<aErr, aErr>>* mResults;
};

// The link thread cannot wait for a copy it would have to run itself: refused at once, and
// the connection goes on copying for other callers.
TEST_F(Slots, ACopyAskedOnTheLinkThreadIsRefused)
{
    Buffer source(io, counting(20));
    std::promise<std::pair<aErr, aErr>> results;
    auto got = results.get_future();
    link->mThread->sendMessage(new CopyOnTheLinkThread(link.get(), source.stream(), &results), true);
    ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the link thread waits for itself";
    EXPECT_EQ(got.get(), std::make_pair(aErrBusy, aErrBusy));
    EXPECT_EQ(requests(0x05).size(), 0u);
    EXPECT_EQ(link->loadSlot(source.stream(), kModule, 1), aErrNone);
}

// Three callers copying at once: each returns only when its own copy is over, so by then
// the module has answered as many checks as copies have returned.
TEST_F(Slots, CopiesOnOneConnectionTakeTurns)
{
    const Bytes first = counting(90, 1);
    const Bytes second = counting(90, 2);
    slots.setTeaSlot(kModule, 7, counting(60, 3));
    Buffer a(io, first);
    Buffer b(io, second);
    Buffer c(io);
    struct Outcome {
        aErr result;
        size_t checks;  // check exchanges the module had when the call returned
    };
    auto checks = [&] { return peer.count(PeerEngine::commandIs(0x09)); };
    auto loading = [&](aStream source, uint8_t slot) {
        const aErr result = link->loadSlot(source, kModule, slot);
        return Outcome{result, checks()};
    };
    auto one = std::async(std::launch::async, loading, a.stream(), uint8_t{5});
    auto two = std::async(std::launch::async, loading, b.stream(), uint8_t{6});
    auto three = std::async(std::launch::async, [&] {
        const aErr result = link->unloadSlot(kModule, 7, c.stream());
        return Outcome{result, checks()};
    });
    std::vector<size_t> seen;
    for (auto* outcome : {&one, &two, &three}) {
        const Outcome got = outcome->get();
        EXPECT_EQ(got.result, aErrNone);
        seen.push_back(got.checks);
    }
    std::sort(seen.begin(), seen.end());
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_GE(seen[i], i + 1) << "a caller returned before its copy was over";
    }
    EXPECT_TRUE(waitForCloses(3));
    EXPECT_EQ(slots.teaSlot(kModule, 5), first);
    EXPECT_EQ(slots.teaSlot(kModule, 6), second);
    EXPECT_EQ(c.bytes(), counting(60, 3));
}

// ---------------------------------------------------------------------------------------
// Store-slot commands

TEST_F(Slots, CapacityAndSizeAnswers)
{
    struct Case {
        const char* name;
        std::optional<Bytes> answer;
        aErr expected;
        uint16_t value;  // 0xEEEE: unchanged
    };
    const Case cases[] = {
        {"value", Bytes{4, 0, 2, 3, 0x12, 0x34}, aErrNone, 0x1234},
        {"value above 32767", Bytes{4, 0, 2, 3, 0xFF, 0xFE}, aErrNone, 0xFFFE},
        {"error answer", Bytes{4, 0x80, 2, 3, 7}, static_cast<aErr>(7), 0xEEEE},
        // No byte past the answer's end is taken for a code.
        {"error answer without its code", Bytes{4, 0x80, 2, 3}, aErrIO, 0xEEEE},
        {"answer of another length", Bytes{4, 0, 2, 3, 1}, aErrAsyncReturn, 0xEEEE},
        {"no answer", std::nullopt, aErrTimeout, 0xEEEE},
        {"answer for another slot", Bytes{4, 0, 2, 4, 0x12, 0x34}, aErrTimeout, 0xEEEE},
    };
    for (const uint8_t sub : {uint8_t{1}, uint8_t{2}}) {
        for (const Case& c : cases) {
            std::optional<Bytes> answer = c.answer;
            if (answer) {
                (*answer)[1] = static_cast<uint8_t>((*answer)[1] | sub);
            }
            script(answer);
            peer.clearRecords();
            uint16_t value = 0xEEEE;
            const aErr result = sub == 1 ? link->storeSlotCapacity(kModule, 2, 3, value)
                                         : link->storeSlotSize(kModule, 2, 3, value);
            EXPECT_EQ(result, c.expected) << c.name << " sub " << int(sub);
            EXPECT_EQ(value, c.value) << c.name << " sub " << int(sub);
            EXPECT_TRUE(peer.waitForCount(PeerEngine::commandIs(4), 1, 1000));
            EXPECT_EQ(requests(4), (std::vector<Bytes>{{4, sub, 2, 3}})) << c.name;
        }
    }
}

TEST_F(Slots, SlotFilterTakesOnlyTheAnswerToTheRequest)
{
    const acpVoskSlot_Request open = {{4, 3, 2, 5}, 4};
    const acpVoskSlot_Request read = {{4, 6, 9}, 3};
    const acpVoskSlot_Request zero = {{4, 0, 2, 5}, 4};
    struct Case {
        const char* name;
        const acpVoskSlot_Request* request;
        Bytes answer;
        bool taken;
    };
    const Case cases[] = {
        {"open answer", &open, {4, 3, 2, 5, 1}, true},
        {"open error answer", &open, {4, 0x83, 2, 5, 7}, true},
        {"open answer for another store", &open, {4, 3, 1, 5, 1}, false},
        {"open answer for another slot", &open, {4, 3, 2, 6, 1}, false},
        {"another sub-code", &open, {4, 4, 2, 5, 1}, false},
        {"another command", &open, {5, 3, 2, 5, 1}, false},
        {"too short", &open, {4, 3, 2}, false},
        {"read answer", &read, {4, 6, 9, 1}, true},
        {"read answer for another handle", &read, {4, 6, 8, 1}, false},
        {"read error answer", &read, {4, 0x86, 9, 3}, true},
        {"sub-code 0 is never answered", &zero, {4, 0, 2, 5, 1}, false},
        {"nor its error form", &zero, {4, 0x80, 2, 5, 1}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(acpVoskSlot_SlotFilter(6, c.answer.data(), static_cast<uint8_t>(c.answer.size()), c.request), c.taken)
            << c.name;
    }
}

TEST_F(Slots, LoadStoreSlotWritesChunksAndClosesWithTheSum)
{
    const Bytes data = counting(12);
    slots.setStoreSlot(kModule, 1, 2, {}, 512);
    EXPECT_EQ(link->loadStoreSlot(kModule, 1, 2, data.data(), data.size()), aErrNone);
    EXPECT_EQ(slots.storeSlot(kModule, 1, 2), data);
    const auto writes = requests(4, 7);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].size(), 3u + 5u);
    EXPECT_EQ(writes[2], (Bytes{4, 7, writes[2][2], data[10], data[11]}));
    EXPECT_EQ(requests(4, 8).size(), 1u);
}

TEST_F(Slots, LoadStoreSlotFailures)
{
    struct Case {
        const char* name;
        std::function<void()> fault;
        aErr expected;
        size_t chunks;  // write requests sent
        size_t closes;
    };
    const Case cases[] = {
        {"open error answer", [&] { slots.setStoreError(4, 9); }, static_cast<aErr>(9), 0, 0},
        {"open error answer without its code", [&] { slots.setStoreError(4, 9, true); }, aErrIO, 0, 0},
        // Nothing more goes to a module that did not take the open.
        {"open unanswered", [&] { slots.dropFirst(4, 1, 4); }, aErrTimeout, 0, 0},
        {"chunk sum differs", [&] { slots.setStoreChunkSumWrong(true); }, aErrIO, 1, 1},
        {"chunk error answer", [&] { slots.setStoreError(7, 12); }, static_cast<aErr>(12), 1, 1},
        // A chunk the module never confirmed is not written: the slot is still closed.
        {"chunk unanswered", [&] { slots.dropFirst(4, 1, 7); }, aErrTimeout, 1, 1},
        {"close sum differs", [&] { slots.setStoreCloseSumWrong(true); }, aErrIO, 3, 1},
        {"close error answer", [&] { slots.setStoreError(8, 13); }, static_cast<aErr>(13), 3, 1},
    };
    const Bytes data = counting(12);
    for (const Case& c : cases) {
        slots = VoskSlotStore(peer);
        slots.setStoreSlot(kModule, 1, 2, {}, 512);
        c.fault();
        peer.clearRecords();
        EXPECT_EQ(link->loadStoreSlot(kModule, 1, 2, data.data(), data.size()), c.expected) << c.name;
        EXPECT_EQ(requests(4, 7).size(), c.chunks) << c.name;
        EXPECT_EQ(requests(4, 8).size(), c.closes) << c.name;
    }
}

TEST_F(Slots, UnloadStoreSlotReadsIntoTheBuffer)
{
    struct Case {
        const char* name;
        size_t slotSize;
        size_t bufferSize;
        aErr expected;
        unsigned long count;
    };
    const Case cases[] = {
        {"slot larger than the buffer", 12, 10, aErrOverrun, 10},
        {"buffer larger than the slot", 12, 16, aErrNone, 12},
        {"empty slot", 0, 16, aErrNone, 0},
    };
    for (const Case& c : cases) {
        const Bytes content = counting(c.slotSize);
        slots.setStoreSlot(kModule, 0, 3, content, 64);
        Bytes buffer(c.bufferSize + 8, 0xEE);
        unsigned long count = 999;
        EXPECT_EQ(link->unloadStoreSlot(kModule, 0, 3, buffer.data(), c.bufferSize, &count), c.expected) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.count), Bytes(content.begin(), content.begin() + c.count))
            << c.name;
        // Never a byte past the buffer's end.
        EXPECT_EQ(Bytes(buffer.begin() + c.bufferSize, buffer.end()), Bytes(8, 0xEE)) << c.name;
    }
}

TEST_F(Slots, UnloadStoreSlotWithLostAndErrorAnswers)
{
    struct Case {
        const char* name;
        std::function<void()> fault;
        aErr expected;
        size_t reads;  // read requests sent
        size_t closes;
    };
    const Case cases[] = {
        // Each unanswered read goes out again.
        {"two reads lost", [&] { slots.dropFirst(4, 2, 6); }, aErrNone, 5, 1},
        // A module that stopped answering: the first read and three more, then the close.
        {"reads never answered", [&] { slots.dropFirst(4, 100, 6); }, aErrTimeout, 4, 1},
        {"read error answer", [&] { slots.setStoreError(6, 5); }, static_cast<aErr>(5), 1, 1},
        {"size unanswered", [&] { slots.dropFirst(4, 1, 2); }, aErrTimeout, 0, 0},
        {"size error answer without its code", [&] { slots.setStoreError(2, 5, true); }, aErrIO, 0, 0},
        {"open error answer", [&] { slots.setStoreError(3, 8); }, static_cast<aErr>(8), 0, 0},
        {"open unanswered", [&] { slots.dropFirst(4, 1, 3); }, aErrTimeout, 0, 0},
        {"close error answer", [&] { slots.setStoreError(8, 4); }, static_cast<aErr>(4), 3, 1},
    };
    for (const Case& c : cases) {
        slots = VoskSlotStore(peer);
        slots.setStoreSlot(kModule, 0, 3, counting(12), 64);
        c.fault();
        peer.clearRecords();
        uint8_t buffer[12] = {};
        unsigned long count = 999;
        EXPECT_EQ(link->unloadStoreSlot(kModule, 0, 3, buffer, sizeof buffer, &count), c.expected) << c.name;
        EXPECT_EQ(requests(4, 6).size(), c.reads) << c.name;
        EXPECT_EQ(requests(4, 8).size(), c.closes) << c.name;
        EXPECT_EQ(count, c.expected == aErrNone ? 12u : 999u) << c.name;
        if (c.expected == aErrNone) {
            EXPECT_EQ(Bytes(buffer, buffer + 12), counting(12)) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------------------
// STORE enable and disable

TEST_F(Slots, EnableAndDisableAnswers)
{
    struct Case {
        const char* name;
        bool enable;
        std::optional<PeerPacket> answer;
        aErr expected;
    };
    const Case cases[] = {
        {"enabled", true, PeerPacket{kModule, {0x4D, 0xC1, 0x01}}, aErrNone},
        {"enable refused", true, PeerPacket{kModule, {0x4D, 0xC1, 0x81, 0x07}}, static_cast<aErr>(7)},
        // No byte past the answer's end is taken for a code.
        {"enable refused without its code", true, PeerPacket{kModule, {0x4D, 0xC1, 0x81}}, aErrIO},
        {"disabled", false, PeerPacket{kModule, {0x4D, 0xC2, 0x01}}, aErrNone},
        {"disable refused", false, PeerPacket{kModule, {0x4D, 0xC2, 0x81, 0x09}}, static_cast<aErr>(9)},
        {"no answer", true, std::nullopt, aErrTimeout},
        {"answer from another module", true, PeerPacket{6, {0x4D, 0xC1, 0x01}}, aErrTimeout},
        {"answer for another store", true, PeerPacket{kModule, {0x4D, 0xC1, 0x02}}, aErrTimeout},
        {"disable answered as an enable", false, PeerPacket{kModule, {0x4D, 0xC1, 0x01}}, aErrTimeout},
    };
    for (const Case& c : cases) {
        const std::optional<PeerPacket> answer = c.answer;
        peer.onCommand(0x4D, [answer](const PeerPacket&) {
            return answer ? std::vector<PeerPacket>{*answer} : std::vector<PeerPacket>{};
        });
        peer.clearRecords();
        const aErr result = c.enable ? link->enableStoreSlot(kModule, 1, 6) : link->disableStoreSlot(kModule, 1, 6);
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(requests(0x4D), (std::vector<Bytes>{{0x4D, uint8_t(c.enable ? 0x81 : 0x82), 0x21, 6}})) << c.name;
        // What was left unanswered must not answer the next case.
        while (acpPacket* stale = link->getPacket()) {
            delete stale;
        }
    }
}

TEST_F(Slots, EnableAndDisableAgainstTheStoreModel)
{
    EXPECT_EQ(link->enableStoreSlot(kModule, 2, 4), aErrNone);
    EXPECT_EQ(slots.enabled(kModule, 2, 4), std::optional<bool>(true));
    EXPECT_EQ(link->disableStoreSlot(kModule, 2, 4), aErrNone);
    EXPECT_EQ(slots.enabled(kModule, 2, 4), std::optional<bool>(false));
    slots.setEnableError(3);
    EXPECT_EQ(link->enableStoreSlot(kModule, 2, 4), static_cast<aErr>(3));
}

}  // namespace
