// Link: connecting (TCP/IP, USB, taking over another Link's link, discovery with its one
// fall-back), raw packets and entity requests, against the emulated device.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "LinkTestSupport.h"
#include "NetNamespace.h"
#include "OutputCapture.h"
#include "aDebug.h"
#include "aLink.h"
#include "fake_libusb.h"

using namespace linkclass;

namespace {

// Echo command: the emulated device answers with the request's own bytes.
constexpr uint8_t kEcho = 23;

// ---- without a link ---------------------------------------------------------------------

TEST(LinkWithoutConnection, EveryOperationReportsTheMissingLink)
{
    // A Link with only a name has no specifier, so connect has nothing to use.
    Link link("idle");
    Link other("other");
    uint8_t byte = 0xEE;
    uint8_t length = 0;
    uint8_t buffer[28] = {};
    uint32_t value = 0;
    size_t size = 0;
    uei record{};
    record.module = 2;

    struct Case {
        const char* what;
        std::function<aErr()> call;
        aErr expected;
    };
    // Without a link, disconnect, reset and dropping replies return aErrNone. connect fails on
    // configuration and takeover on initialization, the packet, entity, stream and store calls on
    // aErrConnection, and the packet log on aErrConfiguration.
    const Case cases[] = {
        {"connect without a specifier", [&] { return link.connect(); }, aErrConfiguration},
        {"takeover from a Link without a link", [&] { return link.connectThroughLinkModule(other); },
         aErrInitialization},
        {"disconnect", [&] { return link.disconnect(); }, aErrNone},
        {"reset", [&] { return link.reset(); }, aErrNone},
        {"sendPacket", [&] { return link.sendPacket(2, kEcho, 0, nullptr); }, aErrConnection},
        {"receivePacket", [&] { return link.receivePacket(2, buffer, &length, buffer); }, aErrConnection},
        {"sendUEI", [&] { return link.sendUEI(record); }, aErrConnection},
        {"sendUEI with subindex", [&] { return link.sendUEI(record, 1); }, aErrConnection},
        {"receiveUEI", [&] { return link.receiveUEI(2, 3, 1, 0, &record); }, aErrConnection},
        {"dropMatchingUEIPackets", [&] { return link.dropMatchingUEIPackets(2, 3, 1, 0); }, aErrNone},
        {"getModuleAddress", [&] { return link.getModuleAddress(&byte); }, aErrNotReady},
        {"registerStreamCallback", [&] { return link.enableStream(2, 3, 1, 0, true); }, aErrConnection},
        {"getStreamValue", [&] { return link.getStreamValue(2, 3, 1, 0, 0, &value); }, aErrConnection},
        {"isLinkStreaming", [&] { return link.isLinkStreaming(2, &byte); }, aErrConnection},
        {"storeSlotSize", [&] { return link.storeSlotSize(2, 0, 0, &size); }, aErrConnection},
        {"loadStoreSlot", [&] { return link.loadStoreSlot(2, 0, 0, buffer, 1); }, aErrConnection},
        {"getFactoryData", [&] { return link.getFactoryData(2, 0, buffer, 28, &size); }, aErrConnection},
        {"enablePacketLog", [&] { return link.enablePacketLog("/dev/null"); }, aErrConfiguration},
        {"disablePacketLog", [&] { return link.disablePacketLog(); }, aErrConfiguration},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
    }
    EXPECT_EQ(byte, 0) << "the address query clears its output first";
    EXPECT_FALSE(link.isConnected());
    // Status 8 is what every unconnected Link reports in these tests.
    EXPECT_EQ(link.getStatus(), 8);
}

TEST(LinkWithoutConnection, ConfigNameAndSpecifierAreKeptAsGiven)
{
    // Defaults: networking and fall-back on, local only, port 0, and the loopback address in
    // network byte order.
    const aEtherConfig defaults;
    EXPECT_TRUE(defaults.enabled);
    EXPECT_TRUE(defaults.fallback);
    EXPECT_TRUE(defaults.localOnly);
    EXPECT_EQ(defaults.port, 0);
    EXPECT_EQ(defaults.address, htonl(INADDR_LOOPBACK));

    linkSpec spec{};
    spec.type = SERIAL;
    spec.serialNumber = 0x1234;
    std::memset(spec.path, 'p', sizeof(spec.path)); // a path that fills the record
    // The 2000-character name is kept as its first 1024 characters.
    Link link(spec, std::string(2000, 'n').c_str());
    spec.serialNumber = 0; // the Link keeps its own copy

    EXPECT_EQ(std::string(link.getName()), std::string(1024, 'n'));
    linkSpec held{};
    ASSERT_EQ(link.getLinkSpecifier(&held), aErrNone);
    EXPECT_EQ(held.serialNumber, 0x1234u);
    // A null output is refused with aErrParam.
    EXPECT_EQ(link.getLinkSpecifier(nullptr), aErrParam);

    aEtherConfig config;
    config.fallback = false;
    config.port = 9000;
    // The config can change while no link is held, unlike on the connected Link below.
    EXPECT_EQ(link.setConfig(config), aErrNone);
    aEtherConfig back;
    EXPECT_EQ(link.getConfig(&back), aErrNone);
    EXPECT_FALSE(back.fallback);
    EXPECT_EQ(back.port, 9000);
    EXPECT_EQ(link.getConfig(nullptr), aErrParam);

    // An unterminated path must not be read past the record; no such port exists.
    EXPECT_EQ(link.connect(), aErrConnection);
    EXPECT_EQ(link.getStatus(), 8);

    // A null name becomes an empty one, and a Link made without a specifier reports aErrNotFound
    // for it.
    Link unnamed(nullptr);
    EXPECT_STREQ(unnamed.getName(), "");
    EXPECT_EQ(unnamed.getLinkSpecifier(&held), aErrNotFound);
}

TEST(LinkWithoutConnection, LinkTypesThatCannotBeCreated)
{
    struct Case {
        const char* what;
        int32_t type;
        bool networking;
        aErr expected;
    };
    const Case cases[] = {
        {"unknown type", 9, false, aErrMode},
        {"aEther with networking off", AETHER, false, aErrConfiguration},
        // USB with networking on goes through a sharing server, which needs the device.
        {"USB through a sharing server, no device", USB, true, aErrConnection},
    };
    // Each case fails before any link exists and leaves status 8.
    for (const Case& c : cases) {
        linkSpec spec{};
        spec.type = c.type;
        spec.serialNumber = 0x40F5849A;
        Link link(spec, "x");
        aEtherConfig config;
        config.enabled = c.networking;
        ASSERT_EQ(link.setConfig(config), aErrNone);
        EXPECT_EQ(link.connect(), c.expected) << c.what;
        EXPECT_EQ(link.getStatus(), 8) << c.what;
    }
}

// ---- connected over TCP -----------------------------------------------------------------

using LinkConnection = ConnectedLink;

TEST_F(LinkConnection, HeldLinkRefusesChangesAndASecondConnectUntilDisconnected)
{
    // Status 2 while connected. A second connect, a config change and a specifier change are each
    // refused with a code of their own.
    EXPECT_EQ(link->getStatus(), 2);
    EXPECT_EQ(link->connect(), aErrConnection);
    EXPECT_EQ(link->setConfig(aEtherConfig()), aErrPermission);
    EXPECT_EQ(link->setLinkSpecifier(tcpSpec(*listener)), aErrBusy);

    // The refused connect left the link alone.
    uint8_t data[] = {kEcho, 9};
    // One byte to match, the command. The 2-byte reply is the command followed by 9.
    uint8_t length = 1;
    ASSERT_EQ(link->sendPacket(2, kEcho, 1, data + 1), aErrNone);
    ASSERT_EQ(link->receivePacket(2, data, &length, data), aErrNone);
    EXPECT_EQ(length, 2);

    EXPECT_EQ(link->disconnect(), aErrNone);
    EXPECT_FALSE(link->isConnected());
    EXPECT_EQ(link->getStatus(), 8);
    EXPECT_TRUE(waitUntil([&] { return !listener->connected(); }, 2000)) << "the link was destroyed";

    EXPECT_EQ(link->connect(), aErrNone) << "a new link from the stored specifier";
    EXPECT_TRUE(link->isConnected());
    // Two accepts in all: the first connection and the one made from the stored specifier.
    EXPECT_TRUE(listener->waitForAccepts(2, 2000));
}

TEST_F(LinkConnection, ModuleAddressQuery)
{
    uint8_t address = 0;
    EXPECT_EQ(link->getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, 2);
    EXPECT_EQ(link->getModuleAddress(nullptr), aErrParam);

    // With the device not answering sync, the address query gives aErrNotReady and still clears
    // its output.
    emu->setAnswerSync(false);
    address = 0xEE;
    EXPECT_EQ(link->getModuleAddress(&address), aErrNotReady);
    EXPECT_EQ(address, 0);
}

TEST_F(LinkConnection, RawPacketChecksComeInOrder)
{
    uint8_t data[28] = {};
    uint8_t length = 0;
    uint8_t tooLong = 29;
    uint8_t one = 1;
    struct Case {
        const char* what;
        std::function<aErr()> call;
        aErr expected;
    };
    // 28 data bytes to address 0 give aErrParam while 27 give aErrPacket, so length is checked
    // before the address. Receives likewise reject a match longer than 28 bytes before address 0.
    // Null length, buffer or match of non-zero length give aErrParam; address 0 or an odd one
    // gives aErrPacket.
    const Case cases[] = {
        {"send of 28 bytes, even to address 0", [&] { return link->sendPacket(0, kEcho, 28, data); }, aErrParam},
        {"send of 27 bytes to address 0", [&] { return link->sendPacket(0, kEcho, 27, data); }, aErrPacket},
        {"send to an odd address", [&] { return link->sendPacket(3, kEcho, 0, nullptr); }, aErrPacket},
        {"send of bytes from nowhere", [&] { return link->sendPacket(2, kEcho, 1, nullptr); }, aErrParam},
        {"receive without a length", [&] { return link->receivePacket(2, data, nullptr, data); }, aErrParam},
        {"receive without a buffer", [&] { return link->receivePacket(2, data, &length, nullptr); }, aErrParam},
        {"receive with a match past a packet", [&] { return link->receivePacket(0, data, &tooLong, data); },
         aErrParam},
        {"receive with a missing match", [&] { return link->receivePacket(2, nullptr, &one, data); }, aErrParam},
        {"receive for address 0", [&] { return link->receivePacket(0, data, &length, data); }, aErrPacket},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
    }
    // Every check refused its call before sending, so the device saw no echo request.
    EXPECT_TRUE(requestsOf(*emu, kEcho).empty());
}

TEST_F(LinkConnection, RawReplyIsMatchedOnlyWithinThePacket)
{
    // A bare [23] first, then [23, 0]: a match of [23, 0] must not take the bare one,
    // whatever its unused data bytes hold.
    emu->onCommand(kEcho, scripted({{kEcho}, {kEcho, 0}}));
    const uint8_t nothing = 0;
    ASSERT_EQ(link->sendPacket(2, kEcho, 0, &nothing), aErrNone);
    ASSERT_EQ(link->sendPacket(2, kEcho, 0, &nothing), aErrNone);

    uint8_t buffer[28] = {kEcho, 0}; // match and buffer in one
    uint8_t length = 2;
    // A 2-byte match skips the bare 1-byte reply even if its buffer bytes past its length hold 0,
    // and takes [23, 0] ahead of it.
    ASSERT_EQ(link->receivePacket(2, buffer, &length, buffer), aErrNone);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{kEcho, 0}));

    length = 0; // matches anything: the bare reply is still queued
    ASSERT_EQ(link->receivePacket(2, nullptr, &length, buffer), aErrNone);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(buffer[0], kEcho);

    length = 0;
    // Both replies are taken, so a third receive times out.
    EXPECT_EQ(link->receivePacket(2, nullptr, &length, buffer), aErrTimeout);
}

