// The link function layer over scripted streams: the reference's life, streams set and
// replaced, the debug log, sending, draining with the library's own answers, losing and
// regaining synchronisation, receiving, the relay pump, drains and sends from two threads, and
// one link over a real loopback TCP connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AreaTree.h"
#include "ErrName.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "PtyDevice.h"
#include "ScriptedFwStream.h"
#include "TcpPeer.h"
#include "VoskRef.h"
#include "aFileArea.h"
#include "aStreamSerial.h"
#include "aStreamSocket.h"
#include "aVoskInternal.h"

namespace {

using testkit::fw::AreaTree;
using testkit::fw::FailAllocations;
using testkit::fw::LibRef;
using testkit::fw::PtyDevice;
using testkit::fw::ScriptedFwStream;
using testkit::fw::TcpPeer;
using testkit::fw::VoskRef;
using Clock = std::chrono::steady_clock;

const std::string kProbe("\xAD\x00\xAD\x00", 4);

std::string bytes(std::initializer_list<int> values)
{
    std::string text;
    for (int v : values) {
        text += static_cast<char>(v);
    }
    return text;
}

// A link whose module stream is a scripted stream. Members go in reverse: the reference
// (which destroys the stream it owns) before the script, the script before the library
// reference it was made with.
struct Link {
    explicit Link(const char* name = "") : vosk(name)
    {
        EXPECT_FALSE(aVosk_SetStream(vosk, module, 0, nullptr));
    }

    struct Got {
        aErr code;
        std::string wire;
        uint8_t state;
    };
    // One receive; the packet handed out (given back at once) as its wire form.
    Got get(unsigned long timeout = 0, aPacketFilter filter = nullptr, void* filterRef = nullptr)
    {
        aPacket* packet = nullptr;
        aErr code = aErrUnknown;
        const bool failed = aVosk_GetPacket(vosk, filter, filterRef, timeout, &packet, &code);
        EXPECT_EQ(failed, code != aErrNone);
        if (code != aErrNone) {
            return {code, "", 0};
        }
        Got got {code, vosk.wire(packet), packet->state};
        aPacket_Destroy(vosk, packet, nullptr);
        return got;
    }
    aErr drain()
    {
        return aVosk_DrainStream(vosk, module, &vosk.get()->modulePacket, 1, aPacketInternal_kModule,
                                 vosk.get()->inputList);
    }
    aErr send(uint8_t address, const std::string& data)
    {
        aErr code = aErrUnknown;
        aVosk_SendPacket(vosk, vosk.packet(address, data), &code);
        return code;
    }
    uint32_t phase() const { return vosk.get()->moduleSync.phase; }

