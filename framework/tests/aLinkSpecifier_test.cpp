// Where a device is: the specifier's fresh state, the names of its transports and the
// settings it writes for each transport (keys, number formats, the dotted address).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ErrName.h"
#include "FailAllocations.h"
#include "aLink.h"
#include "aSettings.h"

namespace {

using Spec = aLink::specifier;
using testkit::fw::FailAllocations;

// The text under key, or nullopt when the settings do not hold it.
std::optional<std::string> textOf(aSettings& settings, const char* key)
{
    char* value = nullptr;
    // Reading with a sentinel default tells a missing key from one stored empty; a value that
    // really is "(absent)" would read as missing too.
    const char* absent = "(absent)";
    if (settings.getString(key, value, absent) != aErrNone || value == nullptr) {
        ADD_FAILURE() << "getString " << key;
        return std::nullopt;
    }
    if (std::string(value) == absent) {
        return std::nullopt;
    }
    return std::string(value);
}

// The cast takes any int, so values with no named transport, such as 7 or -1, can be tried as
// well.
Spec::transport transportOf(int value)
{
    return static_cast<Spec::transport>(value);
}

TEST(aLinkSpecifier, StartsWithNothingButItsTransport)
{
    // 7 names no transport, yet the constructor still keeps it as the type and leaves every other
    // field zero.
    for (int value : {0, 1, 2, 7}) {
        const Spec spec(transportOf(value));
        EXPECT_EQ(static_cast<int>(spec.type), value);
        EXPECT_EQ(spec.serial, 0u) << value;
        EXPECT_EQ(spec.module, 0u) << value;
        EXPECT_EQ(spec.router, 0u) << value;
        EXPECT_EQ(spec.extra, 0u) << value;
        EXPECT_EQ(spec.address, 0u) << value;
        EXPECT_EQ(spec.port, 0u) << value;
    }
}

TEST(aLinkSpecifier, NamesTheThreeTransportsAndNothingElse)
{
    const struct {
        int value;
        const char* name;
    } cases[] = {{0, "undefined"}, {1, "USB"}, {2, "TCP/IP"}, {3, ""}, {7, ""}, {-1, ""}};
    for (const auto& c : cases) {
        EXPECT_STREQ(Spec(transportOf(c.value)).transportName(), c.name) << c.value;
    }
}

TEST(aLinkSpecifier, WritesTheKeysOfItsTransport)
{
    using Keys = std::map<std::string, std::optional<std::string>>;
    const std::optional<std::string> absent;
    struct Case {
        const char* what;
        int type;
        uint32_t address;
        uint16_t port;
        Keys keys;
    };
    const std::vector<Case> cases = {
        {"usb", 1, 0x1A2B, 0, {{"linktype", "usb"}, {"usb_id", "0x00001A2B"}, {"ip_address", absent}}},
        {"usb, all digits", 1, 0xDEADBEEF, 0, {{"usb_id", "0xDEADBEEF"}}},
        {"ip", 2, 0x0A000005, 8000,
         {{"linktype", "ip"}, {"ip_address", "10.0.0.5"}, {"ip_port", "8000"}, {"usb_id", absent}}},
        {"ip, highest port", 2, 0xC0000202, 65535, {{"ip_address", "192.0.2.2"}, {"ip_port", "65535"}}},
        {"undefined", 0, 0x1234, 99, {{"linktype", ""}, {"usb_id", absent}, {"ip_port", absent}}},
        {"no transport", 7, 0x1234, 99, {{"linktype", ""}, {"usb_id", absent}, {"ip_address", absent}}},
    };
    for (const Case& c : cases) {
        // Fresh settings for each case, so keys written by one case cannot satisfy the next.
        aSettings settings("null");
        Spec spec(transportOf(c.type));
        spec.address = c.address;
        spec.port = c.port;
        EXPECT_EQ(spec.updateSettings(settings), aErrNone) << c.what;
        for (const auto& [key, value] : c.keys) {
            EXPECT_EQ(textOf(settings, key.c_str()), value) << c.what << ": " << key;
        }
    }
}

// A settings object that held another link's type must not keep it when the specifier
// names none.
TEST(aLinkSpecifier, ClearsAnOlderLinkType)
{
    aSettings settings("null");
    Spec ip(Spec::TCPIP);
    ip.address = 0x7F000001;
    ASSERT_EQ(ip.updateSettings(settings), aErrNone);
    // The undefined specifier writes an empty linktype over the stored "ip".
    ASSERT_EQ(Spec(Spec::undefined).updateSettings(settings), aErrNone);
    EXPECT_EQ(textOf(settings, "linktype"), "");
}

TEST(aLinkSpecifier, AnswersTheFirstKeyThatCannotBeStored)
{
    for (int value : {0, 1, 2}) {
        aSettings settings("null");
        Spec spec(transportOf(value));
        aErr code = aErrNone;
        {
            FailAllocations fail(0, 1000);
            code = spec.updateSettings(settings);
        }
        EXPECT_EQ(code, aErrMemory) << value;
        // Even the undefined transport fails with aErrMemory, and linktype is absent afterwards,
        // so nothing was stored.
        EXPECT_EQ(textOf(settings, "linktype"), std::nullopt) << value;
    }
}

}  // namespace