TEST_F(LinkConnection, EchoOfTheLongestPacket)
{
    // 27 data bytes plus the command fill the 28-byte packet, so the received length is 28.
    Bytes data(27);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(0xA0 + i);
    }
    ASSERT_EQ(link->sendPacket(2, kEcho, 27, data.data()), aErrNone);
    uint8_t buffer[28] = {kEcho};
    uint8_t length = 1;
    ASSERT_EQ(link->receivePacket(2, buffer, &length, buffer), aErrNone);
    ASSERT_EQ(length, 28);
    EXPECT_EQ(Bytes(buffer + 1, buffer + 28), data);
}

// ---- entity requests --------------------------------------------------------------------

// The device ignores this command, so requests are only recorded.
constexpr uint8_t kQuiet = 0x60;

TEST_F(LinkConnection, EntityRequestFormats)
{
    struct Case {
        const char* what;
        int32_t type;
        uint32_t value;
        int subindex; // -1: none
        Bytes expected;
    };
    // Values go most significant byte first. A subindex sits right after the specifier and before
    // the value, and type 0 sends no value.
    const Case cases[] = {
        {"no value", 0, 0, -1, {kQuiet, 0x41, 0x22}},
        {"8-bit", 1, 0xAB, -1, {kQuiet, 0x41, 0x22, 0xAB}},
        {"16-bit", 2, 0x1234, -1, {kQuiet, 0x41, 0x22, 0x12, 0x34}},
        {"32-bit", 4, 0x01020304, -1, {kQuiet, 0x41, 0x22, 1, 2, 3, 4}},
        {"subindex, no value", 0, 0, 7, {kQuiet, 0x41, 0x22, 7}},
        {"subindex, 8-bit", 1, 0xAB, 7, {kQuiet, 0x41, 0x22, 7, 0xAB}},
        {"subindex, 16-bit", 2, 0x1234, 7, {kQuiet, 0x41, 0x22, 7, 0x12, 0x34}},
        {"subindex, 32-bit", 4, 0x01020304, 7, {kQuiet, 0x41, 0x22, 7, 1, 2, 3, 4}},
    };
    size_t sent = 0;
    for (const Case& c : cases) {
        uei record{};
        record.module = 2;
        record.command = kQuiet;
        record.option = 0x41;
        record.specifier = 0x22;
        record.type = c.type;
        if (c.type == 1) {
            record.value.byteVal = static_cast<uint8_t>(c.value);
        } else if (c.type == 2) {
            record.value.shortVal = static_cast<uint16_t>(c.value);
        } else {
            record.value.intVal = c.value;
        }
        const aErr err = c.subindex < 0 ? link->sendUEI(record) : link->sendUEI(record, static_cast<uint8_t>(c.subindex));
        ASSERT_EQ(err, aErrNone) << c.what;
        ++sent;
        // sent counts every request so far, since records are not cleared between cases.
        ASSERT_TRUE(emu->waitForCount(Emulator::commandIs(kQuiet), sent, 1000)) << c.what;
        EXPECT_EQ(requestsOf(*emu, kQuiet).back(), c.expected) << c.what;
    }
}

