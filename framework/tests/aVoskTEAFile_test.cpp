// TEA file streams on a link reference, driven on the test's thread against the module peer
// over loopback TCP: arguments, the open and its module messages, reading in every chunk
// size with empty and error answers, the byte sum at either close, the data packets a writer
// makes (their boundaries, batches and pacing) and failed sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ErrName.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "LimitFor.h"
#include "PeerTcpListener.h"
#include "ScriptedFwStream.h"
#include "VoskPeer.h"
#include "VoskPeerSlots.h"
#include "VoskRef.h"
#include "aStreamSocket.h"
#include "aVosk.h"
#include "aVoskTEAFileInternal.h"

namespace {

using testkit::PeerEngine;
using testkit::VoskPeer;
using testkit::VoskSlotStore;
using testkit::fw::FailAllocations;
using testkit::fw::LibRef;
using testkit::fw::LimitFor;
using testkit::fw::ScriptedFwStream;
using testkit::fw::VoskRef;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kModule = 4;
constexpr uint8_t kSlot = 3;

Bytes counting(size_t n)
{
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return bytes;
}

class TeaFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        aStream socket = nullptr;
        ASSERT_FALSE(aStream_CreateSocket(io, 0x7F000001u, tcp.port(), false, &socket, nullptr));
        ASSERT_FALSE(aVosk_SetStream(vosk, socket, 0, nullptr));
        ASSERT_TRUE(tcp.waitForAccepts(1, 2000));
    }

    // Every request the peer has of this command, in order, once everything sent before has
    // arrived: a VAL_SAV sent after it, which the module takes without answering, is awaited.
    std::vector<Bytes> requests(uint8_t command)
    {
        const size_t fences = peer.count(PeerEngine::commandIs(0x13));
        aErr code = aErrNone;
        aVosk_SendPacket(vosk, vosk.packet(kModule, std::string(1, '\x13')), &code);
        EXPECT_EQ(code, aErrNone);
        EXPECT_TRUE(peer.waitForCount(PeerEngine::commandIs(0x13), fences + 1, 2000));
        std::vector<Bytes> found;
        for (const auto& received : peer.packets()) {
            if (!received.linkLevel() && !received.packet.data.empty() && received.packet.data[0] == command) {
                found.push_back(received.packet.data);
            }
        }
        return found;
    }
    size_t countOf(uint8_t command) { return requests(command).size(); }
    // Gives back what the module sent that no filter took (a message left beside an answer).
    void discardQueued()
    {
        aPacket* packet = nullptr;
        while (!aVosk_GetPacket(vosk, nullptr, nullptr, 20, &packet, nullptr)) {
            aPacket_Destroy(vosk, packet, nullptr);
        }
    }

    // Reads to the first error; the bytes and that error.
    Bytes readAll(aStream stream, aErr* end)
    {
        Bytes got;
        for (int guard = 0; guard < 100000; ++guard) {
            unsigned char byte = 0;
            aErr code = aErrNone;
            if (aStream_Read(io, stream, &byte, 1, &code) && code != aErrNone) {
                *end = code;
                return got;
            }
            got.push_back(byte);
        }
        *end = aErrNone;
        return got;
    }

    aErr openInput(aStream* stream, uint8_t slot = kSlot)
    {
        aErr code = aErrUnknown;
        aVosk_CreateTEAFileInput(vosk, kModule, slot, stream, &code);
        return code;
    }
    aErr openOutput(aStream* stream, uint8_t slot = kSlot)
    {
        aErr code = aErrUnknown;
        aVosk_CreateTEAFileOutput(vosk, kModule, slot, stream, &code);
        return code;
    }
    aErr write(aStream stream, const Bytes& bytes)
    {
        aErr code = aErrNone;
        aStream_Write(io, stream, bytes.data(), bytes.size(), &code);
        return code;
    }
    aErr destroy(aStream stream)
    {
        aErr code = aErrUnknown;
        aStream_Destroy(io, stream, &code);
        return code;
    }

    VoskPeer peer{kModule};
    VoskSlotStore slots{peer};
    testkit::PeerTcpListener tcp{peer};
    LibRef io;
    VoskRef vosk;
};

