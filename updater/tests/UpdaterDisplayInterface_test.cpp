/*
 * Tests the printf-style front end of UpdaterDisplayInterface through a subclass that only records
 * what reaches its two message channels. message() formats its arguments and sends the text to
 * info_message or error_message by level. It shows nothing while muted or when formatting fails,
 * and cuts the text to 2047 characters. The last test deletes a display through a base pointer.
 */
#include "UpdaterDisplayInterface.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// One recorded message; the defaulted == lets EXPECT_EQ compare whole vectors of them.
struct Shown {
    std::string channel;
    std::string text;
    bool operator==(const Shown&) const = default;
};

// Lets gtest print a readable channel and text when an expectation fails.
std::ostream& operator<<(std::ostream& os, const Shown& s)
{
    return os << s.channel << ": \"" << s.text << '"';
}

// Records the messages it is handed; the bar and the spinner are not its concern.
class RecordingDisplay : public UpdaterDisplayInterface {
public:
    // A null flag is allowed; the destructor then reports nothing.
    explicit RecordingDisplay(bool* destroyed = nullptr) : m_destroyed(destroyed) {}
    ~RecordingDisplay() override
    {
        if (m_destroyed)
            *m_destroyed = true;
    }

    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { shown.push_back({"info", text}); }
    void error_message(const char* text) override { shown.push_back({"error", text}); }

    std::vector<Shown> shown;

private:
    bool* m_destroyed;
};

TEST(UpdaterDisplayInterfaceTest, LevelSelectsTheChannel)
{
    struct Case {
        UpdaterDisplayInterface::Level level;
        const char* channel;
    };
    const Case cases[] = {
        {UpdaterDisplayInterface::Info, "info"},
        {UpdaterDisplayInterface::Error, "error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level));
        RecordingDisplay display;
        display.message(c.level, "Device %s: %d", "abc", 12);
        EXPECT_EQ(display.shown, (std::vector<Shown>{{c.channel, "Device abc: 12"}}));
    }
}

TEST(UpdaterDisplayInterfaceTest, MutedShowsNothingUntilUnmuted)
{
    RecordingDisplay display;
    display.mute_messages(true);
    display.message(UpdaterDisplayInterface::Info, "quiet %d", 1);
    display.message(UpdaterDisplayInterface::Error, "quiet %d", 2);
    EXPECT_TRUE(display.shown.empty());

    display.mute_messages(false);
    display.message(UpdaterDisplayInterface::Error, "loud %d", 3);
    EXPECT_EQ(display.shown, (std::vector<Shown>{{"error", "loud 3"}}));
}

TEST(UpdaterDisplayInterfaceTest, TextIsCutAt2047Characters)
{
    const std::string longText(5000, 'y');
    // 2047 fits exactly, 2048 is one over and 5000 is far over; each must come out as the first
    // 2047 characters.
    const size_t lengths[] = {2047, 2048, 5000};
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        RecordingDisplay display;
        display.message(UpdaterDisplayInterface::Info, "%s", longText.substr(0, length).c_str());
        ASSERT_EQ(display.shown.size(), 1u);
        EXPECT_EQ(display.shown[0].text, longText.substr(0, 2047));
    }
}

TEST(UpdaterDisplayInterfaceTest, FailedConversionShowsNothing)
{
    // Not representable in the C locale, so the conversion fails.
    const wchar_t unencodable[] = {0x100, 0};
    char probe[16];
    // If this C library can encode U+0100 here, the failure the test depends on never happens, so
    // the test stops rather than passing on nothing.
    ASSERT_LT(snprintf(probe, sizeof probe, "%ls", unencodable), 0) << "this C library encodes U+0100 here";

    RecordingDisplay display;
    display.message(UpdaterDisplayInterface::Error, "name %ls", unencodable);
    EXPECT_TRUE(display.shown.empty());
}

TEST(UpdaterDisplayInterfaceTest, DeletingThroughTheInterfaceRunsTheDisplaysDestructor)
{
    bool destroyed = false;
    // reset() deletes through the interface pointer, so the flag is set only if RecordingDisplay's
    // destructor is reached that way.
    std::unique_ptr<UpdaterDisplayInterface> display = std::make_unique<RecordingDisplay>(&destroyed);
    display.reset();
    EXPECT_TRUE(destroyed);
}

} // namespace