TEST_F(LinkConnection, ByteValuesGoInNumberedChunks)
{
    struct Case {
        const char* what;
        size_t length;
        std::vector<size_t> dataLengths;
        Bytes sequence;
    };
    // The largest value is 128 packets, all of them 28 bytes long.
    std::vector<size_t> fullRun(127, 28);
    fullRun.push_back(28);
    Bytes fullSequence;
    for (uint8_t i = 0; i < 128; ++i) {
        // The sequence byte numbers chunks from 0 and sets 0x80 on all but the last: 0x80..0xFE,
        // then 0x7F.
        fullSequence.push_back(static_cast<uint8_t>(i == 127 ? i : (0x80 | i)));
    }
    // Each packet is 3 header bytes, up to 24 data bytes and the sequence byte. 25 bytes go as 24
    // in a 28-byte packet with 0x80, then 1 in a 5-byte packet with 0x01. 50 go as 24 + 24 + 2,
    // giving 28, 28 and 6 bytes. An empty value still sends one 4-byte packet with 0x00.
    const Case cases[] = {
        {"empty", 0, {4}, {0x00}},
        {"one full chunk", 24, {28}, {0x00}},
        {"one byte more", 25, {28, 5}, {0x80, 0x01}},
        {"50 bytes", 50, {28, 28, 6}, {0x80, 0x81, 0x02}},
        {"the most the sequence byte can number", 128 * 24, fullRun, fullSequence},
    };
    for (const Case& c : cases) {
        emu->clearRecords();
        Bytes data(c.length);
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<uint8_t>(i * 7);
        }
        uei record{};
        record.module = 2;
        record.command = kQuiet;
        record.option = 0x9F;
        record.specifier = 0x20;
        record.type = 5;
        record.value.bytes = data.data();
        record.length = data.size();
        ASSERT_EQ(link->sendUEI(record), aErrNone) << c.what;
        ASSERT_TRUE(emu->waitForCount(Emulator::commandIs(kQuiet), c.dataLengths.size(), 2000)) << c.what;
        const auto requests = requestsOf(*emu, kQuiet);
        ASSERT_EQ(requests.size(), c.dataLengths.size()) << c.what;
        Bytes carried;
        for (size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].size(), c.dataLengths[i]) << c.what << " packet " << i;
            EXPECT_EQ(Bytes(requests[i].begin(), requests[i].begin() + 3), (Bytes{kQuiet, 0x9F, 0x20})) << c.what;
            EXPECT_EQ(requests[i].back(), c.sequence[i]) << c.what << " packet " << i;
            // The data bytes lie between the header and the sequence byte; joined up, they must
            // give the value back.
            carried.insert(carried.end(), requests[i].begin() + 3, requests[i].end() - 1);
        }
        EXPECT_EQ(carried, data) << c.what;
    }
}

