// The HID transport against the fake hidapi: which device it opens and that it gives the
// handle and the library back, reports going out untouched, how replies are gathered from
// input reports (report 3 counted as its five bytes, the end at the first empty read, the
// cap for a device that never stops), and which replies yield a word.
#include "HID_SDPLoader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "SDPLoaderSupport.h"
#include "fake_hidapi.h"

namespace {

namespace fakehid = testkit::fakehid;
using fakehid::Step;
using sdptest::Bytes;

constexpr uint16_t kVid = HID_SDPLoader::IMX_VENDOR_ID;
constexpr uint16_t kPid = HID_SDPLoader::IMX_PRODUCT_ID;

class HidSdpTest : public ::testing::Test {
protected:
    void SetUp() override { fakehid::reset(); }
    void TearDown() override { fakehid::reset(); }

    int plugRom(bool openable = true) { return fakehid::plug(fakehid::Device{kVid, kPid, L"", openable}); }

    sdptest::LogCapture m_log;
};

Bytes report3(uint32_t hab = 0x56787856, size_t size = 5)
{
    Bytes r{3, static_cast<uint8_t>(hab), static_cast<uint8_t>(hab >> 8), static_cast<uint8_t>(hab >> 16),
            static_cast<uint8_t>(hab >> 24)};
    r.resize(size, 0xEE);
    return r;
}

Bytes report4(const Bytes& words)
{
    Bytes r{4};
    r.insert(r.end(), words.begin(), words.end());
    r.resize(65, 0);
    return r;
}

TEST_F(HidSdpTest, OpensTheFirstOpenableDeviceWithTheIdsAndGivesEverythingBack)
{
    fakehid::plug(fakehid::Device{kVid, 0x0131, L"", true});
    fakehid::plug(fakehid::Device{0x15A2, kPid, L"", true});
    plugRom(false);
    const int rom = plugRom();
    {
        HID_SDPLoader loader(kVid, kPid);
        ASSERT_TRUE(loader.init());
        EXPECT_EQ(fakehid::initCalls(), 1);
        EXPECT_EQ(fakehid::openHandles(), 1);
        const Bytes status = {1, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(loader.writeData(status), 17);
        ASSERT_EQ(fakehid::writes(rom).size(), 1u);
        EXPECT_EQ(fakehid::writes(rom)[0].data, status) << "the report ID goes out with the report";
    }
    EXPECT_EQ(fakehid::openHandles(), 0);
    EXPECT_EQ(fakehid::closeCalls(), 1);
    EXPECT_EQ(fakehid::exitCalls(), 1);
    EXPECT_EQ(fakehid::badHandleCalls(), 0);
    EXPECT_TRUE(sdptest::contains(m_log.text(), "handle: 0x"));
}

TEST_F(HidSdpTest, NoDeviceToOpenFailsAndClosesNothing)
{
    struct Case {
        const char* name;
        bool plugWrongProduct;
        bool plugUnopenable;
    };
    const Case cases[] = {{"no device", false, false}, {"other product", true, false}, {"busy", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakehid::reset();
        if (c.plugWrongProduct)
            fakehid::plug(fakehid::Device{kVid, 0x0131, L"", true});
        if (c.plugUnopenable)
            plugRom(false);
        {
            HID_SDPLoader loader(kVid, kPid);
            EXPECT_FALSE(loader.init());
            Bytes out;
            EXPECT_EQ(loader.writeData(Bytes{1, 5, 5}), -1);
            EXPECT_EQ(loader.readData(out, 0), -1);
        }
        EXPECT_EQ(fakehid::closeCalls(), 0);
        EXPECT_EQ(fakehid::exitCalls(), 1);
        EXPECT_EQ(fakehid::badHandleCalls(), 0);
    }
}

TEST_F(HidSdpTest, WriteReportsWhatHidapiAnswers)
{
    const int rom = plugRom();
    HID_SDPLoader loader(kVid, kPid);
    ASSERT_TRUE(loader.init());
    fakehid::scriptWrites(rom, {Step::error(), Step::written(9)});
    EXPECT_EQ(loader.writeData(Bytes(17, 1)), -1);
    EXPECT_EQ(loader.writeData(Bytes(17, 1)), 9);
    fakehid::unplug(rom);
    EXPECT_EQ(loader.writeData(Bytes(17, 1)), -1);
}

TEST_F(HidSdpTest, ReadGathersReportsUntilAReadBringsNothing)
{
    const Bytes word = {0xF0, 0xF0, 0xF0, 0xF0};
    const Bytes reply = [&] {
        Bytes r = report3();
        const Bytes r4 = report4(word);
        r.insert(r.end(), r4.begin(), r4.end());
        return r;
    }();
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {"status and reply reports", {Step::report(report3()), Step::report(report4(word))}, reply},
        {"report 3 as a whole packet", {Step::report(report3(0x56787856, 65)), Step::report(report4(word))}, reply},
        {"report 3 cut short", {Step::report(Bytes{3, 0x56, 0x78})}, Bytes{3, 0x56, 0x78}},
        {"nothing after a time-out", {Step::report(report3()), Step::timeout(), Step::report(report4(word))},
         report3()},
        {"nothing after an error", {Step::report(report3()), Step::error(), Step::report(report4(word))}, report3()},
        {"nothing at all", {Step::timeout()}, Bytes{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakehid::reset();
        fakehid::setIdleWaitMs(0);
        const int rom = plugRom();
        HID_SDPLoader loader(kVid, kPid);
        ASSERT_TRUE(loader.init());
        fakehid::scriptReads(rom, c.steps);
        Bytes out = {0xAA};
        EXPECT_EQ(loader.readData(out, 7), static_cast<ssize_t>(c.expected.size()));
        Bytes expected = {0xAA};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(out, expected) << "appended to what the caller had";
        for (const fakehid::Read& read : fakehid::reads(rom)) {
            EXPECT_EQ(read.timeoutMs, 7);
            EXPECT_EQ(read.length, HID_SDPLoader::REPORT_SIZE);
        }
    }
}

// Answers a full report at once, for ever.
class ChattyPeer : public fakehid::Peer {
public:
    int hostWrote(const uint8_t*, size_t length) override { return static_cast<int>(length); }
    int hostRead(uint8_t* data, size_t length, int) override
    {
        if (++reads > 100000)
            return 0; // the test has failed already; let it end
        const Bytes r = report4({1, 2, 3, 4});
        const size_t n = std::min(length, r.size());
        std::copy(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n), data);
        return static_cast<int>(n);
    }
    std::atomic<int> reads{0};
};

TEST_F(HidSdpTest, ADeviceThatNeverStopsTalkingCannotKeepTheReadGoing)
{
    const int rom = plugRom();
    auto peer = std::make_shared<ChattyPeer>();
    fakehid::attachPeer(rom, peer);
    HID_SDPLoader loader(kVid, kPid);
    ASSERT_TRUE(loader.init());
    Bytes out;
    const ssize_t n = loader.readData(out, 100);
    EXPECT_LE(n, static_cast<ssize_t>(SDPLoader_Interface::MAX_READ_BYTES));
    EXPECT_GT(n, static_cast<ssize_t>(SDPLoader_Interface::MAX_READ_BYTES - HID_SDPLoader::REPORT_SIZE));
    EXPECT_EQ(out.size(), static_cast<size_t>(n));
    EXPECT_EQ(n % static_cast<ssize_t>(HID_SDPLoader::REPORT_SIZE), 0) << "no report is cut";
}

TEST_F(HidSdpTest, OnlyAWholeReplyYieldsAWord)
{
    // A 70-byte reply whose report 4 carries the words 0x03020100, 0x07060504, ...
    Bytes reply = report3();
    reply.push_back(4);
    for (int i = 0; i < 64; ++i)
        reply.push_back(static_cast<uint8_t>(i));
    ASSERT_EQ(reply.size(), HID_SDPLoader::REPLY_SIZE);

    struct Case {
        const char* name;
        size_t size;
        unsigned index;
        bool accepted;
        uint32_t word;
    };
    const Case cases[] = {
        {"first word", 70, 0, true, 0x03020100},
        {"second word", 70, 1, true, 0x07060504},
        {"last word", 70, 15, true, 0x3F3E3D3C},
        {"index past the report", 70, 16, false, 0},
        {"one byte short", 69, 0, false, 0},
        {"one byte over", 71, 0, false, 0},
        {"report 3 alone", 5, 0, false, 0},
    };
    HID_SDPLoader loader(kVid, kPid);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = reply;
        bytes.resize(c.size, 0x40);
        uint32_t value = 0;
        EXPECT_EQ(loader.getDataFromBuffer(bytes, c.index, value), c.accepted);
        EXPECT_EQ(value, c.word);
    }
    uint32_t value = 0xA0000000;
    ASSERT_TRUE(loader.getDataFromBuffer(reply, 0, value));
    EXPECT_EQ(value, 0xA3020100u) << "the word is ORed into the value";
}

} // namespace
