// Link: the packet log written to a text file.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "FileContents.h"
#include "LinkTestSupport.h"
#include "TempDir.h"

using namespace linkclass;

namespace {

constexpr uint8_t kEcho = 23;

bool echo(Link& link, uint8_t value)
{
    uint8_t buffer[28] = {kEcho, value};
    uint8_t length = 2;
    return link.sendPacket(2, kEcho, 1, &value) == aErrNone &&
           link.receivePacket(2, buffer, &length, buffer) == aErrNone;
}

using LinkPacketLog = ConnectedLink;

TEST_F(LinkPacketLog, TrafficGoesToTheFileWhileEnabled)
{
    testkit::TempDir dir;
    const std::string path = dir.file("packets.log");
    // The forced-routing request of the link's start is out before capture begins.
    ASSERT_TRUE(emu->waitForPacket(Emulator::kindIs(Emulator::Kind::ForceRoute), 1000));
    ASSERT_EQ(link->enablePacketLog(path.c_str()), aErrNone);
    ASSERT_TRUE(echo(*link, 0x41));

    const std::string start("6 < START\0\r\n", 12);
    const std::string sent = "4 > 0x2 0x2 0x17 0x41 \r\n";
    const std::string received = "4 < 0x2 0x2 0x17 0x41 \r\n";
    ASSERT_TRUE(waitUntil([&] { return testkit::readFile(path) == start + sent + received; }, 2000))
        << testkit::readFile(path);

    ASSERT_EQ(link->disablePacketLog(), aErrNone);
    ASSERT_TRUE(echo(*link, 0x42));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(testkit::readFile(path), start + sent + received);
}

TEST_F(LinkPacketLog, AFileThatCannotBeOpenedLeavesCaptureOn)
{
    testkit::TempDir dir;
    const std::string path = dir.file("missing/packets.log");
    EXPECT_EQ(link->enablePacketLog(path.c_str()), aErrNone);
    EXPECT_TRUE(echo(*link, 1));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(LinkPacketLog, ALogMadeForAnEarlierLinkIsReplaced)
{
    testkit::TempDir dir;
    const std::string first = dir.file("first.log");
    const std::string second = dir.file("second.log");
    ASSERT_EQ(link->enablePacketLog(first.c_str()), aErrNone);
    ASSERT_EQ(link->disconnect(), aErrNone);
    ASSERT_EQ(link->connect(), aErrNone);

    ASSERT_EQ(link->enablePacketLog(second.c_str()), aErrNone);
    ASSERT_TRUE(echo(*link, 0x43));
    EXPECT_TRUE(waitUntil(
        [&] { return testkit::readFile(second).find("4 < 0x2 0x2 0x17 0x43 \r\n") != std::string::npos; }, 2000))
        << testkit::readFile(second);
}

} // namespace