TEST_F(LinkConnection, EntityRequestsThatCannotBeMade)
{
    // One byte more than the 128 chunks of 24 bytes that the sequence byte can number.
    Bytes data(128 * 24 + 1);
    struct Case {
        const char* what;
        int32_t type;
        uint8_t module;
        uint8_t* bytes;
        size_t length;
        bool subindex;
        aErr expected;
    };
    const Case cases[] = {
        {"a byte value past 128 chunks", 5, 2, data.data(), data.size(), false, aErrSize},
        {"bytes from nowhere", 5, 2, nullptr, 3, false, aErrParam},
        {"bytes with a subindex", 5, 2, data.data(), 3, true, aErrParam},
        {"a type without a format", 3, 2, nullptr, 0, false, aErrParam},
        {"an odd module address", 1, 3, nullptr, 0, false, aErrPacket},
        {"module address 0", 0, 0, nullptr, 0, true, aErrPacket},
    };
    for (const Case& c : cases) {
        uei record{};
        record.module = c.module;
        record.command = kQuiet;
        record.type = c.type;
        record.value.bytes = c.bytes;
        record.length = c.length;
        EXPECT_EQ(c.subindex ? link->sendUEI(record, 1) : link->sendUEI(record), c.expected) << c.what;
    }
    // Nothing went out: an echo sent now is the first request the device sees.
    const uint8_t byte = 1;
    ASSERT_EQ(link->sendPacket(2, kEcho, 1, &byte), aErrNone);
    // The count is read after the echo arrives, relying on requests reaching the device in the
    // order they were sent.
    ASSERT_TRUE(emu->waitForCount(Emulator::commandIs(kEcho), 1, 1000));
    EXPECT_EQ(emu->count(Emulator::commandIs(kQuiet)), 0u);
}

