// The settings class: its own reference, getters that write only on success, arguments
// handed back as standard strings, and what its constructor and destructor do on failure.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <string>

#include "AreaTree.h"
#include "ErrName.h"
#include "FailAllocations.h"
#include "aSettings.h"
#include "acpException.h"

namespace {

using testkit::fw::AreaTree;
using testkit::fw::FailAllocations;

constexpr unsigned kCurrent = 3;

TEST(aSettings, GettersWriteOnlyOnSuccess)
{
    AreaTree tree;
    tree.write(kCurrent, "s.cfg",
               "on true\nint 0x80000001\nbig 4294967301\nmax 4294967295\nname dev\nf 2.5\nip 10.0.0.7\nbad x.y\n");
    aSettings settings("s.cfg");

    bool on = false;
    EXPECT_EQ(settings.getBool("on", on, false), aErrNone);
    EXPECT_TRUE(on);
    int i = 0;
    EXPECT_EQ(settings.getInt32("int", i, 0), aErrNone);
    EXPECT_EQ(i, static_cast<int>(0x80000001u));
    // Read as unsigned long; a value past 32 bits is refused, not cut to its low bits.
    unsigned int u = 0;
    EXPECT_EQ(settings.getUInt32("max", u, 0), aErrNone);
    EXPECT_EQ(u, 0xFFFFFFFFu);
    EXPECT_EQ(settings.getUInt32("missing", u, 0xFFFFFFFFu), aErrNone);
    EXPECT_EQ(u, 0xFFFFFFFFu);
    char* text = nullptr;
    EXPECT_EQ(settings.getString("name", text, "none"), aErrNone);
    EXPECT_STREQ(text, "dev");
    float f = 0;
    EXPECT_EQ(settings.getFloat("f", f, 0), aErrNone);
    EXPECT_EQ(f, 2.5f);
    unsigned int address = 0;
    EXPECT_EQ(settings.getIP4Address("ip", address, 0), aErrNone);
    EXPECT_EQ(address, 0x0A000007u);

    // Failures leave the caller's variable alone.
    i = 11;
    u = 12;
    f = 13;
    address = 14;
    text = nullptr;
    EXPECT_EQ(settings.getInt32("bad", i, 0), aErrParam);
    EXPECT_EQ(settings.getUInt32("bad", u, 0), aErrParam);
    EXPECT_EQ(settings.getUInt32("big", u, 0), aErrParam);
    EXPECT_EQ(settings.getFloat("bad", f, 0), aErrParam);
    EXPECT_EQ(settings.getIP4Address("bad", address, 0), aErrParse);
    EXPECT_EQ(settings.getString(nullptr, text, "d"), aErrParam);
    EXPECT_EQ(settings.getBool(nullptr, on, false), aErrParam);
    EXPECT_EQ(i, 11);
    EXPECT_EQ(u, 12u);
    EXPECT_EQ(f, 13.0f);
    EXPECT_EQ(address, 14u);
    EXPECT_EQ(text, nullptr);
    EXPECT_TRUE(on);

    EXPECT_EQ(settings.setKey("name", "other"), aErrNone);
    EXPECT_EQ(settings.getString("name", text, "none"), aErrNone);
    EXPECT_STREQ(text, "other");
    EXPECT_EQ(settings.setKey("name", std::string(164, 'v').c_str()), aErrRange);
}

TEST(aSettings, SeparateArgumentsAppendsThePlainOnesAndSetsTheOptions)
{
    AreaTree tree;
    tree.write(kCurrent, "s.cfg", "kept 1\n");
    tree.write(kCurrent, "other.cfg", "from other\n");
    aSettings settings("s.cfg");
    std::list<std::string> arguments{"already"};
    const char* argv[] = {"prog", "-baud", "115200", "one", "\"two words\"", "-v"};
    EXPECT_EQ(settings.separateArguments(6, argv, arguments), aErrNone);
    EXPECT_EQ(arguments, (std::list<std::string>{"already", "one", "two words"}));
    int baud = 0;
    EXPECT_EQ(settings.getInt32("baud", baud, 0), aErrNone);
    EXPECT_EQ(baud, 115200);
    bool v = false;
    EXPECT_EQ(settings.getBool("v", v, false), aErrNone);
    EXPECT_TRUE(v);

    // The class's own settings take "-config" too.
    const char* config[] = {"prog", "-config", "other.cfg"};
    EXPECT_EQ(settings.separateArguments(3, config, arguments), aErrNone);
    char* text = nullptr;
    EXPECT_EQ(settings.getString("from", text, "none"), aErrNone);
    EXPECT_STREQ(text, "other");
    EXPECT_EQ(settings.getString("kept", text, "none"), aErrNone);
    EXPECT_STREQ(text, "none");
    EXPECT_EQ(arguments.size(), 3u);
}

TEST(aSettings, ConstructorFailuresThrowAndLeaveNothingOpen)
{
    AreaTree tree;
    {
        FailAllocations fail(0, 1);
        try {
            aSettings settings("s.cfg");
            ADD_FAILURE() << "no exception";
        } catch (const acpException& e) {
            EXPECT_EQ(e.code, aErrMemory);
            EXPECT_STREQ(e.message, "getting aIO");
        }
    }

    // The settings cannot be made: the reference opened for them is released before the
    // throw (the sanitizer build's leak check watches that).
    try {
        aSettings settings(nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const acpException& e) {
        EXPECT_EQ(e.code, aErrParam);
        EXPECT_STREQ(e.message, "greating settings");
    }
}

// The destructor's failure is meant to end the program: the settings it destroys are made
// bad behind its back (the class keeps the reference, then the settings file, in its one
// record).
TEST(aSettingsDeathTest, AFailingDestructorEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AreaTree tree;
    EXPECT_DEATH(
        {
            auto* settings = new aSettings("s.cfg");
            void* const noSettings = nullptr;
            std::memcpy(reinterpret_cast<char*>(settings) + sizeof(void*), &noSettings, sizeof noSettings);
            delete settings;
        },
        "acpException");
}

}  // namespace
