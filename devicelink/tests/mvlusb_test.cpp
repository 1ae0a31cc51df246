/*
 * Drives the USB device layer against a fake libusb and, for the kernel back end, a
 * pseudo-terminal node. Each test opens a record for one device of the maker and scripts how the
 * fake answers each transfer. It then checks the result, the state field, the error count, the
 * transfer log and any debug output. The fixture resets the fake bus before each test. Afterwards
 * it destroys any record still held and checks that every handle, device, configuration and
 * context use taken from libusb was returned. Records move through created, opening, ready, closed
 * and failed, and the tests fix which calls each state allows.
 */
#include "mvlusb.h"

#include "FakeKernelNode.h"
#include "OutputCapture.h"
#include "TempDir.h"
#include "aDebug.h"
#include "fake_libusb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fakeusb = testkit::fakeusb;

namespace {

constexpr uint32_t kSerial = 0x0012ABCD;
constexpr const char* kSerialText = "0012ABCD";
constexpr uint8_t kIn = 0x81;
constexpr uint8_t kOut = 0x01;

// Repeats A to Z, so a dropped, repeated or misplaced byte changes the text: pattern(28) is the
// alphabet followed by "AB".
std::string pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s.push_back(char('A' + i % 26));
    return s;
}

// Gives the requested length of each transfer on one endpoint, in the order the fake logged them.
// A retry shows as a shorter length when an earlier attempt carried part of its chunk.
std::vector<int> lengths(const std::vector<fakeusb::Transfer>& log, uint8_t endpoint)
{
    std::vector<int> out;
    for (const auto& t : log)
        if (t.endpoint == endpoint)
            out.push_back(t.requested);
    return out;
}

// Joins the data logged for every OUT transfer, so comparing it with what was sent checks that
// each byte went out once and in order.
std::string written(const std::vector<fakeusb::Transfer>& log)
{
    std::string out;
    for (const auto& t : log)
        if (t.endpoint == kOut)
            out.append(t.data.begin(), t.data.end());
    return out;
}

class MvlusbTest : public testing::Test {
protected:
    void SetUp() override { fakeusb::reset(); }

    // The record is destroyed first so that its own cleanup is included in the counters. The debug
    // globals are reset because later tests compare debug output exactly.
    void TearDown() override
    {
        if (m_device != nullptr)
            mvlusb_destroy(&m_device);
        aMorvellanDebuggingEnable = false;
        aMorvellanDebuggingLevel = 0;
        // Whatever the library took from libusb, it gave back.
        EXPECT_EQ(fakeusb::openHandles(), 0);
        EXPECT_EQ(fakeusb::liveDevices(), 0);
        EXPECT_EQ(fakeusb::liveConfigs(), 0);
        EXPECT_EQ(fakeusb::defaultContextUses(), 0);
    }

    // A device of the maker, plugged and opened: state 4.
    void openReady()
    {
        // The fake's default device carries kSerial and one vendor interface with endpoints kIn
        // and kOut, as the open table's first case confirms.
        m_id = fakeusb::plug(fakeusb::morvellanDevice(kSerial));
        m_device = mvlusb_create_usb(mvlusb_MODE_LIBUSB);
        ASSERT_NE(m_device, nullptr);
        ASSERT_EQ(mvlusb_open_morvellan_device(m_device, kSerialText), aErrNone);
        ASSERT_EQ(m_device->state.load(), mvlusb_STATE_READY);
    }

    // A fresh bus holding one device of the maker, opened on a new record: where each case
    // of a table starts.
    void reopenReady()
    {
        // Resetting the fake first clears the previous case's scripts and logs, so each case's
        // transfer log and clear-halt count start from nothing.
        fakeusb::reset();
        if (m_device != nullptr)
            mvlusb_destroy(&m_device);
        m_id = fakeusb::plug(fakeusb::morvellanDevice(kSerial));
        m_device = mvlusb_create_usb(mvlusb_MODE_LIBUSB);
        ASSERT_EQ(mvlusb_open_morvellan_device(m_device, kSerialText), aErrNone);
    }

    // Turns on the layer's USB debug lines; the cases capture output around one call to compare
    // them.
    void debugOn()
    {
        aMorvellanDebuggingEnable = true;
        aMorvellanDebuggingLevel = aDEBUG_USB;
    }

    // Held by the fixture so that TearDown can destroy a record a failed assertion left open.
    mvlusb_device* m_device = nullptr;
    int m_id = 0;
};