TEST_F(LinkConnection, EntityRepliesAreMatchedAndDecoded)
{
    struct Case {
        const char* what;
        std::vector<Emulator::Packet> replies; // {address, data without the command byte}
        uint8_t expectOption;
        aErr expected;
        int32_t type;
        uint32_t value;
        uint8_t specifier;
    };
    // A stream sample of option 1 with 0x40 in its index byte, without the command byte.
    const uint8_t sample[] = {1, 0x40, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0x33, 0};
    // A get reply needs a value of 1, 2 or 4 bytes, and 0x20 in the index byte is accepted. An
    // error reply sets specifier 0x80 and carries its code as the byte value, or aErrUnknown when
    // the code is absent. A set reply may echo a value or not. Replies from another module, stream
    // samples and replies with another option are passed over.
    const Case cases[] = {
        {"8-bit", {{2, {1, 0, 0x42}}}, 1, aErrNone, 1, 0x42, 0},
        {"16-bit", {{2, {1, 0, 0x12, 0x34}}}, 1, aErrNone, 2, 0x1234, 0},
        {"32-bit", {{2, {1, 0, 1, 2, 3, 4}}}, 1, aErrNone, 4, 0x01020304, 0},
        {"request flag echoed in the index", {{2, {1, 0x20, 5}}}, 1, aErrNone, 1, 5, 0},
        {"a get answered without a value", {{2, {1, 0}}}, 1, aErrPacket, -1, 0, 0},
        {"a get answered with an odd width", {{2, {1, 0, 1, 2, 3}}}, 1, aErrPacket, -1, 0, 0},
        {"error reply", {{2, {1, 0x80, 7}}}, 1, aErrNone, -1, 7, 0x80},
        {"error reply without its code", {{2, {1, 0x80}}}, 1, aErrNone, -1, aErrUnknown, 0x80},
        {"set reply", {{2, {0xC1, 0}}}, 0xC1, aErrNone, 0, 0, 0},
        {"set reply with the value echoed", {{2, {0xC1, 0, 9}}}, 0xC1, aErrNone, 1, 9, 0},
        {"a stream sample of the entity is no reply",
         {{2, Bytes(std::begin(sample), std::end(sample))}, {2, {1, 0, 0x42}}}, 1, aErrNone, 1, 0x42, 0},
        {"another module's reply is not taken", {{4, {1, 0, 0x99}}, {2, {1, 0, 0x42}}}, 1, aErrNone, 1, 0x42, 0},
        {"a set answered with the get flag times out", {{2, {0x41, 0}}}, 0xC1, aErrTimeout, -1, 0, 0},
    };
    // Each case gets its own command from 0x61 upward, so replies an earlier case left queued
    // cannot match a later one.
    uint8_t command = 0x61;
    for (const Case& c : cases) {
        std::vector<Emulator::Packet> replies = c.replies;
        for (auto& reply : replies) {
            // Case replies leave out the command byte; it is put in front here.
            reply.data.insert(reply.data.begin(), command);
        }
        emu->onCommand(command, [replies](const Emulator::Packet&) { return replies; });
        uei request{};
        request.module = 2;
        request.command = command;
        // 0x41 for cases expecting option 1, 0x81 for those expecting the set reply option 0xC1.
        request.option = static_cast<uint8_t>(c.expectOption == 1 ? 0x41 : 0x81);
        request.specifier = 0x20;
        ASSERT_EQ(link->sendUEI(request), aErrNone) << c.what;

        uei reply{};
        // type and value start at markers, so a field the reply did not set shows.
        reply.type = -1;
        reply.value.intVal = 0xDEADBEEF;
        EXPECT_EQ(link->receiveUEI(2, command, c.expectOption, 0, &reply), c.expected) << c.what;
        if (c.expected == aErrNone) {
            EXPECT_EQ(reply.type, c.type) << c.what;
            EXPECT_EQ(reply.specifier, c.specifier) << c.what;
            // The value is read through the member for the expected type; error replies, of type
            // -1, are read as byteVal.
            const uint32_t got = c.type == 2   ? reply.value.shortVal
                                 : c.type == 4 ? reply.value.intVal
                                 : c.type == 0 ? 0u
                                               : reply.value.byteVal;
            EXPECT_EQ(got, c.value) << c.what;
        }
        ++command;
    }
}

