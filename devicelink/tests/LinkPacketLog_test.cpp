// Link: the packet log written to a text file.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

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

// The log without the lines of the link's own traffic, which it sends and answers by itself
// whenever it sees fit: the forced-routing request, synchronisation, heartbeats and their
// answers. A line reads "<length> <direction> <address> <data length> <data bytes...>".
std::string withoutLinkTraffic(const std::string& log)
{
    std::string kept;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find("\r\n", at);
        end = end == std::string::npos ? log.size() : end + 2;
        const std::string line = log.substr(at, end - at);
        at = end;
        std::istringstream words(line);
        std::vector<std::string> word(5);
        for (std::string& w : word) {
            words >> w;
        }
        const bool forceRoute = word[2] == "0xAF";
        const bool sync = word[2] == "0xAD";
        const bool heartbeat = word[3] == "0x2" && word[4] == "0x0";
        if (!forceRoute && !sync && !heartbeat) {
            kept += line;
        }
    }
    return kept;
}

using LinkPacketLog = ConnectedLink;

TEST_F(LinkPacketLog, TrafficGoesToTheFileWhileEnabled)
{
    testkit::TempDir dir;
    const std::string path = dir.file("packets.log");
    // The link's own traffic may fall into the capture at any time (the forced-routing request
    // of its start may be logged only once capture is on); here a heartbeat of the device comes
    // ahead of the echo's reply, and the link answers it.
    ASSERT_TRUE(emu->waitForPacket(Emulator::kindIs(Emulator::Kind::ForceRoute), 1000));
    ASSERT_EQ(link->enablePacketLog(path.c_str()), aErrNone);
    emu->injectPacket({2, {0, 4}});
    ASSERT_TRUE(echo(*link, 0x41));

    const std::string start("6 < START\0\r\n", 12);
    const std::string sent = "4 > 0x2 0x2 0x17 0x41 \r\n";
    const std::string received = "4 < 0x2 0x2 0x17 0x41 \r\n";
    ASSERT_TRUE(waitUntil([&] { return withoutLinkTraffic(testkit::readFile(path)) == start + sent + received; }, 2000))
        << testkit::readFile(path);

    ASSERT_EQ(link->disablePacketLog(), aErrNone);
    ASSERT_TRUE(echo(*link, 0x42));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string logged = testkit::readFile(path);
    EXPECT_EQ(withoutLinkTraffic(logged), start + sent + received);
    // Nor does the link's own traffic reach the file any more.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(testkit::readFile(path), logged);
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