    LibRef io;
    ScriptedFwStream module {io};
    VoskRef vosk;
};

// Heartbeats seen by the callback, with the flag each was given.
struct Heartbeats {
    static aErr seen(bool flag, void* ref)
    {
        static_cast<Heartbeats*>(ref)->flags.push_back(flag);
        return aErrIO;  // ignored by the link
    }
    std::vector<bool> flags;
};

// Notifications seen by the callback; answers the chosen code.
struct Notifications {
    static aErr seen(const uint8_t* data, uint8_t length, void* ref)
    {
        auto* self = static_cast<Notifications*>(ref);
        self->payloads.emplace_back(reinterpret_cast<const char*>(data), length);
        return self->answer;
    }
    std::vector<std::string> payloads;
    aErr answer = aErrNone;
};

TEST(aVosk_GetNamedLibRef, RefusesANullOutAndCleansUpAfterEveryFailedStep)
{
    aErr code = aErrNone;
    EXPECT_TRUE(aVosk_GetNamedLibRef(nullptr, "x", &code));
    EXPECT_EQ(code, aErrParam);
    // Every allocation of the making fails in turn; each answers aErrMemory and leaves
    // nothing behind (the sanitizer build checks the last part).
    bool made = false;
    for (unsigned long skip = 0; skip < 20 && !made; ++skip) {
        aVosk* ref = nullptr;
        {
            FailAllocations fail(skip, 1);
            made = !aVosk_GetNamedLibRef(&ref, "x", &code);
        }
        if (made) {
            EXPECT_GT(skip, 2u);
            EXPECT_FALSE(aVosk_ReleaseLibRef(ref, nullptr));
        } else {
            EXPECT_EQ(code, aErrMemory) << "allocation " << skip;
            EXPECT_EQ(ref, nullptr);
        }
    }
    EXPECT_TRUE(made);

    aVosk* ref = nullptr;
    ASSERT_FALSE(aVosk_GetLibRef(&ref, nullptr));
    uint32_t version = 0;
    EXPECT_FALSE(aVosk_GetVersion(ref, &version, &code));
    EXPECT_EQ(version, 0x21000001u);
    EXPECT_TRUE(aVosk_GetVersion(ref, nullptr, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_FALSE(aVosk_ReleaseLibRef(ref, &code));
    EXPECT_TRUE(aVosk_ReleaseLibRef(nullptr, &code));
    EXPECT_EQ(code, aErrParam);

    const std::string longName(200, 'n');
    VoskRef named(longName.c_str());
    EXPECT_EQ(std::string(named.get()->name), longName.substr(0, 79));
}

TEST(aVosk_ReleaseLibRef, RunsEveryStepAfterAnErrorAndRefusesASecondRelease)
{
    LibRef io;
    ScriptedFwStream module(io);
    ScriptedFwStream relay(io);
    module.failDelete(aErrIO);
    relay.failDelete(aErrWrite);
    aVosk* ref = nullptr;
    ASSERT_FALSE(aVosk_GetLibRef(&ref, nullptr));
    aVosk_SetStream(ref, module, 0, nullptr);
    aVosk_SetStream(ref, relay, 1, nullptr);
    aPacket* queued = nullptr;
    aPacket_Create(ref, 4, 0, nullptr, &queued, nullptr);
    aPacketList_AddCopy(ref, ref->inputList, queued);
    aPacket_Destroy(ref, queued, nullptr);

    aErr code = aErrNone;
    EXPECT_TRUE(aVosk_ReleaseLibRef(ref, &code));
    // The relay goes first: its error is the one reported, and the module stream still went.
    EXPECT_EQ(code, aErrWrite);
    EXPECT_TRUE(relay.destroyed());
    EXPECT_TRUE(module.destroyed());
    EXPECT_EQ(ref->inputList, nullptr);
    EXPECT_EQ(ref->pool, nullptr);
    EXPECT_TRUE(aVosk_ReleaseLibRef(ref, &code));
    EXPECT_EQ(code, aErrParam);
    aVoskInternal_FreeKept(ref);
}

TEST(aVosk_SetStream, TakesOwnershipAndReplacesStreams)
{
    Link link;
    aErr code = aErrNone;
    EXPECT_TRUE(aVosk_SetStream(link.vosk, nullptr, 2, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aVosk_SetStream(nullptr, nullptr, 0, &code));
    EXPECT_EQ(code, aErrParam);

    // The stream already set: nothing happens, above all no destroy of the stream in use.
    EXPECT_FALSE(aVosk_SetStream(link.vosk, link.module, 0, &code));
    EXPECT_FALSE(link.module.destroyed());
    EXPECT_EQ(link.send(4, "\x11\x01"), aErrNone);
    EXPECT_EQ(link.module.writes().size(), 1u);

    // A replaced stream whose destroy fails: the error comes back, the new stream is in use.
    ScriptedFwStream second(link.io);
    link.module.failDelete(aErrIO);
    EXPECT_TRUE(aVosk_SetStream(link.vosk, second, 0, &code));
    EXPECT_EQ(code, aErrIO);
    EXPECT_TRUE(link.module.destroyed());
    EXPECT_EQ(link.send(4, "\x11\x02"), aErrNone);
    ASSERT_EQ(second.writes().size(), 1u);
    EXPECT_EQ(second.writes()[0], "\x04\x02\x11\x02");

    // Null clears: sending has nowhere to go.
    EXPECT_FALSE(aVosk_SetStream(link.vosk, nullptr, 0, &code));
    EXPECT_TRUE(second.destroyed());
    EXPECT_EQ(link.send(4, "\x11"), aErrIO);
}

// The debug log's lines, each checked for its time stamp and returned without it.
std::vector<std::string> logLines(const std::string& content)
{
    std::vector<std::string> lines;
    std::istringstream in(content);
    std::string line;
    const std::regex stamped("-?[0-9]{8}: (.*)");
    while (std::getline(in, line)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, stamped)) << line;
        lines.push_back(m.size() > 1 ? m[1].str() : line);
    }
    return lines;
}

TEST(aVosk_DebugLine, LogsEventsWhenTheLogFileExists)
{
    AreaTree tree;
    tree.write(aFileAreaCurrent, "VoskDebuglink1", "from an earlier run\n");
    {
        Link link("link1");
        link.module.endWith(aErrNotReady);
        link.module.bytes(bytes({0x04, 0x02, 0x82, 0x01}));
        EXPECT_FALSE(aVosk_DebugLine(link.vosk, "hello", nullptr));
        EXPECT_EQ(link.send(4, "\x11\x01"), aErrNone);
        link.module.failWriteAt(2, aErrIO);
        EXPECT_EQ(link.send(4, "\x11\x02"), aErrIO);
        EXPECT_EQ(link.get().code, aErrNone);
        link.module.bytes("\x03");
        EXPECT_EQ(link.drain(), aErrNotFound);  // framing lost
        EXPECT_EQ(link.drain(), aErrNotFound);  // flushed, probed
        link.module.bytes(bytes({0x04, 0x00, 0x06}));
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(link.drain(), aErrNotFound);
        }
        aErr code = aErrNone;
        EXPECT_TRUE(aVosk_DebugLine(link.vosk, nullptr, &code));
        EXPECT_EQ(code, aErrParam);
    }
    const std::vector<std::string> expected = {
        "VoskDebug file with timestamps in ~msec.",
        "aVosk Library Opened",
        "aVosk Module Stream Changing",
        "aVosk Stream Set",
        "hello",
        "> 04:cmdVAL_GET(01)",
        "send err",
        "< 04:cmdVAL(01)",
        "aVosk Sync Lost",
        "aVosk Re-Sync Flushing",
        "aVosk Re-Sync Phase 1",
        "aVosk Re-Sync Phase 2",
        "aVosk Re-Sync Phase 3",
        "aVosk Re-Sync Phase 4",
        "restart 3",
        "aVosk Relay Stream Changing",
        "aVosk Module Stream Changing",
        "aVosk Stream Cleared",
        "aVosk Stream Destroyed",
        "aVosk Library Closed",
    };
    EXPECT_EQ(logLines(tree.read(aFileAreaCurrent, "VoskDebuglink1")), expected);

    // Without the file there is no log, and logging still succeeds.
    {
        Link link("link2");
        EXPECT_FALSE(aVosk_DebugLine(link.vosk, "nobody reads this", nullptr));
        EXPECT_EQ(link.vosk.get()->debugLog, nullptr);
    }
    EXPECT_THROW(tree.read(aFileAreaCurrent, "VoskDebuglink2"), std::exception);
}

TEST(aVosk_DebugLine, EachLineIsInTheFileWhenTheCallReturns)
{
    // File output gathers what it writes; a log held back that way loses to a crash exactly
    // the lines that would tell what led to it.
    AreaTree tree;
    tree.write(aFileAreaCurrent, "VoskDebuglink3", "");
    Link link("link3");
    for (int i = 0; i < 3; ++i) {
        const std::string text = "line " + std::to_string(i);
        EXPECT_FALSE(aVosk_DebugLine(link.vosk, text.c_str(), nullptr));
        const std::vector<std::string> lines = logLines(tree.read(aFileAreaCurrent, "VoskDebuglink3"));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), text);
    }
}