TEST_F(LinkConnection, DropRemovesOnlyMatchingReplies)
{
    constexpr uint8_t c = 0x70;
    emu->onCommand(c, [](const Emulator::Packet&) {
        return std::vector<Emulator::Packet>{
            {2, {c, 1, 0, 1}}, {2, {c, 1, 0, 2}}, {2, {c, 2, 0, 3}}, {2, {c, 1, 0x40, 4}}};
    });
    uei request{};
    request.module = 2;
    request.command = c;
    request.option = 0x41;
    request.specifier = 0x20;
    ASSERT_EQ(link->sendUEI(request), aErrNone);
    // Matches command, option 1 and 0x40 in the index byte, which only the fourth reply has.
    uint8_t buffer[28] = {c, 1, 0x40};
    uint8_t length = 3;
    ASSERT_EQ(link->receivePacket(2, buffer, &length, buffer), aErrNone); // the last one is in

    // Drops replies of command c, option 1 and index 0, which are the first two; the option 2
    // reply stays queued.
    EXPECT_EQ(link->dropMatchingUEIPackets(2, c, 1, 0), aErrNone);
    length = 0;
    ASSERT_EQ(link->receivePacket(2, nullptr, &length, buffer), aErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{c, 2, 0, 3}));
    length = 0;
    EXPECT_EQ(link->receivePacket(2, nullptr, &length, buffer), aErrTimeout);
}

// ---- taking over another Link's link ----------------------------------------------------

linkSpec aetherSpec()
{
    linkSpec spec{};
    spec.type = AETHER;
    spec.address = htonl(INADDR_LOOPBACK);
    spec.port = 1;
    return spec;
}

// Echoes the single byte 0x5A and expects a 2-byte reply matched on the command.
bool echoes(Link& link)
{
    const uint8_t byte = 0x5A;
    uint8_t buffer[28] = {kEcho, byte};
    uint8_t length = 2;
    return link.sendPacket(2, kEcho, 1, &byte) == aErrNone &&
           link.receivePacket(2, buffer, &length, buffer) == aErrNone && length == 2;
}

using LinkTakeover = ConnectedLink;

TEST_F(LinkTakeover, SharesTheLinkAndLeavesItToTheOther)
{
    Link routed(aetherSpec(), "routed");
    // The routed Link works over the existing link; a second takeover by the same Link is refused.
    ASSERT_EQ(routed.connectThroughLinkModule(*link), aErrNone);
    EXPECT_TRUE(routed.isConnected());
    EXPECT_EQ(routed.connectThroughLinkModule(*link), aErrConnection);
    EXPECT_TRUE(echoes(routed));

    // Disconnecting the routed Link leaves the original connected and usable, with its TCP
    // connection open.
    EXPECT_EQ(routed.disconnect(), aErrNone);
    EXPECT_EQ(routed.getStatus(), 8);
    EXPECT_TRUE(link->isConnected());
    EXPECT_TRUE(echoes(*link));
    EXPECT_TRUE(listener->connected());
}

TEST_F(LinkTakeover, FailedTakeoverGivesBackTheBorrowedIdentifier)
{
    struct Case {
        const char* what;
        bool hasSpecifier;
        int32_t type;
        bool networking;
        aErr expected;
    };
    const Case cases[] = {
        {"no specifier", false, AETHER, true, aErrConfiguration},
        {"aEther with networking off", true, AETHER, false, aErrConfiguration},
        {"unknown type", true, 9, true, aErrMode},
        {"USB through a sharing server, no device", true, USB, true, aErrConnection},
    };
    for (const Case& c : cases) {
        linkSpec spec = aetherSpec();
        spec.type = c.type;
        // Without a specifier, the routed Link is made from its name alone.
        auto routed = c.hasSpecifier ? std::make_unique<Link>(spec, "routed") : std::make_unique<Link>("routed");
        aEtherConfig config;
        config.enabled = c.networking;
        ASSERT_EQ(routed->setConfig(config), aErrNone);
        EXPECT_EQ(routed->connectThroughLinkModule(*link), c.expected) << c.what;
        EXPECT_EQ(routed->getStatus(), 8) << c.what;
        // Disconnecting after a failed takeover succeeds, and destroying the routed Link leaves
        // the original link working.
        EXPECT_EQ(routed->disconnect(), aErrNone);
        routed.reset();
        EXPECT_TRUE(link->isConnected()) << c.what;
        EXPECT_TRUE(echoes(*link)) << c.what;
    }
    // One accept in all: no case closed and reopened the original connection.
    EXPECT_EQ(listener->acceptCount(), 1u);
}

TEST_F(LinkTakeover, TakeoverOfALinkThatDoesNotSyncIsReleased)
{
    emu->setAnswerSync(false);
    emu->inject({0x05, 0x11}); // garbage: the link starts to synchronise
    // Waits for the status the link shows while the garbage keeps it unsynchronised.
    ASSERT_TRUE(waitUntil([&] { return link->getStatus() == 4; }, 2000));

    Link routed(aetherSpec(), "routed");
    // The takeover is refused while the link syncs, and the routed Link stays unconnected.
    EXPECT_EQ(routed.connectThroughLinkModule(*link), aErrConnection);
    EXPECT_EQ(routed.getStatus(), 8);

    emu->setAnswerSync(true);
    ASSERT_TRUE(waitUntil([&] { return link->isConnected(); }, 3000));
    EXPECT_EQ(routed.connectThroughLinkModule(*link), aErrNone) << "not refused as still held";
    routed.disconnect();

    // The failed attempt kept no use: the router's disconnect ends the link.
    link->disconnect();
    EXPECT_TRUE(waitUntil([&] { return !listener->connected(); }, 2000));
}

