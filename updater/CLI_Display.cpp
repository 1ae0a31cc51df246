#include "CLI_Display.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

const char* const kBar = "=====================================================================";
constexpr int kBarLength = 69;
// " (" + label + ") " takes label + 4 columns of the bar; this keeps at least one column.
constexpr int kLongestLabel = kBarLength - 4 - 1;
constexpr int kClearWidth = 88;

const char* const kSpinnerFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};
// Shared by every display so a spinner keeps turning across redraws from different callers.
uint8_t spinnerFrame = 0;

bool onTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

void clearLine()
{
    printf("\r%*s\r", kClearWidth, " ");
}

} // namespace

CLI_Display::CLI_Display()
{
    // Anything already buffered goes out first, in order.
    fflush(stdout);
    fflush(stderr);
    setbuf(stdout, nullptr);
    setbuf(stderr, nullptr);
}

void CLI_Display::display_progress(bool on)
{
    if (!onTerminal())
        return;
    if (!on)
        clearLine();
}

void CLI_Display::update_progress(double fraction, const char* label)
{
    if (!onTerminal())
        return;
    if (std::isnan(fraction) || fraction < 0.0)
        fraction = 0.0;
    else if (fraction > 1.0)
        fraction = 1.0;

    int labelLength = 0;
    int width = kBarLength;
    if (label != nullptr) {
        labelLength = static_cast<int>(strnlen(label, kLongestLabel));
        width = kBarLength - 4 - labelLength;
    }
    int filled = static_cast<int>(fraction * width);
    int percent = static_cast<int>(fraction * 100);

    // At 100% the blank field has width -1, which prints one blank.
    if (label != nullptr)
        printf("\r (%.*s) [%.*s>%*s] (%3d%% ) ", labelLength, label, filled, kBar, width - filled - 1, "", percent);
    else
        printf("\r[%.*s>%*s] (%3d%% ) ", filled, kBar, width - filled - 1, "", percent);
}

void CLI_Display::update_spinner(bool active, const char* label)
{
    if (!onTerminal())
        return;
    if (!active) {
        clearLine();
        return;
    }
    const char* frame = kSpinnerFrames[spinnerFrame];
    if (label != nullptr)
        printf("\r (%s) %s      \r", label, frame);
    else
        printf("\r %s      \r", frame);
    spinnerFrame = static_cast<uint8_t>((spinnerFrame + 1) % 8);
}

void CLI_Display::info_message(const char* text)
{
    printf("%s\n", text != nullptr ? text : "");
}

void CLI_Display::error_message(const char* text)
{
    fprintf(stderr, "%s\n", text != nullptr ? text : "");
}