TEST(aVosk_DebugLine, IgnoresAFailingLogStream)
{
    Link link;
    ScriptedFwStream log(link.io);
    log.failPutAt(1, aErrWrite).failWriteAt(1, aErrWrite);
    link.vosk.get()->debugLog = log;
    aErr code = aErrUnknown;
    EXPECT_FALSE(aVosk_DebugLine(link.vosk, "lost", &code));
    EXPECT_EQ(code, aErrNone);
    EXPECT_EQ(log.writeCalls(), 1u);
    link.vosk.get()->debugLog = nullptr;
}

TEST(aVosk_SendPacket, SendsInOneWriteAndAlwaysConsumesThePacket)
{
    Link link;
    struct Case {
        const char* what;
        bool noStream;
        bool corruptLength;
        unsigned failWrite;
        aErr expected;
    } cases[] = {
        {"sent", false, false, 0, aErrNone},
        {"write fails", false, false, 1, aErrTimeout},
        {"length above 8", false, true, 0, aErrRange},
        {"no module stream", true, false, 0, aErrIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LibRef io;
        ScriptedFwStream stream(io);
        aVosk_SetStream(link.vosk, c.noStream ? nullptr : stream.stream(), 0, nullptr);
        if (c.failWrite != 0) {
            stream.failWriteAt(c.failWrite, aErrTimeout);
        }
        aPacket* packet = link.vosk.packet(6, "\x11\x01\x02");
        if (c.corruptLength) {
            packet->length = 9;
        }
        aErr code = aErrUnknown;
        EXPECT_EQ(aVosk_SendPacket(link.vosk, packet, &code), c.expected != aErrNone);
        EXPECT_EQ(code, c.expected);
        EXPECT_EQ(packet->check, 0u) << "the packet was not given back";
        if (c.expected == aErrNone) {
            EXPECT_EQ(stream.writes(), std::vector<std::string>{"\x06\x03\x11\x01\x02"});
        } else {
            EXPECT_TRUE(stream.writes().empty());
        }
        // Destroys the stream the link was given; one it was not given goes with its script.
        aVosk_SetStream(link.vosk, nullptr, 0, nullptr);
    }
    aErr code = aErrNone;
    aPacket* packet = link.vosk.packet(4, "");
    aPacket_Destroy(link.vosk, packet, nullptr);
    EXPECT_TRUE(aVosk_SendPacket(link.vosk, packet, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aVosk_SendPacket(link.vosk, nullptr, &code));
    EXPECT_EQ(code, aErrParam);
}

aPacket** heapArray(const std::vector<aPacket*>& packets)
{
    auto** array = static_cast<aPacket**>(std::malloc(sizeof(aPacket*) * (packets.size() + 1)));
    for (size_t i = 0; i < packets.size(); ++i) {
        array[i] = packets[i];
    }
    return array;
}

TEST(aVosk_SendPackets, SendsAllInOneWriteOrNothing)
{
    Link link;
    aErr code = aErrUnknown;
    // Bad reference: refused, and the array still freed (the leak checker would say so).
    EXPECT_TRUE(aVosk_SendPackets(nullptr, heapArray({}), 0, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aVosk_SendPackets(nullptr, heapArray({}), 3, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_FALSE(aVosk_SendPackets(link.vosk, heapArray({}), 0, &code));
    EXPECT_EQ(code, aErrNone);
    EXPECT_FALSE(aVosk_SendPackets(link.vosk, nullptr, 0, &code));
    EXPECT_TRUE(aVosk_SendPackets(link.vosk, nullptr, 2, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_EQ(link.module.writeCalls(), 0u);

    aPacket* a = link.vosk.packet(4, "\x11\x01");
    aPacket* b = link.vosk.packet(6, "");
    EXPECT_FALSE(aVosk_SendPackets(link.vosk, heapArray({a, b}), 2, &code));
    EXPECT_EQ(link.module.writes(), std::vector<std::string>{std::string("\x04\x02\x11\x01\x06\x00", 6)});
    EXPECT_EQ(a->check, 0u);
    EXPECT_EQ(b->check, 0u);

    struct Case {
        const char* what;
        int bad;  // 0: a dead packet, 1: a length above 8
        aErr expected;
    } cases[] = {{"dead packet", 0, aErrParam}, {"length above 8", 1, aErrRange}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        aPacket* first = link.vosk.packet(4, "\x11");
        aPacket* bad = link.vosk.packet(4, "\x12");
        aPacket* last = link.vosk.packet(4, "\x13");
        if (c.bad == 0) {
            aPacket_Destroy(link.vosk, bad, nullptr);
        } else {
            bad->length = 9;
        }
        EXPECT_TRUE(aVosk_SendPackets(link.vosk, heapArray({first, bad, last}), 3, &code));
        EXPECT_EQ(code, c.expected);
        EXPECT_EQ(link.module.writeCalls(), 1u) << "nothing may be written";
        EXPECT_EQ(first->check, 0u);
        EXPECT_EQ(bad->check, 0u);
        EXPECT_EQ(last->check, 0u);
    }
    aVosk_SetStream(link.vosk, nullptr, 0, nullptr);
    aPacket* orphan = link.vosk.packet(4, "\x11");
    EXPECT_TRUE(aVosk_SendPackets(link.vosk, heapArray({orphan}), 1, &code));
    EXPECT_EQ(code, aErrIO);
    EXPECT_EQ(orphan->check, 0u);
}

TEST(aVosk_GetPacket, AnswersHeartbeatsAndHandsOutWhatItDoesNotConsume)
{
    Link link;
    Heartbeats heartbeats;
    Notifications notifications;
    aVosk_SetHBCallback(link.vosk, Heartbeats::seen, &heartbeats, nullptr);
    aVosk_SetNotifyCmdCallback(link.vosk, Notifications::seen, &notifications, nullptr);
    struct Case {
        const char* what;
        std::string in;
        aErr code;          // of one receive with time-out 0
        std::string out;    // the packet handed out
        std::string wrote;  // what the link wrote by itself
    } cases[] = {
        {"heartbeat", bytes({4, 2, 0, 0}), aErrTimeout, "", bytes({4, 2, 0, 2})},
        {"heartbeat 5", bytes({4, 2, 0, 5}), aErrTimeout, "", bytes({4, 2, 0, 7})},
        {"heartbeat 0xFE wraps", bytes({0x84, 2, 0, 0xFE}), aErrTimeout, "", bytes({0x84, 2, 0, 0})},
        {"reply", bytes({4, 2, 0x82, 1}), aErrNone, bytes({4, 2, 0x82, 1}), ""},
        {"empty packet", bytes({4, 0}), aErrNone, bytes({4, 0}), ""},
        {"longer packet with command 0", bytes({4, 3, 0, 1, 2}), aErrNone, bytes({4, 3, 0, 1, 2}), ""},
        {"notify", bytes({4, 3, 24, 9, 8}), aErrTimeout, "", ""},
        {"serial data", bytes({4, 3, 75, 1, 0x41}), aErrTimeout, "", ""},
        {"serial data from 254", bytes({0xFE, 3, 75, 0x81, 0x41}), aErrTimeout, "", ""},
        {"serial data too short", bytes({4, 2, 75, 1}), aErrNone, bytes({4, 2, 75, 1}), ""},
        {"command 60", bytes({4, 2, 60, 1}), aErrTimeout, "", ""},
        {"command 60 from 254", bytes({0xFE, 2, 60, 1}), aErrTimeout, "", ""},
        {"command 60 too short", bytes({4, 1, 60}), aErrNone, bytes({4, 1, 60}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t writesBefore = link.module.writes().size();
        link.module.bytes(c.in);
        const Link::Got got = link.get();
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.wire, c.out);
        if (c.code == aErrNone) {
            EXPECT_EQ(got.state & aPacketInternal_kModule, aPacketInternal_kModule);
        }
        const auto& writes = link.module.writes();
        EXPECT_EQ(writes.size() - writesBefore, c.wrote.empty() ? 0u : 1u);
        if (!c.wrote.empty() && writes.size() > writesBefore) {
            EXPECT_EQ(writes.back(), c.wrote);
        }
    }
    EXPECT_EQ(heartbeats.flags, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(notifications.payloads, std::vector<std::string>{bytes({9, 8})});
    // The per-address table is never touched by what the link consumed.
    for (aVoskTunnel* entry : link.vosk.get()->tunnels) {
        EXPECT_EQ(entry, nullptr);
    }
}

TEST(aVosk_GetPacket, PassesOnNotificationOutcomes)
{
    Link link;
    Notifications notifications;
    aVosk_SetNotifyCmdCallback(link.vosk, Notifications::seen, &notifications, nullptr);
    // Not found: the notification goes to the list like any packet.
    notifications.answer = aErrNotFound;
    link.module.bytes(bytes({4, 2, 24, 1}));
    EXPECT_EQ(link.get().wire, bytes({4, 2, 24, 1}));
    // Another error ends the receive, and assembly starts afresh after it.
    notifications.answer = aErrBusy;
    link.module.bytes(bytes({4, 2, 24, 2, 4, 2, 0x82, 3}));
    EXPECT_EQ(link.get().code, aErrBusy);
    EXPECT_EQ(link.get().wire, bytes({4, 2, 0x82, 3}));
    // Without a callback a notification is dropped.
    aVosk_SetNotifyCmdCallback(link.vosk, nullptr, nullptr, nullptr);
    link.module.bytes(bytes({4, 2, 24, 3}));
    EXPECT_EQ(link.get().code, aErrTimeout);
    EXPECT_EQ(notifications.payloads.size(), 2u);
}

int sCommandIs(uint8_t, uint8_t length, const uint8_t* data, void* ref)
{
    return length > 0 && data[0] == *static_cast<uint8_t*>(ref);
}

TEST(aVosk_GetPacket, FiltersWaitsAndRefuses)
{
    Link link;
    link.module.endWith(aErrNotReady);
    link.module.bytes(bytes({4, 2, 0x82, 1, 6, 2, 0x81, 1}));
    uint8_t command = 0x81;
    EXPECT_EQ(link.get(0, sCommandIs, &command).wire, bytes({6, 2, 0x81, 1}));
    EXPECT_EQ(link.get(0, sCommandIs, &command).code, aErrTimeout);
    EXPECT_EQ(link.get().wire, bytes({4, 2, 0x82, 1}));

    const auto start = Clock::now();
    EXPECT_EQ(link.get(0).code, aErrTimeout);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_EQ(link.get(60).code, aErrTimeout);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(60));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));

    aErr code = aErrNone;
    EXPECT_TRUE(aVosk_GetPacket(link.vosk, nullptr, nullptr, 0, nullptr, &code));
    EXPECT_EQ(code, aErrParam);
    aVosk_SetStream(link.vosk, nullptr, 0, nullptr);
    EXPECT_EQ(link.get().code, aErrNotReady);
}

TEST(aVosk_DrainStream, TakesAtMost1024BytesACall)
{
    Link link;
    link.module.endWith(aErrNotReady);
    std::string flood;
    for (int i = 0; i < 1000; ++i) {
        flood += bytes({4, 0});
    }
    link.module.bytes(flood);
    EXPECT_EQ(link.drain(), aErrNone);
    EXPECT_EQ(link.module.getCalls(), 1024u);
    EXPECT_EQ(link.vosk.get()->inputList->count, 512);
    EXPECT_EQ(link.drain(), aErrNone);
    EXPECT_EQ(link.vosk.get()->inputList->count, 1000);

    EXPECT_EQ(aVosk_DrainStream(link.vosk, nullptr, nullptr, 1, 0, nullptr), aErrNone);
    ScriptedFwStream stranger(link.io);
    EXPECT_EQ(aVosk_DrainStream(link.vosk, stranger, &link.vosk.get()->modulePacket, 1, 0,
                                link.vosk.get()->inputList),
              aErrParam);
    EXPECT_EQ(aVosk_DrainStream(nullptr, link.module, nullptr, 1, 0, nullptr), aErrParam);
}

// Loses synchronisation with a bad first byte and probes; the probe is the module's only write.
void loseAndProbe(Link& link)
{
    link.module.endWith(aErrNotReady);
    link.module.bytes("\x03");
    ASSERT_EQ(link.drain(), aErrNotFound);
    ASSERT_EQ(link.phase(), 1u);
    ASSERT_EQ(link.drain(), aErrNotFound);
    ASSERT_EQ(link.phase(), 2u);
    ASSERT_EQ(link.module.writes(), std::vector<std::string>{kProbe});
}

TEST(aVosk_DrainStream, ResynchronisesOnTheModulesAnswerToTheProbe)
{
    struct Case {
        const char* what;
        std::string answer;
        uint32_t phase;  // after the answer
    } cases[] = {
        {"right answer", bytes({4, 0, 4, 0}), 0},
        {"address above 127", bytes({0x84, 0, 0x84, 0}), 0},
        {"other address second", bytes({4, 0, 6, 0}), 1},
        {"odd address", bytes({5}), 1},
        {"zero address", bytes({0}), 1},
        {"no zero after the address", bytes({4, 1}), 1},
        {"no zero at the end", bytes({4, 0, 4, 4}), 1},
        {"partial answer", bytes({4, 0}), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Link link;
        loseAndProbe(link);
        link.module.bytes(c.answer);
        for (size_t i = 0; i < c.answer.size(); ++i) {
            EXPECT_EQ(link.drain(), aErrNotFound) << "byte " << i;
        }
        // Waiting for more leaves the phase alone; a receive meanwhile hands out nothing.
        EXPECT_EQ(link.drain(), c.phase == 0 ? aErrNone : aErrNotFound);
        EXPECT_EQ(link.phase(), c.phase == 1 ? 2u : c.phase) << "a phase-1 call probes again";
        if (c.phase == 0) {
            link.module.bytes(bytes({4, 2, 0x82, 7}));
            EXPECT_EQ(link.get().wire, bytes({4, 2, 0x82, 7}));
        }
        if (c.phase == 1) {
            EXPECT_EQ(link.module.writes(), (std::vector<std::string>{kProbe, kProbe}));
        }
    }
}

TEST(aVosk_DrainStream, FlushesUntilQuietAndKeepsProbingAfterAFailedProbe)
{
    {
        // A peer that never stops: no probe, a fresh window on each call.
        Link link;
        link.module.bytes("\x03").endWithByte(0x55);
        EXPECT_EQ(link.drain(), aErrNotFound);
        const auto start = Clock::now();
        EXPECT_EQ(link.drain(), aErrNotFound);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
        EXPECT_EQ(link.phase(), 1u);
        EXPECT_EQ(link.module.writeCalls(), 0u);
    }
    {
        // The probe's write fails: its code, phase 1 kept, and the next call probes again.
        Link link;
        link.module.endWith(aErrNotReady).bytes("\x03");
        link.module.failWriteAt(1, aErrWrite);
        EXPECT_EQ(link.drain(), aErrNotFound);
        EXPECT_EQ(link.drain(), aErrWrite);
        EXPECT_EQ(link.phase(), 1u);
        EXPECT_EQ(link.drain(), aErrNotFound);
        EXPECT_EQ(link.phase(), 2u);
        EXPECT_EQ(link.module.writes(), std::vector<std::string>{kProbe});
    }
    {
        // A stream that ended while re-synchronising says so.
        Link link;
        link.module.bytes("\x03\x04");
        EXPECT_EQ(link.drain(), aErrNotFound);
        EXPECT_EQ(link.drain(), aErrEOF);
        EXPECT_EQ(link.phase(), 1u);
    }
}

TEST(aVosk_GetPacket, RelayPumpForwardsEveryPacketEachWay)
{
    Link link;
    Heartbeats heartbeats;
    aVosk_SetHBCallback(link.vosk, Heartbeats::seen, &heartbeats, nullptr);
    ScriptedFwStream relay(link.io);
    ASSERT_FALSE(aVosk_SetStream(link.vosk, relay, 1, nullptr));
    link.module.bytes(bytes({4, 2, 0x82, 1, 4, 2, 0, 3, 6, 1, 0x83}));
    relay.bytes(bytes({4, 2, 0x11, 1, 6, 2, 0, 9, 8, 0}));
    EXPECT_EQ(link.get().code, aErrNotFound);
    // The module's heartbeat is the remote host's to answer: forwarded, not answered.
    EXPECT_EQ(relay.writes(),
              (std::vector<std::string>{bytes({4, 2, 0x82, 1}), bytes({4, 2, 0, 3}), bytes({6, 1, 0x83})}));
    EXPECT_EQ(link.module.writes(),
              (std::vector<std::string>{bytes({4, 2, 0x11, 1}), bytes({6, 2, 0, 9}), bytes({8, 0})}));
    EXPECT_EQ(heartbeats.flags, std::vector<bool>{false});

    link.module.failWriteAt(4, aErrIO);
    relay.bytes(bytes({4, 1, 0x11}));
    EXPECT_EQ(link.get().code, aErrIO);
    link.module.failWriteAt(5, aErrTimeout);
    relay.bytes(bytes({4, 1, 0x11}));
    EXPECT_EQ(link.get().code, aErrNotFound);
    // The link owns the relay stream and destroys it, before its script goes.
    EXPECT_FALSE(aVosk_SetStream(link.vosk, nullptr, 1, nullptr));
    EXPECT_TRUE(relay.destroyed());
}

TEST(aVosk_DrainStream, KeepsSynchronisationPerStream)
{
    Link link;
    ScriptedFwStream relay(link.io);
    relay.endWith(aErrNotReady);
    link.module.endWith(aErrNotReady);
    ASSERT_FALSE(aVosk_SetStream(link.vosk, relay, 1, nullptr));
    relay.bytes("\x03");
    link.module.bytes(bytes({4, 2, 0x82, 1}));
    EXPECT_EQ(link.get().code, aErrNotFound);
    EXPECT_EQ(link.vosk.get()->relaySync.phase, 1u);
    EXPECT_EQ(link.phase(), 0u);
    link.module.bytes(bytes({4, 2, 0x82, 2}));
    EXPECT_EQ(link.get().code, aErrNotFound);
    // The relay was flushed and probed; the module was neither, and its packets still flow.
    EXPECT_EQ(relay.writes(), (std::vector<std::string>{bytes({4, 2, 0x82, 1}), kProbe, bytes({4, 2, 0x82, 2})}));
    EXPECT_TRUE(link.module.writes().empty());
    EXPECT_EQ(link.phase(), 0u);
    EXPECT_FALSE(aVosk_SetStream(link.vosk, nullptr, 1, nullptr));
}

// Draining and sending from two threads at once: every write to the module is whole, every
// packet received is handed out once. Run under the thread sanitizer, which also sees any
// unguarded access to the shared stream and record.
TEST(aVosk_Concurrency, DrainsAndSendsFromTwoThreads)
{
    Link link;
    link.module.endWith(aErrNotReady);
    constexpr int kEach = 500;
    // A pause after each packet, so the drains spread over the whole run of sends.
    for (int i = 0; i < kEach; ++i) {
        link.module.bytes(bytes({4, 2, 0, 1})).code(aErrNotReady);  // answered by the drain
        link.module.bytes(bytes({4, 2, 0x82, static_cast<uint8_t>(i)})).code(aErrNotReady);
    }
    std::atomic<int> handedOut {0};
    std::atomic<bool> go {false};
    auto receiver = [&] {
        while (!go) {
            std::this_thread::yield();
        }
        for (int pass = 0; pass < 100 * kEach && handedOut < kEach; ++pass) {
            aPacket* packet = nullptr;
            if (!aVosk_GetPacket(link.vosk, nullptr, nullptr, 0, &packet, nullptr)) {
                handedOut++;
                aPacket_Destroy(link.vosk, packet, nullptr);
            }
        }
    };
    std::thread first(receiver);
    std::thread second(receiver);
    std::thread sender([&] {
        while (!go) {
            std::this_thread::yield();
        }
        for (int i = 0; i < kEach; ++i) {
            aVosk_SendPacket(link.vosk, link.vosk.packet(6, bytes({0x11, i & 0xFF, 1, 2})), nullptr);
        }
    });
    go = true;
    first.join();
    second.join();
    sender.join();
    EXPECT_EQ(handedOut, kEach);
    const auto& writes = link.module.writes();
    ASSERT_EQ(writes.size(), 2u * kEach);
    int answers = 0;
    for (const std::string& w : writes) {
        if (w == bytes({4, 2, 0, 3})) {
            answers++;
        } else {
            EXPECT_EQ(w.size(), 6u);
            EXPECT_EQ(w.substr(0, 3), bytes({6, 4, 0x11}));
        }
    }
    EXPECT_EQ(answers, kEach);
}

// Polls receives until one hands out a packet or the time runs out.
Link::Got getWithin(aVosk* vosk, int timeoutMS)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMS);
    for (;;) {
        aPacket* packet = nullptr;
        aErr code = aErrUnknown;
        aVosk_GetPacket(vosk, nullptr, nullptr, 20, &packet, &code);
        if (code == aErrNone) {
            uint8_t address = 0;
            uint8_t length = 0;
            uint8_t data[8] = {};
            aPacket_GetData(vosk, packet, &address, &length, data);
            aPacket_Destroy(vosk, packet, nullptr);
            return {code, std::string(1, char(address)) + char(length) + std::string((char*)data, length), 0};
        }
        if (Clock::now() > end) {
            return {code, "", 0};
        }
    }
}

// A link over loopback TCP to a peer the test plays.
class aVosk_Socket : public testing::Test {
protected:
    void SetUp() override
    {
        const uint16_t port = peer.listen();
        aStream socket = nullptr;
        ASSERT_FALSE(aStream_CreateSocket(io, 0x7F000001u, port, false, &socket, nullptr));
        ASSERT_FALSE(aVosk_SetStream(vosk, socket, 0, nullptr));
        ASSERT_TRUE(peer.accept());
    }

    LibRef io;
    TcpPeer peer;
    VoskRef vosk;
};

TEST_F(aVosk_Socket, KeepsALinkOverLoopbackTCP)
{

    // A heartbeat in pieces is answered; a reply is handed out.
    ASSERT_TRUE(peer.send(bytes({4, 2, 0, 6, 4, 3, 0x82, 1, 2}), {1, 2, 3}, 5));
    EXPECT_EQ(getWithin(vosk, 2000).wire, bytes({4, 3, 0x82, 1, 2}));
    EXPECT_EQ(peer.receive(4), bytes({4, 2, 0, 8}));
    aErr code = aErrUnknown;
    aVosk_SendPacket(vosk, vosk.packet(4, bytes({0x11, 1})), &code);
    EXPECT_EQ(code, aErrNone);
    EXPECT_EQ(peer.receive(4), bytes({4, 2, 0x11, 1}));

    // A framing error: the link flushes, probes, takes the answer and is back in step.
    ASSERT_TRUE(peer.send(bytes({4, 12, 1, 2, 3})));
    EXPECT_EQ(getWithin(vosk, 300).code, aErrTimeout);
    EXPECT_EQ(peer.receive(4), kProbe);
    ASSERT_TRUE(peer.send(bytes({4, 0, 4, 0, 4, 2, 0x82, 9})));
    EXPECT_EQ(getWithin(vosk, 2000).wire, bytes({4, 2, 0x82, 9}));
    EXPECT_EQ(vosk.get()->moduleSync.phase, 0u);
}

// A TCP stream hands out all it has at once. What a drain read ahead of a lost packet belongs
// to that stream: after a change of stream it must not come before the new stream's bytes.
TEST_F(aVosk_Socket, BytesReadAheadOfALostPacketGoWithTheirStream)
{
    ASSERT_TRUE(peer.send(bytes({4, 12, 1, 2, 3, 4, 2, 0x82, 9})));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(aVosk_DrainStream(vosk, vosk.get()->moduleStream, &vosk.get()->modulePacket, 1,
                                aPacketInternal_kModule, vosk.get()->inputList),
              aErrNotFound);
    EXPECT_EQ(vosk.get()->moduleSync.phase, 1u);

    TcpPeer next;
    const uint16_t port = next.listen();
    aStream socket = nullptr;
    ASSERT_FALSE(aStream_CreateSocket(io, 0x7F000001u, port, false, &socket, nullptr));
    ASSERT_FALSE(aVosk_SetStream(vosk, socket, 0, nullptr));
    ASSERT_TRUE(next.accept());
    ASSERT_TRUE(next.send(bytes({4, 2, 0x82, 7})));
    EXPECT_EQ(getWithin(vosk, 2000).wire, bytes({4, 2, 0x82, 7}));
    EXPECT_EQ(vosk.get()->moduleSync.phase, 0u);
}

// Just after a write, a receive watches the stream for the answer before it sleeps. An
// answer that comes during the watch or after it is handed out alike; a module whose answers
// always come after the watch is over soon stops the watching (each would spin for nothing).
TEST_F(aVosk_Socket, AnswersDuringTheWatchOrAfterItAreTakenAndLateOnesEndTheWatching)
{
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto lag = std::chrono::milliseconds(round < 10 ? 0 : 1);
        // The module is ready before the request leaves, so that the receive begins at once
        // after the write, as a caller's does, however slow the start of a thread is.
        std::thread answer([&] {
            EXPECT_EQ(peer.receive(4), bytes({4, 2, 0x11, 1}));
            std::this_thread::sleep_for(lag);
            peer.send(bytes({4, 3, 0x82, 1, static_cast<char>(round)}));
        });
        aErr code = aErrUnknown;
        aVosk_SendPacket(vosk, vosk.packet(4, bytes({0x11, 1})), &code);
        EXPECT_EQ(code, aErrNone);
        const Link::Got got = getWithin(vosk, 2000);
        answer.join();
        EXPECT_EQ(got.wire, bytes({4, 3, 0x82, 1, static_cast<char>(round)}));
    }
    EXPECT_EQ(vosk.get()->watch.us.load(), 0u) << "still watching for answers that always come late";
}

TEST(aVosk_Serial, AnswersHeartbeatsAndReceivesOverAPty)
{
    LibRef io;
    PtyDevice pty;
    aStream serial = nullptr;
    ASSERT_FALSE(aStream_CreateSerial(io, pty.portName().c_str(), 115200, &serial, nullptr));
    VoskRef vosk;
    ASSERT_FALSE(aVosk_SetStream(vosk, serial, 0, nullptr));
    ASSERT_TRUE(pty.send(bytes({2, 2, 0, 0xFF, 2, 1, 0x83})));
    EXPECT_EQ(getWithin(vosk, 2000).wire, bytes({2, 1, 0x83}));
    EXPECT_EQ(pty.receive(4), bytes({2, 2, 0, 1}));
}

}  // namespace
