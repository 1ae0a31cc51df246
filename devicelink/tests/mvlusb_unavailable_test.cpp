// A process whose libusb cannot be initialised. The context is made once per process,
// so this case has a binary of its own.
#include "mvlusb.h"

#include "FakeKernelNode.h"
#include "OutputCapture.h"
#include "aDebug.h"
#include "aStreamUSB.h"
#include "fake_libusb.h"

#include <gtest/gtest.h>

namespace fakeusb = testkit::fakeusb;

namespace {

constexpr uint32_t kSerial = 0x0012ABCD;

// SetUp makes the fake libusb fail initialisation and plugs in one device with kSerial, so a
// device exists that only libusb could reach.
class MvlusbUnavailableTest : public testing::Test {
protected:
    void SetUp() override
    {
        fakeusb::reset();
        fakeusb::setInitResult(LIBUSB_ERROR_OTHER);
        fakeusb::plug(fakeusb::morvellanDevice(kSerial));
    }
    void TearDown() override
    {
        // These debug globals outlive a test, so they are reset here rather than left on by the
        // first test.
        aMorvellanDebuggingEnable = false;
        aMorvellanDebuggingLevel = 0;
    }
};

TEST_F(MvlusbUnavailableTest, UsbAnswersNotFoundAndNeverUsesTheDefaultContext)
{
    // The USB debug level is switched on so the missing-context message is printed and can be
    // checked in the captured output.
    aMorvellanDebuggingEnable = true;
    aMorvellanDebuggingLevel = aDEBUG_USB;
    testkit::OutputCapture capture(testkit::OutputCapture::Separate);
    // Two devices are made so the second creation can show that a failed initialisation is not
    // retried.
    mvlusb_device* first = mvlusb_create_usb(mvlusb_MODE_LIBUSB);
    mvlusb_device* second = mvlusb_create_usb(mvlusb_MODE_LIBUSB);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Morvellan_libusb_context(), nullptr);
    EXPECT_EQ(Morvellan_libusb_init(), aErrInitialization);
    // "0012ABCD" is kSerial written as eight hex digits, matched against a device that is plugged
    // in.
    EXPECT_EQ(mvlusb_open_morvellan_device(first, "0012ABCD"), aErrNotFound);
    EXPECT_EQ(mvlusb_open_morvellan_device(second, "0012ABCD"), aErrNotFound);
    aStream stream = nullptr;
    EXPECT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNotFound);
    EXPECT_EQ(stream, nullptr);
    const std::string out = capture.out();
    EXPECT_NE(out.find("libusb unavailable: no context\n"), std::string::npos) << out;

    EXPECT_LE(fakeusb::initCalls(), 1); // tried once in the process, not again
    EXPECT_EQ(fakeusb::defaultContextUses(), 0);
    EXPECT_EQ(fakeusb::openHandles(), 0);
    EXPECT_EQ(fakeusb::liveDevices(), 0);
    mvlusb_destroy(&first);
    mvlusb_destroy(&second);
}

TEST_F(MvlusbUnavailableTest, KernelNodeStillWorks)
{
    // With libusb unusable, aStream_CreateUSB still reaches the device through the fake kernel
    // node, and the written bytes arrive there.
    testkit::FakeKernelNode node(kSerial);
    aStream stream = nullptr;
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    EXPECT_EQ(aStream_Write(stream, "ok", 2), aErrNone);
    EXPECT_EQ(node.receive(2, 1000), "ok");
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

} // namespace