// Each mode, the library mode twice, starts with every field zeroed. After the records are gone
// one context remains, and a further init neither fails nor creates a second.
TEST_F(MvlusbTest, NewRecordIsCreatedAndEmptyAndSharesOneContext)
{
    for (int32_t mode : {mvlusb_MODE_KERNEL, mvlusb_MODE_LIBUSB, mvlusb_MODE_LIBUSB}) {
        mvlusb_device* device = mvlusb_create_usb(mode);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->mode, mode);
        EXPECT_EQ(device->state.load(), mvlusb_STATE_CREATED);
        EXPECT_EQ(device->descriptor, 0);
        EXPECT_EQ(device->handle, nullptr);
        EXPECT_EQ(device->available, 0u);
        EXPECT_EQ(device->readPosition, 0u);
        EXPECT_EQ(device->errorCount.load(), 0);
        EXPECT_EQ(device->serialText[0], '\0');
        EXPECT_EQ(mvlusb_destroy(&device), aErrNone);
        EXPECT_EQ(device, nullptr);
    }
    EXPECT_NE(Morvellan_libusb_context(), nullptr);
    EXPECT_EQ(Morvellan_libusb_init(), aErrNone);
    EXPECT_LE(fakeusb::initCalls(), 1);
    EXPECT_EQ(fakeusb::liveContexts(), 1);

    mvlusb_device* none = nullptr;
    EXPECT_EQ(mvlusb_destroy(&none), aErrParam);
    EXPECT_EQ(mvlusb_destroy(nullptr), aErrParam);
}

