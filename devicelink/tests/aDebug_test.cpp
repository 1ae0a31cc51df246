/*
 * Checks the two switches that gate debug output: a line prints only while
 * aMorvellanDebuggingEnable is true and the line's own bit is set in aMorvellanDebuggingLevel.
 * This holds whether the line goes through aDebug_Printf or the aDEBUG_PRINTF macro. TearDown
 * switches both globals fully off again, so every test starts from the state that OffAtStart
 * expects.
 */
#include "aDebug.h"

#include "OutputCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class aDebugTest : public testing::Test {
protected:
    void TearDown() override
    {
        aMorvellanDebuggingEnable = false;
        aMorvellanDebuggingLevel = 0;
    }
};

TEST_F(aDebugTest, OffAtStart)
{
    EXPECT_FALSE(aMorvellanDebuggingEnable);
    EXPECT_EQ(aMorvellanDebuggingLevel, 0u);
}

TEST_F(aDebugTest, LinePrintsOnlyWhenEnabledAndItsBitIsSet)
{
    const struct {
        const char* label;
        bool enable;
        uint32_t level;
        bool prints;
    } cases[] = {
        {"switch off, all bits", false, 0xFFFFFFFF, false},
        {"switch on, no bits", true, 0, false},
        {"switch on, other bits", true, aDEBUG_LINK | aDEBUG_USB, false},
        {"switch on, its bit", true, aDEBUG_BEACON_LOCK, true},
        {"switch on, all bits", true, 0xFFFFFFFF, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        aMorvellanDebuggingEnable = c.enable;
        aMorvellanDebuggingLevel = c.level;
        int evaluated = 0;
        // The output is captured separately for each case, so a line printed in one case cannot
        // show up in the next case's comparison.
        testkit::OutputCapture capture(testkit::OutputCapture::Separate);
        aDebug_Printf(aDEBUG_BEACON_LOCK, "lock %d\n", 7);
        aDEBUG_PRINTF(aDEBUG_BEACON_LOCK, "macro %d\n", ++evaluated);
        const std::string out = capture.out();
        EXPECT_EQ(out, c.prints ? "lock 7\nmacro 1\n" : "");
        // evaluated counts how often the macro's arguments ran. It stays 0 when the line is off,
        // so the macro skips working out its arguments as well as the print.
        EXPECT_EQ(evaluated, c.prints ? 1 : 0);
    }
}

}  // namespace