// ---- USB, discovery and fall-back -------------------------------------------------------

constexpr uint32_t kSerialA = 0x40F5849A;
constexpr uint32_t kSerialB = 0x1000BEEF;

class UsbLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        testkit::fakeusb::reset();
        // Two fake devices, each backed by its own emulator: A with product id 4, and B with 0x0D
        // and serial B.
        auto deviceA = testkit::fakeusb::morvellanDevice(kSerialA);
        deviceA.productId = 0x0004;
        busA = testkit::fakeusb::plug(deviceA);
        testkit::fakeusb::attachPipe(busA, emuA);
        auto deviceB = testkit::fakeusb::morvellanDevice(kSerialB);
        deviceB.productId = 0x000D;
        testkit::fakeusb::attachPipe(testkit::fakeusb::plug(deviceB), emuB);
        // Networking and fall-back off, so only USB is tried.
        local.enabled = false;
        local.fallback = false;
    }
    void TearDown() override
    {
        // Resets the debug globals so later tests start with them off.
        aMorvellanDebuggingEnable = false;
        aMorvellanDebuggingLevel = 0;
        testkit::fakeusb::reset();
    }

    static linkSpec usbSpec(uint32_t serial)
    {
        linkSpec spec{};
        spec.type = USB;
        spec.serialNumber = serial;
        return spec;
    }

    std::shared_ptr<Emulator> emuA = std::make_shared<Emulator>();
    int busA = 0; // device A's place on the fake bus
    std::shared_ptr<Emulator> emuB = std::make_shared<Emulator>(Emulator::Options{.address = 2, .serial = kSerialB});
    aEtherConfig local;
};

TEST_F(UsbLink, ConnectsWithNetworkingOff)
{
    Link link(usbSpec(kSerialA), "usb");
    ASSERT_EQ(link.setConfig(local), aErrNone);
    ASSERT_EQ(link.connect(), aErrNone);
    EXPECT_TRUE(echoes(link));
    // One open USB handle while connected, none after disconnecting.
    EXPECT_EQ(testkit::fakeusb::openHandles(), 1);
    link.disconnect();
    EXPECT_EQ(testkit::fakeusb::openHandles(), 0);
}

// Device A's emulator behind a pipe the test can hold: while held, no byte moves either
// way and every transfer waits for the release, so a link stopped meanwhile cannot finish
// ending its pumps.
class HeldPipe : public testkit::FakeUsbPipe {
public:
    explicit HeldPipe(std::shared_ptr<Emulator> device) : m_device(std::move(device)) {}

    void hold()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = true;
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_held = false;
        }
        m_changed.notify_all();
    }

    void hostWrote(const uint8_t* data, size_t n) override
    {
        // Blocks while the pipe is held, then forwards to the emulator.
        waitForRelease();
        m_device->hostWrote(data, n);
    }
    size_t hostRead(uint8_t* buf, size_t max, int timeoutMs) override
    {
        waitForRelease();
        return m_device->hostRead(buf, max, timeoutMs);
    }

private:
    void waitForRelease()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Bounded so that a test failing before its release still ends.
        m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return !m_held; });
    }

    std::shared_ptr<Emulator> m_device;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
};

// A link whose pumps are still ending is busy, not broken: a takeover then is told to
// come back, takes no use of the link, and succeeds once the link runs again.
TEST_F(UsbLink, TakeoverWhileTheLinkStopsIsBusy)
{
    auto pipe = std::make_shared<HeldPipe>(emuA);
    // Puts a pipe the test can hold in place of device A's.
    testkit::fakeusb::attachPipe(busA, pipe);
    Link link(usbSpec(kSerialA), "usb");
    ASSERT_EQ(link.setConfig(local), aErrNone);
    ASSERT_EQ(link.connect(), aErrNone);

    // The reset stops the pumps, which cannot end while their transfers wait.
    pipe->hold();
    aErr reset = aErrUnknown;
    // reset runs on its own thread because it cannot return until the pipe is released.
    std::thread resetter([&] { reset = link.reset(); });
    const bool stopping = waitUntil([&] { return link.getStatus() == aLINK_STATUS_STOPPING; }, 5000);
    Link routed(aetherSpec(), "routed");
    // Tried only once the stopping status was seen; otherwise the assertion on stopping below
    // reports the status instead.
    const aErr takeover = stopping ? routed.connectThroughLinkModule(link) : aErrUnknown;
    const int32_t routedStatus = routed.getStatus();
    // The release comes before any ASSERT, so a failing check cannot leave the resetter blocked or
    // unjoined.
    pipe->release();
    resetter.join();

    ASSERT_TRUE(stopping) << "status " << link.getStatus();
    EXPECT_EQ(takeover, aErrBusy);
    EXPECT_EQ(routedStatus, 8);
    EXPECT_EQ(reset, aErrNone);
    // After the release the reset ends, the link reconnects, and the takeover then succeeds.
    ASSERT_TRUE(waitUntil([&] { return link.isConnected(); }, 5000));
    EXPECT_EQ(routed.connectThroughLinkModule(link), aErrNone);
    EXPECT_TRUE(echoes(routed));

    // The refused takeover kept no use: with both Links gone the device is closed.
    routed.disconnect();
    link.disconnect();
    EXPECT_EQ(testkit::fakeusb::openHandles(), 0);
}

