/*
 * Tests aStream_CreateUSB and the stream it returns, run against the fakeusb library and a
 * testkit::FakeKernelNode. The cases cover opening a device by serial over libusb or through the
 * kernel node when one exists, bounded reads through aStream_ReadWithin that share the read buffer
 * with the plain get, failures that must create nothing and leave nothing open, destruction, and
 * the context check word. Each test starts from fakeusb::reset(). TearDown destroys any stream the
 * test still holds and then requires the fakeusb counts of open handles, live devices, configs and
 * default-context uses to be back at zero, so every path is also checked for leaks.
 */
#include "aStreamUSB.h"

#include "FakeKernelNode.h"
#include "fake_libusb.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace fakeusb = testkit::fakeusb;

namespace {

// Serial the device is plugged under and searched for; the first test expects its text form to be
// the eight uppercase hex digits "BEEF0042".
constexpr uint32_t kSerial = 0xBEEF0042;
// Bulk IN endpoint address (USB direction bit 0x80 set). Scripted replies are attached to it, and
// IN transfers are picked out by it.
constexpr uint8_t kIn = 0x81;
// Bulk OUT endpoint address; the transfers sent to it carry the written bytes.
constexpr uint8_t kOut = 0x01;

class aStreamUSBTest : public testing::Test {
protected:
    void SetUp() override { fakeusb::reset(); }

    // Destroys before checking, because the counts only drop to zero once the stream has released
    // its handle, device, config and context. A test that destroyed the stream itself left
    // m_stream null, so the call is skipped.
    void TearDown() override
    {
        if (m_stream != nullptr)
            aStream_Destroy(&m_stream);
        EXPECT_EQ(fakeusb::openHandles(), 0);
        EXPECT_EQ(fakeusb::liveDevices(), 0);
        EXPECT_EQ(fakeusb::liveConfigs(), 0);
        EXPECT_EQ(fakeusb::defaultContextUses(), 0);
    }

    // Reaches the USB state behind the generic record. It is only valid while m_stream is
    // non-null, which is why each caller asserts creation first.
    aStreamUSBContext* context() { return static_cast<aStreamUSBContext*>(m_stream->context); }