TEST_F(MvlusbTest, OpenFindsOnlyTheMatchingDeviceAndItsVendorInterface)
{
    // Builds the default device with one change applied, so each case differs from the accepted
    // device in one way only.
    auto changed = [](auto change) {
        fakeusb::Device d = fakeusb::morvellanDevice(kSerial);
        change(d);
        return d;
    };
    auto same = [](fakeusb::Device&) {};
    // An interface of this other class is passed over when searching for the vendor interface. The
    // vendor setting keeps the default class but has its own endpoint addresses, so the chosen one
    // can be seen.
    fakeusb::AltSetting other;
    other.interfaceClass = 0x03;
    other.endpoints = {{0x83, LIBUSB_TRANSFER_TYPE_BULK, 64}, {0x03, LIBUSB_TRANSFER_TYPE_BULK, 64}};
    fakeusb::AltSetting vendor;
    vendor.endpoints = {{0x85, LIBUSB_TRANSFER_TYPE_BULK, 512}, {0x04, LIBUSB_TRANSFER_TYPE_BULK, 512}};

    // Failures before a handle is opened leave the record created; once a handle was opened,
    // failures close it again and the state reads closed. Claim errors map as busy or gone to
    // aErrBusy, refused to aErrPermission and anything else to aErrUnknown. The serial compare is
    // exact, so lower-case text does not match.
    const struct {
        const char* label;
        std::vector<fakeusb::Device> devices;
        aErr result;
        int32_t state;
        uint8_t interfaceNumber, in, out;
    } cases[] = {
        {"the maker's device", {changed(same)}, aErrNone, mvlusb_STATE_READY, 0, kIn, kOut},
        {"no device at all", {}, aErrNotFound, mvlusb_STATE_CREATED, 0, 0, 0},
        {"another serial number", {fakeusb::morvellanDevice(0x0012ABCE)}, aErrNotFound, mvlusb_STATE_CREATED, 0, 0, 0},
        {"serial text in lower case", {changed([](auto& d) { d.serial = "0012abcd"; })}, aErrNotFound,
         mvlusb_STATE_CREATED, 0, 0, 0},
        {"no serial string", {changed([](auto& d) { d.serial.clear(); })}, aErrNotFound, mvlusb_STATE_CREATED, 0, 0,
         0},
        {"serial string unreadable", {changed([](auto& d) { d.serialResult = LIBUSB_ERROR_IO; })}, aErrNotFound,
         mvlusb_STATE_CREATED, 0, 0, 0},
        {"another vendor", {changed([](auto& d) { d.vendorId = 0x1234; })}, aErrNotFound, mvlusb_STATE_CREATED, 0, 0,
         0},
        {"product 0x8000", {changed([](auto& d) { d.productId = 0x8000; })}, aErrNotFound, mvlusb_STATE_CREATED, 0, 0,
         0},
        {"product 0x7FFF", {changed([](auto& d) { d.productId = 0x7FFF; })}, aErrNone, mvlusb_STATE_READY, 0, kIn,
         kOut},
        {"descriptor unreadable", {changed([](auto& d) { d.descriptorResult = LIBUSB_ERROR_IO; })}, aErrNotFound,
         mvlusb_STATE_CREATED, 0, 0, 0},
        {"open refused", {changed([](auto& d) { d.openResult = LIBUSB_ERROR_ACCESS; })}, aErrNotFound,
         mvlusb_STATE_CREATED, 0, 0, 0},
        {"match after a device with another serial",
         {fakeusb::morvellanDevice(0x0012ABCE), changed(same)}, aErrNone, mvlusb_STATE_READY, 0, kIn, kOut},
        {"vendor interface second, in its second alternate setting",
         {changed([&](auto& d) {
             // Interface 0 has only the other class, and interface 2 has it first with the vendor
             // setting second. The search must therefore reach every alternate setting, ending on
             // interface 2 with 0x85 and 0x04.
             d.interfaces = {{0, {other}}, {2, {other, vendor}}};
         })},
         aErrNone, mvlusb_STATE_READY, 2, 0x85, 0x04},
        {"interrupt endpoints count as well",
         {changed([](auto& d) {
             d.interfaces[0].altSettings[0].endpoints = {{0x82, LIBUSB_TRANSFER_TYPE_INTERRUPT, 64},
                                                         {0x02, LIBUSB_TRANSFER_TYPE_INTERRUPT, 64}};
         })},
         aErrNone, mvlusb_STATE_READY, 0, 0x82, 0x02},
        {"only an IN endpoint",
         {changed([](auto& d) { d.interfaces[0].altSettings[0].endpoints = {{kIn, LIBUSB_TRANSFER_TYPE_BULK, 512}}; })},
         aErrConfiguration, mvlusb_STATE_CLOSED, 0, 0, 0},
        {"OUT endpoint isochronous",
         {changed([](auto& d) {
             d.interfaces[0].altSettings[0].endpoints = {{kIn, LIBUSB_TRANSFER_TYPE_BULK, 512},
                                                         {kOut, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS, 512}};
         })},
         aErrConfiguration, mvlusb_STATE_CLOSED, 0, 0, 0},
        {"IN and OUT in different interfaces",
         {changed([](auto& d) {
             // Both endpoints exist but never in one setting, so the device is refused.
             fakeusb::AltSetting inOnly, outOnly;
             inOnly.endpoints = {{kIn, LIBUSB_TRANSFER_TYPE_BULK, 512}};
             outOnly.endpoints = {{kOut, LIBUSB_TRANSFER_TYPE_BULK, 512}};
             d.interfaces = {{0, {inOnly}}, {1, {outOnly}}};
         })},
         aErrConfiguration, mvlusb_STATE_CLOSED, 0, 0, 0},
        {"no vendor interface", {changed([&](auto& d) { d.interfaces = {{0, {other}}}; })}, aErrConfiguration,
         mvlusb_STATE_CLOSED, 0, 0, 0},
        {"configuration unreadable", {changed([](auto& d) { d.configResult = LIBUSB_ERROR_IO; })}, aErrConfiguration,
         mvlusb_STATE_CLOSED, 0, 0, 0},
        {"claim busy", {changed([](auto& d) { d.claimResult = LIBUSB_ERROR_BUSY; })}, aErrBusy, mvlusb_STATE_CLOSED,
         0, 0, 0},
        {"claim on a device gone", {changed([](auto& d) { d.claimResult = LIBUSB_ERROR_NO_DEVICE; })}, aErrBusy,
         mvlusb_STATE_CLOSED, 0, 0, 0},
        {"claim refused", {changed([](auto& d) { d.claimResult = LIBUSB_ERROR_ACCESS; })}, aErrPermission,
         mvlusb_STATE_CLOSED, 0, 0, 0},
        {"claim fails otherwise", {changed([](auto& d) { d.claimResult = LIBUSB_ERROR_IO; })}, aErrUnknown,
         mvlusb_STATE_CLOSED, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from an empty bus, so no handle or device from the previous case stays
        // counted.
        fakeusb::reset();
        for (const auto& d : c.devices)
            fakeusb::plug(d);
        mvlusb_device* device = mvlusb_create_usb(mvlusb_MODE_LIBUSB);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(mvlusb_open_morvellan_device(device, kSerialText), c.result);
        EXPECT_EQ(device->state.load(), c.state);
        EXPECT_EQ(device->interfaceNumber, c.interfaceNumber);
        EXPECT_EQ(device->endpointIn, c.in);
        EXPECT_EQ(device->endpointOut, c.out);
        // Exactly the matching device stays open; the list and descriptors are freed.
        const bool open = c.result == aErrNone;
        EXPECT_EQ(device->handle != nullptr, open);
        EXPECT_EQ(fakeusb::openHandles(), open ? 1 : 0);
        EXPECT_EQ(fakeusb::liveDevices(), open ? 1 : 0);
        EXPECT_EQ(fakeusb::liveConfigs(), 0);
        if (open) {
            EXPECT_STREQ(device->serialText, kSerialText);
        }
        mvlusb_destroy(&device);
        EXPECT_EQ(fakeusb::openHandles(), 0);
    }
}

TEST_F(MvlusbTest, OpenRefusesBadArgumentsAndARecordInUse)
{
    openReady();
    // A record already ready, or set to opening, is refused with aErrResource and keeps its single
    // handle.
    EXPECT_EQ(mvlusb_open_morvellan_device(m_device, kSerialText), aErrResource);
    m_device->state.store(mvlusb_STATE_OPENING);
    EXPECT_EQ(mvlusb_open_morvellan_device(m_device, kSerialText), aErrResource);
    m_device->state.store(mvlusb_STATE_READY);
    EXPECT_EQ(fakeusb::openHandles(), 1);

    // Closed, it opens again.
    EXPECT_EQ(mvlusb_close_morvellan_device(m_device), aErrNone);
    // Closing releases interface 0 once, then zeroes the handle and both endpoints.
    EXPECT_EQ(fakeusb::releases(m_id), std::vector<int>{0});
    EXPECT_EQ(m_device->state.load(), mvlusb_STATE_CLOSED);
    EXPECT_EQ(m_device->handle, nullptr);
    EXPECT_EQ(m_device->endpointIn, 0);
    EXPECT_EQ(m_device->endpointOut, 0);
    EXPECT_EQ(mvlusb_close_morvellan_device(m_device), aErrMode); // no handle
    EXPECT_EQ(mvlusb_open_morvellan_device(m_device, kSerialText), aErrNone);
    EXPECT_EQ(fakeusb::openHandles(), 1);

    mvlusb_device* other = mvlusb_create_usb(mvlusb_MODE_LIBUSB);
    EXPECT_EQ(mvlusb_open_morvellan_device(nullptr, kSerialText), aErrParam);
    EXPECT_EQ(mvlusb_open_morvellan_device(other, nullptr), aErrParam);
    // A 51-character serial is refused as a bad argument.
    EXPECT_EQ(mvlusb_open_morvellan_device(other, std::string(51, 'A').c_str()), aErrParam);
    // A mode that is neither back end makes both open and close answer aErrMode.
    other->mode = 7;
    EXPECT_EQ(mvlusb_open_morvellan_device(other, kSerialText), aErrMode);
    EXPECT_EQ(mvlusb_close_morvellan_device(other), aErrMode);
    EXPECT_EQ(mvlusb_close_morvellan_device(nullptr), aErrParam);
    mvlusb_destroy(&other);
}

TEST_F(MvlusbTest, DestroyClosesAHandleStillHeld)
{
    openReady();
    // Destroy on an open record closes its handle without releasing the interface, unlike the
    // explicit close.
    EXPECT_EQ(mvlusb_destroy(&m_device), aErrNone);
    EXPECT_EQ(m_device, nullptr);
    EXPECT_EQ(fakeusb::openHandles(), 0);
    EXPECT_TRUE(fakeusb::releases(m_id).empty());
}

TEST_F(MvlusbTest, WriteGoesOutInChunksOfFifty)
{
    openReady();
    // Zero bytes must make no transfer at all, and 120 goes out as 50, 50 and 20.
    for (size_t n : {size_t(0), size_t(1), size_t(50), size_t(120)}) {
        SCOPED_TRACE(n);
        ASSERT_NO_FATAL_FAILURE(reopenReady());
        const std::string data = pattern(n);
        EXPECT_EQ(mvlusb_write_to_device(m_device, data.data(), n), aErrNone);
        const auto log = fakeusb::transfers(m_id);
        std::vector<int> expected;
        // Builds the expected lengths: for 120, left goes 120, 70, 20 and pushes 50, 50, 20.
        for (size_t left = n; left > 0; left -= left < 50 ? left : 50)
            expected.push_back(int(left < 50 ? left : 50));
        EXPECT_EQ(lengths(log, kOut), expected);
        EXPECT_EQ(written(log), data);
        // Every chunk uses the write time-out, not the read one.
        for (const auto& t : log)
            EXPECT_EQ(t.timeoutMs, mvlusb_WRITE_TIMEOUT_MS);
    }
}

TEST_F(MvlusbTest, WriteRetriesWithoutRepeatingBytesAndReportsItsLastAttempt)
{
    using S = fakeusb::Step;
    // Each case scripts the fake's answers on the OUT endpoint. Once a script is used up further
    // transfers succeed, which is why the IO-error case succeeds on its third attempt. In the
    // partial case 10 of 50 bytes get through, so the retry asks for 40; 15 more leave 25 for the
    // third attempt.
    const struct {
        const char* label;
        size_t n;
        std::vector<S> steps;
        std::vector<int> clearHalt;
        aErr result;
        std::vector<int> lengths; // OUT transfers asked for
        int clearHaltCalls;
        uint8_t errorsAfter;
        const char* debug;
    } cases[] = {
        {"time-out, the retry carries the rest", 50, {S::timeout("", 20), S::accept()}, {}, aErrNone, {50, 30}, 0, 0,
         ""},
        {"time-out without a byte, the retry succeeds", 50, {S::timeout()}, {}, aErrNone, {50, 50}, 0, 0, ""},
        {"partial time-outs across attempts", 50, {S::timeout("", 10), S::timeout("", 15), S::accept()}, {}, aErrNone,
         {50, 40, 25}, 0, 0, "libusb WRITE error bulk transfer: -7\n"},
        {"stall, halt cleared, chunk again", 70, {S::stall(), S::accept(), S::accept()}, {}, aErrNone, {50, 50, 20}, 1,
         0, ""},
        {"stall, clearing the halt fails, then success", 50, {S::stall()}, {LIBUSB_ERROR_IO}, aErrNone, {50, 50}, 1, 0,
         "libusb WRITE error clearing halt: -1\n"},
        {"other error, retry fails too, next attempt succeeds", 50, {S::error(LIBUSB_ERROR_IO), S::error(LIBUSB_ERROR_IO)},
         {}, aErrNone, {50, 50, 50}, 0, 0, "libusb WRITE error bulk transfer: -1\n"},
        {"last retry fails after carrying everything: a tolerated error", 50, {S::timeout(), S::timeout("", 50)}, {},
         aErrNone, {50, 50}, 0, 1, "libusb WRITE error bulk transfer: -7\n"},
        {"device gone: no more attempts, a tolerated error", 120, {S::accept(), S::noDevice()}, {}, aErrNotReady,
         {50, 50}, 0, 1, "libusb WRITE error bulk transfer: -4\n"},
        {"attempts run out", 50, std::vector<S>(200, S::timeout()), {}, aErrWrite, std::vector<int>(200, 50), 0, 0,
         "libusb WRITE error bulk transfer: -7\n"},
    };
    // A stall clears the halt and sends the whole chunk again. A missing device stops after its
    // failed chunk with aErrNotReady. Two hundred time-outs without a byte end the write with
    // aErrWrite after exactly 200 transfers.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NO_FATAL_FAILURE(reopenReady());
        fakeusb::script(m_id, kOut, c.steps);
        fakeusb::scriptClearHalt(m_id, kOut, c.clearHalt);
        m_device->errorCount.store(c.result == aErrWrite ? 3 : 0); // running out resets the count
        const std::string data = pattern(c.n);
        debugOn();
        // Output is captured only around the write, so the comparison sees just its debug lines.
        testkit::OutputCapture capture(testkit::OutputCapture::Separate);
        const aErr result = mvlusb_write_to_device(m_device, data.data(), data.size());
        const std::string out = capture.out();
        EXPECT_EQ(result, c.result);
        const auto log = fakeusb::transfers(m_id);
        EXPECT_EQ(lengths(log, kOut), c.lengths);
        if (c.result == aErrNone) {
            EXPECT_EQ(written(log), data); // every byte once, in order
        }
        EXPECT_EQ(fakeusb::clearHaltCalls(m_id, kOut), c.clearHaltCalls);
        // The count reflects how the write ended. Partial time-outs that were retried leave it at
        // zero, while a last transfer that failed after carrying everything leaves 1. The record
        // stays ready in every case.
        EXPECT_EQ(m_device->errorCount.load(), c.errorsAfter);
        EXPECT_EQ(m_device->state.load(), mvlusb_STATE_READY);
        // An empty expected text means the write must print nothing at all, even with debugging
        // on.
        if (*c.debug != '\0') {
            EXPECT_NE(out.find(c.debug), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

TEST_F(MvlusbTest, ReadIsBufferedAndDeliversNoByteWithoutOne)
{
    using S = fakeusb::Step;
    // Each case scripts one IN answer. Time-outs, zero-length transfers and stalls are quiet
    // not-ready answers that add no error, and a stall also clears the halt. Other failures count
    // one error and print their code.
    const struct {
        const char* label;
        S step;
        aErr result;
        const char* bytes; // delivered by this and the following reads
        int clearHaltCalls;
        uint8_t errorsAfter;
        const char* debug;
    } cases[] = {
        {"bytes", S::bytes("hello"), aErrNone, "hello", 0, 0, ""},
        {"time-out with bytes", S::timeout("ab"), aErrNone, "ab", 0, 0, ""},
        {"time-out without bytes", S::timeout(), aErrNotReady, "", 0, 0, ""},
        {"zero-length transfer", S::zeroLength(), aErrNotReady, "", 0, 0, ""},
        {"stall", S::stall(), aErrNotReady, "", 1, 0, ""},
        {"other failure", S::error(LIBUSB_ERROR_OVERFLOW), aErrNotReady, "", 0, 1,
         "libusb READ error bulk transfer: -8\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NO_FATAL_FAILURE(reopenReady());
        fakeusb::script(m_id, kIn, {c.step});
        debugOn();
        testkit::OutputCapture capture(testkit::OutputCapture::Separate);
        // The '#' marks the byte as untouched, so a read that delivers nothing must leave it as it
        // was.
        char byte = '#';
        const aErr first = mvlusb_get_from_device(m_device, &byte);
        std::string got;
        if (first == aErrNone) {
            got.push_back(byte);
            // Drains the buffered bytes; the cap of 20 ends a loop that never ran dry.
            while (got.size() < 20 && mvlusb_get_from_device(m_device, &byte) == aErrNone)
                got.push_back(byte);
        } else {
            EXPECT_EQ(byte, '#'); // nothing written where no byte came
        }
        const std::string out = capture.out();
        EXPECT_EQ(first, c.result);
        EXPECT_EQ(got, c.bytes);
        // One IN transfer served all the bytes; the next read asked again (and found the
        // device silent).
        const auto log = fakeusb::transfers(m_id);
        ASSERT_FALSE(log.empty());
        for (const auto& t : log) {
            // Every IN transfer asks for the whole read buffer, whose size must be a multiple of
            // 512.
            EXPECT_EQ(t.requested, int(mvlusb_READ_BUFFER_SIZE));
            EXPECT_EQ(t.requested % 512, 0);
            EXPECT_EQ(t.timeoutMs, mvlusb_READ_TIMEOUT_MS);
        }
        // A successful first read makes two transfers: one that filled the buffer and one when it
        // ran empty. A failed read makes only the one.
        EXPECT_EQ(log.size(), first == aErrNone ? 2u : 1u);
        EXPECT_EQ(fakeusb::clearHaltCalls(m_id, kIn), c.clearHaltCalls);
        if (first != aErrNone) {
            EXPECT_EQ(m_device->errorCount.load(), c.errorsAfter);
        }
        EXPECT_EQ(out, c.debug);
    }
}

TEST_F(MvlusbTest, FifthConsecutiveErrorFailsTheDeviceForGood)
{
    using S = fakeusb::Step;
    openReady();
    const S io = S::error(LIBUSB_ERROR_IO);
    // Three errors, a byte, four errors: the byte reset the count, so still tolerated.
    fakeusb::script(m_id, kIn, {io, io, io, S::bytes("x"), io, io, io, io});
    char byte = 0;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(mvlusb_get_from_device(m_device, &byte), aErrNotReady);
    EXPECT_EQ(mvlusb_get_from_device(m_device, &byte), aErrNone);
    EXPECT_EQ(byte, 'x');
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(mvlusb_get_from_device(m_device, &byte), aErrNotReady) << i;
    EXPECT_EQ(m_device->state.load(), mvlusb_STATE_READY);
    EXPECT_EQ(m_device->errorCount.load(), 4);

    // A fifth error in a row is no longer tolerated: the read answers aErrIO and the record
    // becomes failed.
    fakeusb::script(m_id, kIn, {io});
    EXPECT_EQ(mvlusb_get_from_device(m_device, &byte), aErrIO);
    EXPECT_EQ(m_device->state.load(), mvlusb_STATE_FAILED);

    // Failed stays failed, however many calls follow (the count does not wrap).
    const size_t transfersWhenFailed = fakeusb::transfers(m_id).size();
    const char one = 'a';
    // Each of the 600 rounds does a read and a write, pushing the count far past what a uint8_t
    // holds. Both calls keep answering aErrIO without any transfer.
    for (int i = 0; i < 600; ++i) {
        ASSERT_EQ(mvlusb_get_from_device(m_device, &byte), aErrIO) << i;
        ASSERT_EQ(mvlusb_write_to_device(m_device, &one, 1), aErrIO) << i;
    }
    EXPECT_EQ(m_device->errorCount.load(), UINT8_MAX);
    EXPECT_EQ(fakeusb::transfers(m_id).size(), transfersWhenFailed);

    debugOn();
    testkit::OutputCapture capture(testkit::OutputCapture::Separate);
    mvlusb_get_from_device(m_device, &byte);
    mvlusb_write_to_device(m_device, &one, 1);
    // A failed record logs its state value in place of a transfer error, once for each direction.
    EXPECT_EQ(capture.out(), "libusb READ error dev state: 5\nlibusb WRITE error dev state: 5\n");
}

TEST_F(MvlusbTest, StatesBeforeReadyAndAfterCloseAnswerWithoutTransfers)
{
    // A record not yet ready answers aErrNotReady and a closed one aErrConnection. In every one of
    // these states the error count is reset to zero and the byte is left untouched.
    const struct {
        int32_t state;
        aErr result;
    } cases[] = {
        {mvlusb_STATE_CREATED, aErrNotReady},
        {mvlusb_STATE_OPENING, aErrNotReady},
        {mvlusb_STATE_CLOSED, aErrConnection},
    };
    openReady();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        m_device->state.store(c.state);
        char byte = '#';
        const char one = 'a';
        m_device->errorCount.store(3);
        EXPECT_EQ(mvlusb_write_to_device(m_device, &one, 1), c.result);
        EXPECT_EQ(m_device->errorCount.load(), 0);
        m_device->errorCount.store(3);
        EXPECT_EQ(mvlusb_get_from_device(m_device, &byte), c.result);
        EXPECT_EQ(m_device->errorCount.load(), 0);
        EXPECT_EQ(byte, '#');
    }
    // No state but ready let a transfer reach the fake.
    EXPECT_TRUE(fakeusb::transfers(m_id).empty());
    m_device->state.store(mvlusb_STATE_READY);

    // Other modes, and arguments that cannot be used.
    char byte = 0;
    EXPECT_EQ(mvlusb_write_to_device(nullptr, "a", 1), aErrParam);
    EXPECT_EQ(mvlusb_get_from_device(nullptr, &byte), aErrParam);
    EXPECT_EQ(mvlusb_get_from_device(m_device, nullptr), aErrParam);
    EXPECT_EQ(mvlusb_write_to_device(m_device, nullptr, 3), aErrParam);
    // The kernel write refuses a library-mode record.
    EXPECT_EQ(mvlusb_write_to_kernel_device(m_device, "a", 1), aErrMode);
    // Mode 2 is neither back end, so both calls answer aErrMode.
    m_device->mode = 2;
    EXPECT_EQ(mvlusb_write_to_device(m_device, "a", 1), aErrMode);
    EXPECT_EQ(mvlusb_get_from_device(m_device, &byte), aErrMode);
    m_device->mode = mvlusb_MODE_LIBUSB;
}

TEST_F(MvlusbTest, UnplugWhilePumpsRunEndsInTheFailedState)
{
    openReady();
    fakeusb::setIdleWaitMs(2);
    std::atomic<bool> stop{false};
    std::atomic<int> readResult{-1};
    std::atomic<int> notReadyAfterUnplug{0};
    std::atomic<bool> unplugged{false};
    // Reads until an answer other than not-ready or success. The ten-second limit keeps a layer
    // that never fails from hanging the test.
    std::thread reader([&] {
        char byte = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stop && std::chrono::steady_clock::now() < deadline) {
            const aErr err = mvlusb_get_from_device(m_device, &byte);
            // Counts not-ready answers after the unplug flag; they bound how many errors were
            // tolerated before one failed the record.
            if (err == aErrNotReady && unplugged)
                ++notReadyAfterUnplug;
            if (err != aErrNotReady && err != aErrNone) {
                readResult = err;
                return;
            }
        }
    });
    // Writes keep the OUT side busy until the record leaves ready, so reads and writes both race
    // the unplug.
    std::thread writer([&] {
        const std::string packet = pattern(12);
        while (!stop && m_device->state.load() == mvlusb_STATE_READY) {
            mvlusb_write_to_device(m_device, packet.data(), packet.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    unplugged = true;
    fakeusb::unplug(m_id);
    // The reader ends by itself once the record fails; only then is the writer told to stop.
    reader.join();
    stop = true;
    writer.join();
    EXPECT_EQ(readResult.load(), aErrIO);
    EXPECT_EQ(m_device->state.load(), mvlusb_STATE_FAILED);
    EXPECT_LE(notReadyAfterUnplug.load(), 4 + 1); // the tolerated ones (one may race the unplug)
    const char one = 'a';
    EXPECT_EQ(mvlusb_write_to_device(m_device, &one, 1), aErrIO);
    // Closing a failed record still succeeds and returns the handle.
    EXPECT_EQ(mvlusb_close_morvellan_device(m_device), aErrNone);
    EXPECT_EQ(fakeusb::openHandles(), 0);
}

// The kernel node back end, on a pty standing in for the driver's node.

TEST_F(MvlusbTest, KernelNodeIsFoundByItsSerialNumber)
{
    // The device directory is pointed at a temporary one that holds a plain file named for kSerial
    // and a directory named for serial 1.
    testkit::TempDir dir;
    mvlusb_SetDeviceDirectoryForTesting(dir.path().c_str());
    dir.write("morvellan.0012ABCD", "");
    ASSERT_EQ(mkdir(dir.file("morvellan.00000001").c_str(), 0700), 0);
    EXPECT_TRUE(mvlusb_is_kernel_driver_installed(kSerial));
    EXPECT_FALSE(mvlusb_is_kernel_driver_installed(0x0012ABCE));
    EXPECT_FALSE(mvlusb_is_kernel_driver_installed(1)); // a directory is no node
    // With the directory reset, the temporary file no longer counts.
    mvlusb_SetDeviceDirectoryForTesting(nullptr);
    EXPECT_FALSE(mvlusb_is_kernel_driver_installed(kSerial));
}

TEST_F(MvlusbTest, KernelNodeCarriesBytesBothWays)
{
    testkit::FakeKernelNode node(kSerial);
    m_device = mvlusb_create_usb(mvlusb_MODE_KERNEL);
    char byte = 0;
    // A kernel record that is not open answers aErrMode, the same as a wrong back end.
    EXPECT_EQ(mvlusb_get_from_device(m_device, &byte), aErrMode);         // not open yet
    EXPECT_EQ(mvlusb_write_to_kernel_device(m_device, "a", 1), aErrMode); // not open yet
    // A serial with no node fails to open with aErrIO; one that carries a path part is refused as
    // a bad argument.
    EXPECT_EQ(mvlusb_open_morvellan_device(m_device, "0012ABCE"), aErrIO); // no such node
    EXPECT_EQ(mvlusb_open_morvellan_device(m_device, "../0012ABCD"), aErrParam);
    ASSERT_EQ(mvlusb_open_morvellan_device(m_device, kSerialText), aErrNone);
    EXPECT_GT(m_device->descriptor, 0);
    EXPECT_STREQ(m_device->serialText, kSerialText);
    // An open record refuses a second open.
    EXPECT_EQ(mvlusb_open_morvellan_device(m_device, kSerialText), aErrResource); // already open

    EXPECT_EQ(mvlusb_write_to_device(m_device, "ping", 4), aErrNone);
    // A zero-length write succeeds and sends nothing.
    EXPECT_EQ(mvlusb_write_to_device(m_device, "", 0), aErrNone);
    EXPECT_EQ(node.receive(4, 1000), "ping");
    // The reply holds a zero byte, which must come through as data.
    node.send(std::string("po\0g", 4));
    std::string got;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(mvlusb_get_from_device(m_device, &byte), aErrNone);
        got.push_back(byte);
    }
    EXPECT_EQ(got, std::string("po\0g", 4));

    // More than the pty holds at once: the write waits for room instead of failing.
    const std::string big = pattern(20000);
    std::string drained;
    // The node is drained on another thread while the write runs; joining before the compare means
    // drained is complete.
    std::thread device([&] { drained = node.receive(big.size(), 5000); });
    EXPECT_EQ(mvlusb_write_to_device(m_device, big.data(), big.size()), aErrNone);
    device.join();
    EXPECT_EQ(drained, big);

    // Close zeroes the descriptor and marks the record closed, after which writes are refused by
    // mode.
    EXPECT_EQ(mvlusb_close_morvellan_device(m_device), aErrNone);
    EXPECT_EQ(m_device->descriptor, 0);
    EXPECT_EQ(m_device->state.load(), mvlusb_STATE_CLOSED);
    EXPECT_EQ(mvlusb_write_to_device(m_device, "a", 1), aErrMode);
}

TEST_F(MvlusbTest, KernelNodeReadWaitsBoundedAndReportsAHangUp)
{
    testkit::FakeKernelNode node(kSerial);
    m_device = mvlusb_create_usb(mvlusb_MODE_KERNEL);
    ASSERT_EQ(mvlusb_open_morvellan_device(m_device, kSerialText), aErrNone);
    char byte = '#';
    const auto start = std::chrono::steady_clock::now();
    // With nothing sent, the read waits about the read time-out, within the loose bounds below,
    // then answers not-ready and leaves byte as '#'.
    EXPECT_EQ(mvlusb_get_from_device(m_device, &byte), aErrNotReady);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, int(mvlusb_READ_TIMEOUT_MS) - 50);
    EXPECT_LT(waited, int(mvlusb_READ_TIMEOUT_MS) + 1000);
    EXPECT_EQ(byte, '#');

    // After the node hangs up, reads and writes both answer aErrIO.
    node.hangUp();
    EXPECT_EQ(mvlusb_get_from_device(m_device, &byte), aErrIO);
    EXPECT_EQ(mvlusb_write_to_device(m_device, "a", 1), aErrIO);
}

TEST_F(MvlusbTest, KernelNodeCloseFailureIsReportedAndForgotten)
{
    testkit::FakeKernelNode node(kSerial);
    m_device = mvlusb_create_usb(mvlusb_MODE_KERNEL);
    ASSERT_EQ(mvlusb_open_morvellan_device(m_device, kSerialText), aErrNone);
    ASSERT_EQ(close(m_device->descriptor), 0); // gone behind the record's back
    // Close reports aErrCancel when the descriptor is already gone, yet still zeroes it and marks
    // the record closed, so a second close finds nothing to do.
    EXPECT_EQ(mvlusb_close_morvellan_device(m_device), aErrCancel);
    EXPECT_EQ(m_device->descriptor, 0);
    EXPECT_EQ(m_device->state.load(), mvlusb_STATE_CLOSED);
    EXPECT_EQ(mvlusb_close_morvellan_device(m_device), aErrNone); // nothing left to close
}

} // namespace