TEST_F(UsbLink, DiscoverAndConnectBySerialOrModel)
{
    struct Case {
        const char* what;
        uint32_t serial;
        uint8_t model;
        aErr expected;
        uint32_t connectedTo;
    };
    // Serial 0 with model 0 takes the first device, A. Model 0x0D takes B by its product id. A
    // model or serial that is not plugged in gives aErrNotFound.
    const Case cases[] = {
        {"by serial number", kSerialB, 0, aErrNone, kSerialB},
        {"first of any model", 0, 0, aErrNone, kSerialA},
        {"by model", 0, 0x0D, aErrNone, kSerialB},
        {"a model that is not there", 0, 0x22, aErrNotFound, 0},
        {"a serial number that is not there", 0xBAD, 0, aErrNotFound, 0},
    };
    for (const Case& c : cases) {
        testkit::OutputCapture output;
        // Switched only while no pump runs: the pumps read these without a lock.
        aMorvellanDebuggingEnable = true;
        aMorvellanDebuggingLevel = aDEBUG_LINK;
        {
            Link link("usb");
            ASSERT_EQ(link.setConfig(local), aErrNone);
            EXPECT_EQ(link.discoverAndConnect(USB, c.serial, c.model), c.expected) << c.what;
            if (c.expected == aErrNone) {
                linkSpec spec{};
                ASSERT_EQ(link.getLinkSpecifier(&spec), aErrNone);
                EXPECT_EQ(spec.type, USB) << c.what;
                EXPECT_EQ(spec.serialNumber, c.connectedTo) << c.what;
                EXPECT_TRUE(echoes(link)) << c.what;
                // A second discovery on a connected Link is refused and leaves it connected.
                EXPECT_EQ(link.discoverAndConnect(USB, c.serial, c.model), aErrConnection) << c.what;
                EXPECT_TRUE(link.isConnected()) << c.what;
            }
        }
        aMorvellanDebuggingEnable = false;
        // With fall-back off, the debug output never reports a fall-back.
        EXPECT_EQ(output.out().find("Executing Fallback"), std::string::npos) << c.what;
    }
    // Each Link was destroyed within its case, and no handle is left open.
    EXPECT_EQ(testkit::fakeusb::openHandles(), 0);
}

TEST_F(UsbLink, FallbackTriesTheOtherTransportOnce)
{
    // The sharing-server search uses fixed ports: keep it on a network of its own.
    testkit::NetNamespace net;
    if (!net.ok()) {
        GTEST_SKIP() << "no private network namespace: " << net.error();
    }
    ASSERT_TRUE(net.shell("ip link set lo up"));

    struct Case {
        const char* what;
        linkType type;
        uint32_t serial;
        bool networking;
        bool fallback;
        aErr expected;
        const char* line;
    };
    // aEther with networking off finds nothing and falls back to USB, which connects to A. An
    // absent USB device falls back to aEther, which finds nothing either. Without fall-back, no
    // retry line is printed.
    const Case cases[] = {
        {"aEther finds nothing, USB does", AETHER, kSerialA, false, true, aErrNone, "Executing Fallback: USB\n"},
        {"USB absent, aEther the retry", USB, 0xBAD, true, true, aErrNotFound, "Executing Fallback: aEther\n"},
        {"USB absent, no fall-back", USB, 0xBAD, true, false, aErrNotFound, nullptr},
    };
    for (const Case& c : cases) {
        aErr result = aErrUnknown;
        std::string out;
        bool connected = false;
        // run executes the body inside the private namespace; results come out through the
        // captured variables.
        net.run([&] {
            testkit::OutputCapture output;
            aMorvellanDebuggingEnable = true;
            aMorvellanDebuggingLevel = aDEBUG_LINK;
            {
                Link link("fallback");
                aEtherConfig config;
                config.enabled = c.networking;
                config.fallback = c.fallback;
                link.setConfig(config);
                result = link.discoverAndConnect(c.type, c.serial, 0);
                connected = link.isConnected();
            }
            aMorvellanDebuggingEnable = false;
            out = output.out();
        });
        EXPECT_EQ(result, c.expected) << c.what;
        EXPECT_EQ(connected, c.expected == aErrNone) << c.what;
        if (c.line != nullptr) {
            EXPECT_NE(out.find(c.line), std::string::npos) << c.what << ": " << out;
        } else {
            EXPECT_EQ(out.find("Executing Fallback"), std::string::npos) << c.what;
        }
    }
}

} // namespace