    aStream m_stream = nullptr;
};

TEST_F(aStreamUSBTest, OverLibusbWritesAndReadsTheDevice)
{
    // The id returned by plug is what scripting and transfer inspection use for this device.
    const int id = fakeusb::plug(fakeusb::morvellanDevice(kSerial));
    ASSERT_EQ(aStream_CreateUSB(kSerial, &m_stream), aErrNone);
    ASSERT_NE(m_stream, nullptr);
    EXPECT_EQ(context()->serial, kSerial);
    EXPECT_EQ(context()->check, aSTREAMUSB_CHECK);
    EXPECT_EQ(context()->device->mode, mvlusb_MODE_LIBUSB);
    EXPECT_STREQ(context()->device->serialText, "BEEF0042");

    EXPECT_EQ(aStream_Write(m_stream, "ping", 4), aErrNone); // write
    EXPECT_EQ(aStream_Write(m_stream, "!", 1), aErrNone);    // put
    // Queues "pong" as the reply to the next bulk read on the IN endpoint.
    fakeusb::script(id, kIn, {fakeusb::Step::bytes("pong")});
    char buf[4] = {};
    EXPECT_EQ(aStream_Read(m_stream, buf, sizeof buf), aErrNone);
    EXPECT_EQ(std::string(buf, 4), "pong");

    std::string out;
    // The OUT transfers are joined because the four-byte write and the one-byte put may go out as
    // separate transfers; only the bytes in order, "ping!", are checked.
    for (const auto& t : fakeusb::transfers(id))
        if (t.endpoint == kOut)
            out.append(t.data.begin(), t.data.end());
    EXPECT_EQ(out, "ping!");

    EXPECT_EQ(aStream_Destroy(&m_stream), aErrNone);
    // Destroy must release interface 0, and only once.
    EXPECT_EQ(fakeusb::releases(id), std::vector<int>{0});
}

// A caller that reads the device itself bounds each read: the transfer waits no longer than
// asked (at most the usual read's second), and a read that may not wait still takes what the
// device has ready, with libusb's shortest transfer (its 0 would wait for ever).
TEST_F(aStreamUSBTest, BoundedReadsWaitAsAskedAndShareTheBufferWithTheGet)
{
    const int id = fakeusb::plug(fakeusb::morvellanDevice(kSerial));
    ASSERT_EQ(aStream_CreateUSB(kSerial, &m_stream), aErrNone);
    ASSERT_TRUE(aStream_CanReadWithin(m_stream));
    auto inTransfers = [id] {
        std::vector<fakeusb::Transfer> in;
        for (const auto& t : fakeusb::transfers(id))
            if (t.endpoint == kIn)
                in.push_back(t);
        return in;
    };
    char byte = 0;
    // Nothing is scripted yet, so a zero wait gives aErrNotReady. It is still the first IN
    // transfer, made with the 1 ms minimum.
    EXPECT_EQ(aStream_ReadWithin(m_stream, &byte, 0), aErrNotReady);

    fakeusb::script(id, kIn,
                    {fakeusb::Step::bytes("pong"), fakeusb::Step::timeout(), fakeusb::Step::timeout(),
                     fakeusb::Step::bytes("!"), fakeusb::Step::bytes("?")});
    EXPECT_EQ(aStream_ReadWithin(m_stream, &byte, 7), aErrNone);
    EXPECT_EQ(byte, 'p');
    EXPECT_EQ(aStream_ReadWithin(m_stream, &byte, 0), aErrNone); // from the buffer
    EXPECT_EQ(byte, 'o');
    char rest[2] = {};
    EXPECT_EQ(aStream_Read(m_stream, rest, sizeof rest), aErrNone); // the get takes up where it left
    EXPECT_EQ(std::string(rest, 2), "ng");
    EXPECT_EQ(aStream_ReadWithin(m_stream, &byte, 0), aErrNotReady); // the scripted time-outs
    EXPECT_EQ(aStream_ReadWithin(m_stream, &byte, 5), aErrNotReady);
    EXPECT_EQ(aStream_ReadWithin(m_stream, &byte, 0), aErrNone); // ready at the device
    EXPECT_EQ(byte, '!');
    EXPECT_EQ(aStream_ReadWithin(m_stream, &byte, 60000), aErrNone);
    EXPECT_EQ(byte, '?');

    const auto in = inTransfers();
    // Traced from the calls above: 1 (the first empty try), 7 (fills the buffer with "pong"), none
    // for the two reads served from the buffer, 1 and 5 (the scripted time-outs), 1 (takes "!"),
    // and the usual read timeout for the 60000 ms request, which is capped.
    const std::vector<unsigned> waits{1u, 7u, 1u, 5u, 1u, mvlusb_READ_TIMEOUT_MS};
    ASSERT_EQ(in.size(), waits.size());
    for (size_t i = 0; i < waits.size(); ++i) {
        EXPECT_EQ(in[i].timeoutMs, waits[i]) << "transfer " << i;
    }
    // A negative wait is refused as a parameter error.
    EXPECT_EQ(aStream_ReadWithin(m_stream, &byte, -1), aErrParam);
}

TEST_F(aStreamUSBTest, KernelNodeIsPreferredWhenItExists)
{
    fakeusb::plug(fakeusb::morvellanDevice(kSerial)); // also on libusb: must stay untouched
    testkit::FakeKernelNode node(kSerial);
    ASSERT_EQ(aStream_CreateUSB(kSerial, &m_stream), aErrNone);
    EXPECT_EQ(context()->device->mode, mvlusb_MODE_KERNEL);
    // When the kernel node is used, no libusb handle is opened at all.
    EXPECT_EQ(fakeusb::openHandles(), 0);

    EXPECT_EQ(aStream_Write(m_stream, "ping", 4), aErrNone);
    EXPECT_EQ(node.receive(4, 1000), "ping");
    node.send("pong");
    char buf[4] = {};
    EXPECT_EQ(aStream_Read(m_stream, buf, sizeof buf), aErrNone);
    EXPECT_EQ(std::string(buf, 4), "pong");
    EXPECT_EQ(aStream_Destroy(&m_stream), aErrNone);
}

TEST_F(aStreamUSBTest, FailuresMakeNothingAndLeaveNothingOpen)
{
    fakeusb::Device noOut = fakeusb::morvellanDevice(kSerial);
    // Dropping the last endpoint of the first alternate setting leaves the interface without its
    // bulk OUT endpoint.
    noOut.interfaces[0].altSettings[0].endpoints.pop_back();
    fakeusb::Device busy = fakeusb::morvellanDevice(kSerial);
    // The interface claim fails with LIBUSB_ERROR_BUSY, which create must turn into aErrBusy.
    busy.claimResult = LIBUSB_ERROR_BUSY;
    const struct {
        const char* label;
        uint32_t serial;
        std::vector<fakeusb::Device> devices;
        aErr result;
    } cases[] = {
        {"serial number 0", 0, {fakeusb::morvellanDevice(0)}, aErrParam},
        {"no such device", kSerial, {fakeusb::morvellanDevice(kSerial + 1)}, aErrNotFound},
        {"no bulk OUT endpoint", kSerial, {noOut}, aErrConfiguration},
        {"interface busy", kSerial, {busy}, aErrBusy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from an empty device list, so devices from one case never reach the
        // next.
        fakeusb::reset();
        for (const auto& d : c.devices)
            fakeusb::plug(d);
        // Seeding the handle with a non-null value lets the check below prove that a failed create
        // writes null rather than leaving the handle alone.
        aStream stream = reinterpret_cast<aStream>(&stream); // anything but null
        EXPECT_EQ(aStream_CreateUSB(c.serial, &stream), c.result);
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(fakeusb::openHandles(), 0);
        EXPECT_EQ(fakeusb::liveDevices(), 0);
    }
    EXPECT_EQ(aStream_CreateUSB(kSerial, nullptr), aErrParam);
}

TEST_F(aStreamUSBTest, DeleteFreesEverythingEvenWhenTheCloseFails)
{
    testkit::FakeKernelNode node(kSerial);
    ASSERT_EQ(aStream_CreateUSB(kSerial, &m_stream), aErrNone);
    // Closing the descriptor behind the stream's back makes the stream's own close fail, and
    // Destroy must report that as aErrCancel.
    ASSERT_EQ(close(context()->device->descriptor), 0); // the close will fail
    // The error comes back; the record and context are freed all the same (the
    // sanitizer build reports them otherwise).
    EXPECT_EQ(aStream_Destroy(&m_stream), aErrCancel);
    EXPECT_EQ(m_stream, nullptr);
}

TEST_F(aStreamUSBTest, OperationsRefuseAContextWithoutItsCheckWord)
{
    fakeusb::plug(fakeusb::morvellanDevice(kSerial));
    ASSERT_EQ(aStream_CreateUSB(kSerial, &m_stream), aErrNone);
    // A copy of the live context with its check word cleared. Every operation must refuse it with
    // aErrParam, and the real stream is still destroyed by TearDown.
    aStreamUSBContext stale = *context();
    stale.check = 0;
    char byte = 'x';
    EXPECT_EQ(m_stream->get(&byte, &stale), aErrParam);
    EXPECT_EQ(m_stream->put(&byte, &stale), aErrParam);
    EXPECT_EQ(m_stream->write(&byte, 1, &stale), aErrParam);
    EXPECT_EQ(m_stream->del(&stale), aErrParam);
    // A null context is refused the same way.
    EXPECT_EQ(m_stream->get(&byte, nullptr), aErrParam);
}

} // namespace