// ---------------------------------------------------------------------------------------
// Arguments

TEST_F(TeaFile, RefusesBadArgumentsWithoutSendingAnything)
{
    using Create = bool (*)(aVosk*, uint8_t, uint8_t, aStream*, aErr*);
    struct Case {
        const char* name;
        Create create;
        bool badRef;
        uint8_t address;
        bool nullOut;
    };
    const Case cases[] = {
        {"input, dead reference", aVosk_CreateTEAFileInput, true, kModule, false},
        {"input, null out", aVosk_CreateTEAFileInput, false, kModule, true},
        {"input, odd address", aVosk_CreateTEAFileInput, false, 5, false},
        // The broadcast address names no module's store, for reading as for writing.
        {"input, address 0", aVosk_CreateTEAFileInput, false, 0, false},
        {"output, dead reference", aVosk_CreateTEAFileOutput, true, kModule, false},
        {"output, null out", aVosk_CreateTEAFileOutput, false, kModule, true},
        {"output, odd address", aVosk_CreateTEAFileOutput, false, 5, false},
        {"output, address 0", aVosk_CreateTEAFileOutput, false, 0, false},
    };
    for (const Case& c : cases) {
        aStream stream = nullptr;
        aErr code = aErrNone;
        EXPECT_TRUE(c.create(c.badRef ? nullptr : vosk.get(), c.address, kSlot, c.nullOut ? nullptr : &stream, &code))
            << c.name;
        EXPECT_EQ(code, aErrParam) << c.name;
        EXPECT_EQ(stream, nullptr) << c.name;
    }
    EXPECT_EQ(countOf(0x05), 0u);
}

TEST_F(TeaFile, NoMemoryForTheStateMakesNoStream)
{
    using Create = bool (*)(aVosk*, uint8_t, uint8_t, aStream*, aErr*);
    for (Create create : {aVosk_CreateTEAFileInput, aVosk_CreateTEAFileOutput}) {
        aStream stream = nullptr;
        aErr code = aErrNone;
        {
            FailAllocations fail;
            EXPECT_TRUE(create(vosk, kModule, kSlot, &stream, &code));
        }
        EXPECT_EQ(code, aErrMemory);
        EXPECT_EQ(stream, nullptr);
    }
    EXPECT_EQ(countOf(0x05), 0u);
}

// ---------------------------------------------------------------------------------------
// Opening

TEST_F(TeaFile, OpenFailuresAreTheResultAndMakeNoStream)
{
    LimitFor answerWait(aTEAFileInternal_AnswerWaitMS, 150);
    struct Case {
        const char* name;
        std::optional<uint8_t> message;  // MSG answer to the open
        bool silent;
        uint8_t answeredSlot;
        aErr expected;
    };
    const Case cases[] = {
        {"store error", 34, false, kSlot, aErrIO},
        {"store media error", 35, false, kSlot, aErrConfiguration},
        {"no answer", std::nullopt, true, kSlot, aErrTimeout},
        {"another slot opened", std::nullopt, false, kSlot + 1, aErrIO},
    };
    for (const bool input : {true, false}) {
        for (const Case& c : cases) {
            slots.setTeaOpenMessage(c.message);
            peer.clearFaults();
            if (c.silent) {
                peer.setCommandSilent(0x05, true);
            }
            if (c.answeredSlot != kSlot) {
                peer.onCommand(0x05, [&c](const testkit::PeerPacket& r) {
                    return std::vector<testkit::PeerPacket>{{r.address, {0x05, c.answeredSlot}}};
                });
            }
            peer.clearRecords();
            aStream stream = nullptr;
            EXPECT_EQ(input ? openInput(&stream) : openOutput(&stream), c.expected)
                << c.name << (input ? " (input)" : " (output)");
            EXPECT_EQ(stream, nullptr) << c.name;
            // Nothing follows a failed open: no check, no close.
            EXPECT_EQ(requests(0x05), (std::vector<Bytes>{{0x05, kSlot}})) << c.name;
            EXPECT_EQ(countOf(0x09), 0u) << c.name;
            EXPECT_EQ(countOf(0x08), 0u) << c.name;
            // The scripted answer goes: a fresh store model answers again.
            slots = VoskSlotStore(peer);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Reading

TEST_F(TeaFile, ReadsTheSlotInTheModulesOrderInEveryChunkSize)
{
    // [0x06, 1, 2, 3] then [0x08]; and 20 bytes in every chunk size.
    std::vector<std::pair<Bytes, size_t>> cases = {{{1, 2, 3}, 3}};
    for (size_t chunk = 1; chunk <= 7; ++chunk) {
        cases.push_back({counting(20), chunk});
    }
    for (const auto& [content, chunk] : cases) {
        slots.setTeaSlot(kModule, kSlot, content);
        slots.setTeaChunk(chunk);
        peer.clearRecords();
        aStream stream = nullptr;
        ASSERT_EQ(openInput(&stream), aErrNone) << chunk;
        aErr end = aErrNone;
        EXPECT_EQ(readAll(stream, &end), content) << chunk;
        EXPECT_EQ(end, aErrEOF) << chunk;
        // The end stays the end without asking the module again.
        const size_t reads = countOf(0x07);
        unsigned char byte = 0;
        EXPECT_TRUE(aStream_Read(io, stream, &byte, 1, &end));
        EXPECT_EQ(end, aErrEOF);
        EXPECT_EQ(countOf(0x07), reads) << chunk;
        EXPECT_EQ(reads, (content.size() + chunk - 1) / chunk + 1) << chunk;
        // The sums agree: the close ends the file.
        EXPECT_EQ(destroy(stream), aErrNone) << chunk;
        EXPECT_EQ(countOf(0x09), 1u) << chunk;
        EXPECT_EQ(countOf(0x08), 1u) << chunk;
    }
}

// A module still fetching answers [0x06] without data: no byte comes out of such an answer,
// the reader asks again, and gives up only when no byte came for as long as one answer may
// take.
TEST_F(TeaFile, EmptyDataAnswersAreAskedAgainWithinTheAnswerWait)
{
    LimitFor answerWait(aTEAFileInternal_AnswerWaitMS, 300);
    slots.setTeaSlot(kModule, kSlot, {9, 8});
    slots.setTeaEmptyAnswers(3);
    aStream stream = nullptr;
    ASSERT_EQ(openInput(&stream), aErrNone);
    aErr end = aErrNone;
    EXPECT_EQ(readAll(stream, &end), (Bytes{9, 8}));
    EXPECT_EQ(end, aErrEOF);
    EXPECT_EQ(destroy(stream), aErrNone);

    slots.setTeaChunk(0);
    ASSERT_EQ(openInput(&stream), aErrNone);
    const auto start = Clock::now();
    EXPECT_EQ(readAll(stream, &end), Bytes{});
    EXPECT_EQ(end, aErrTimeout);
    const auto spent = Clock::now() - start;
    EXPECT_GE(spent, std::chrono::milliseconds(290));
    EXPECT_LT(spent, std::chrono::milliseconds(1500));
    destroy(stream);
}

TEST_F(TeaFile, ModuleMessagesAndSilenceWhileReading)
{
    LimitFor answerWait(aTEAFileInternal_AnswerWaitMS, 150);
    struct Case {
        const char* name;
        std::optional<uint8_t> message;
        bool silent;
        aErr expected;
    };
    const Case cases[] = {
        {"store error", 34, false, aErrIO},
        {"store media error", 35, false, aErrConfiguration},
        {"no answer", std::nullopt, true, aErrTimeout},
    };
    for (const Case& c : cases) {
        slots.setTeaSlot(kModule, kSlot, counting(10));
        slots.setTeaChunk(4);
        slots.setTeaReadMessage(c.message, 1);
        aStream stream = nullptr;
        ASSERT_EQ(openInput(&stream), aErrNone) << c.name;
        if (c.silent) {
            slots.dropFirst(0x07, 1000);
        }
        aErr end = aErrNone;
        // The first answer's bytes come out; then the failure.
        const Bytes content = counting(10);
        EXPECT_EQ(readAll(stream, &end), c.silent ? Bytes{} : Bytes(content.begin(), content.begin() + 4)) << c.name;
        EXPECT_EQ(end, c.expected) << c.name;
        slots.dropFirst(0x07, 0);
        destroy(stream);
    }
}

TEST_F(TeaFile, TheInputsCloseChecksTheSum)
{
    LimitFor answerWait(aTEAFileInternal_AnswerWaitMS, 150);
    // Bytes that sum to 0: a check answer without its sum byte must not pass for 0.
    const Bytes content = {0x80, 0x7F, 0x01};
    struct Case {
        const char* name;
        VoskSlotStore::SumFault fault;
        bool silent;
        aErr expected;
        size_t closes;
    };
    const Case cases[] = {
        {"sums agree", VoskSlotStore::SumFault::None, false, aErrNone, 1},
        {"module's sum differs", VoskSlotStore::SumFault::Wrong, false, aErrRead, 0},
        {"answer without its sum byte", VoskSlotStore::SumFault::Missing, false, aErrRead, 0},
        {"check unanswered", VoskSlotStore::SumFault::None, true, aErrTimeout, 0},
    };
    for (const Case& c : cases) {
        slots.setTeaSlot(kModule, kSlot, content);
        slots.setTeaSumFault(c.fault);
        slots.dropFirst(0x09, c.silent ? 1 : 0);
        peer.clearRecords();
        aStream stream = nullptr;
        ASSERT_EQ(openInput(&stream), aErrNone) << c.name;
        aErr end = aErrNone;
        EXPECT_EQ(readAll(stream, &end), content) << c.name;
        EXPECT_EQ(destroy(stream), c.expected) << c.name;
        EXPECT_EQ(countOf(0x08), c.closes) << c.name;
    }
}

// ---------------------------------------------------------------------------------------
// Writing

// The data packets' sizes: seven bytes each, but none crosses a 64-byte block counted from
// two bytes before the file; a partial packet goes out at the close.
TEST_F(TeaFile, WritesDataPacketsAlongTheModulesBlocks)
{
    struct Case {
        size_t bytes;
        std::vector<size_t> sizes;
    };
    const std::vector<size_t> eights(8, 7);
    auto join = [](std::vector<std::vector<size_t>> parts) {
        std::vector<size_t> all;
        for (const auto& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    const Case cases[] = {
        {1, {1}},
        {7, {7}},
        {10, {7, 3}},
        {62, join({eights, {6}})},
        {64, join({eights, {6, 2}})},
        // 20 packets: a full batch of 16 goes out on the way, the rest at the close.
        {130, join({eights, {6}, std::vector<size_t>(9, 7), {1, 4}})},
    };
    for (const Case& c : cases) {
        const Bytes content = counting(c.bytes);
        peer.clearRecords();
        aStream stream = nullptr;
        ASSERT_EQ(openOutput(&stream, kSlot), aErrNone) << c.bytes;
        EXPECT_EQ(write(stream, content), aErrNone) << c.bytes;
        EXPECT_EQ(destroy(stream), aErrNone) << c.bytes;
        std::vector<size_t> sizes;
        Bytes written;
        for (const Bytes& packet : requests(0x06)) {
            sizes.push_back(packet.size() - 1);
            written.insert(written.end(), packet.begin() + 1, packet.end());
        }
        EXPECT_EQ(sizes, c.sizes) << c.bytes;
        EXPECT_EQ(written, content) << c.bytes;
        EXPECT_EQ(slots.teaSlot(kModule, kSlot), content) << c.bytes;
        EXPECT_EQ(countOf(0x09), 1u) << c.bytes;
        EXPECT_EQ(countOf(0x08), 1u) << c.bytes;
    }
}

TEST_F(TeaFile, TenBytesGoOutInOneWriteAtTheCloseBeforeTheCheck)
{
    const Bytes content = counting(10);
    aStream stream = nullptr;
    ASSERT_EQ(openOutput(&stream), aErrNone);
    EXPECT_EQ(write(stream, content), aErrNone);
    EXPECT_EQ(countOf(0x06), 0u);
    const auto start = Clock::now();
    EXPECT_EQ(destroy(stream), aErrNone);
    // The last packet is paced like the others.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(5));

    Bytes both = {kModule, 8, 0x06};
    both.insert(both.end(), content.begin(), content.begin() + 7);
    both.insert(both.end(), {kModule, 4, 0x06});
    both.insert(both.end(), content.begin() + 7, content.end());
    const Bytes check = {kModule, 1, 0x09};
    (void)countOf(0x08);
    const Bytes all = peer.received();
    const auto writes = peer.writes();
    bool oneWrite = false;
    for (const auto& w : writes) {
        oneWrite = oneWrite || std::search(w.begin(), w.end(), both.begin(), both.end()) != w.end();
    }
    EXPECT_TRUE(oneWrite);
    const auto at = std::search(all.begin(), all.end(), both.begin(), both.end());
    const auto checkAt = std::search(all.begin(), all.end(), check.begin(), check.end());
    ASSERT_NE(at, all.end());
    EXPECT_LT(at, checkAt);
}

TEST_F(TeaFile, TheOutputsCloseChecksTheSumAndClosesAfterAMismatch)
{
    LimitFor answerWait(aTEAFileInternal_AnswerWaitMS, 150);
    const Bytes content = {0x80, 0x7F, 0x01};
    struct Case {
        const char* name;
        VoskSlotStore::SumFault fault;
        std::optional<uint8_t> message;  // before the check answer
        bool silent;
        aErr expected;
        size_t closes;
    };
    const Case cases[] = {
        {"sums agree", VoskSlotStore::SumFault::None, std::nullopt, false, aErrNone, 1},
        {"module's sum differs", VoskSlotStore::SumFault::Wrong, std::nullopt, false, aErrWrite, 1},
        {"answer without its sum byte", VoskSlotStore::SumFault::Missing, std::nullopt, false, aErrWrite, 1},
        {"store media error before the check", VoskSlotStore::SumFault::None, 35, false, aErrConfiguration, 1},
        {"check unanswered", VoskSlotStore::SumFault::None, std::nullopt, true, aErrTimeout, 0},
    };
    for (const Case& c : cases) {
        slots.setTeaSumFault(c.fault);
        slots.setTeaCheckMessage(c.message);
        slots.dropFirst(0x09, c.silent ? 1 : 0);
        peer.clearRecords();
        aStream stream = nullptr;
        ASSERT_EQ(openOutput(&stream), aErrNone) << c.name;
        EXPECT_EQ(write(stream, content), aErrNone) << c.name;
        EXPECT_EQ(destroy(stream), c.expected) << c.name;
        EXPECT_EQ(countOf(0x08), c.closes) << c.name;
        discardQueued();
    }
}

// A send that fails ends the step at once: no answer can come to a request never sent.
TEST(TeaFileSends, AFailedSendReturnsAtOnce)
{
    LibRef io;
    struct Case {
        const char* name;
        unsigned failingWrite;  // 1: the open, 2: the batch at the close
        bool input;
    };
    const Case cases[] = {
        {"input's open", 1, true},
        {"output's open", 1, false},
        {"output's data at the close", 2, false},
    };
    for (const Case& c : cases) {
        ScriptedFwStream module(io);
        module.bytes(std::string{char(kModule), 2, 0x05, char(kSlot)}).endWith(aErrNotReady);
        module.failWriteAt(c.failingWrite, aErrWrite);
        VoskRef vosk;
        ASSERT_FALSE(aVosk_SetStream(vosk, module, 0, nullptr));
        const auto start = Clock::now();
        aStream stream = nullptr;
        aErr code = aErrNone;
        if (c.input) {
            aVosk_CreateTEAFileInput(vosk, kModule, kSlot, &stream, &code);
        } else {
            aVosk_CreateTEAFileOutput(vosk, kModule, kSlot, &stream, &code);
        }
        if (c.failingWrite == 2) {
            ASSERT_EQ(code, aErrNone) << c.name;
            const unsigned char bytes[3] = {1, 2, 3};
            ASSERT_FALSE(aStream_Write(io, stream, bytes, sizeof bytes, &code)) << c.name;
            aStream_Destroy(io, stream, &code);
        }
        EXPECT_EQ(code, aErrWrite) << c.name;
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000)) << c.name;
        // Nothing was sent after the failed write (the check would be [4, 1, 9]).
        EXPECT_EQ(module.received().find(std::string{char(kModule), 1, 0x09}), std::string::npos) << c.name;
    }
}

// A batch that cannot go out (no memory for it, or a failed write) leaves a file with a hole:
// the writer refuses every later byte with that error, sends nothing more, not even the check
// at its delete, and gives back what it holds.
TEST(TeaFileSends, AWriterWhoseBatchCouldNotGoOutRefusesTheRest)
{
    LibRef io;
    // Byte 111 ends the 16th data packet (seven bytes each, but 6 before the 64-byte block
    // boundary at 62), which sends the batch.
    constexpr size_t kBatchEnd = 111;
    struct Case {
        const char* name;
        bool noMemory;
        aErr expected;
    };
    const Case cases[] = {
        {"no memory for the batch", true, aErrMemory},
        {"the batch's write fails", false, aErrWrite},
    };
    for (const Case& c : cases) {
        ScriptedFwStream module(io);
        module.bytes(std::string{char(kModule), 2, 0x05, char(kSlot)}).endWith(aErrNotReady);
        if (!c.noMemory) {
            module.failWriteAt(2, aErrWrite);
        }
        VoskRef vosk;
        ASSERT_FALSE(aVosk_SetStream(vosk, module, 0, nullptr));
        aStream stream = nullptr;
        aErr code = aErrNone;
        ASSERT_FALSE(aVosk_CreateTEAFileOutput(vosk, kModule, kSlot, &stream, &code)) << c.name;
        const Bytes content = counting(kBatchEnd + 20);
        ASSERT_FALSE(aStream_Write(io, stream, content.data(), kBatchEnd - 1, &code)) << c.name;
        {
            std::optional<FailAllocations> fail;
            if (c.noMemory) {
                fail.emplace(0, 1000);
            }
            EXPECT_TRUE(aStream_Write(io, stream, &content[kBatchEnd - 1], 1, &code)) << c.name;
            EXPECT_EQ(code, c.expected) << c.name;
        }
        // A whole packet more, and then some: each byte refused.
        for (size_t i = kBatchEnd; i < content.size(); ++i) {
            code = aErrNone;
            EXPECT_TRUE(aStream_Write(io, stream, &content[i], 1, &code)) << c.name << " byte " << i;
            EXPECT_EQ(code, c.expected) << c.name << " byte " << i;
        }
        const size_t sent = module.received().size();
        aStream_Destroy(io, stream, &code);
        EXPECT_EQ(code, c.expected) << c.name;
        EXPECT_EQ(module.received().size(), sent) << c.name << ": sent after the failure";
        EXPECT_EQ(module.received().find(std::string{char(kModule), 1, 0x09}), std::string::npos) << c.name;
    }
}

}  // namespace
