#include "CLI_Display.h"

#include <cmath>
#include <cstdarg>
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

// Cleared by the first failed write to the stream (a closed pipe or terminal): from then
// on nothing more is written there, and the work goes on.
bool outOpen = true;
bool errOpen = true;

void writeTo(FILE* stream, bool& open, const char* format, ...) __attribute__((format(printf, 3, 4)));
void writeTo(FILE* stream, bool& open, const char* format, ...)
{
    if (!open)
        return;
    va_list args;
    va_start(args, format);
    if (vfprintf(stream, format, args) < 0)
        open = false;
    va_end(args);
}

bool onTerminal()
{
    return outOpen && isatty(STDOUT_FILENO) == 1;
}

void clearLine()
{
    writeTo(stdout, outOpen, "\r%*s\r", kClearWidth, " ");
}

} // namespace

CLI_Display::CLI_Display()
{
    // Anything already buffered goes out first, in order.
    fflush(stdout);
    fflush(stderr);
    setbuf(stdout, nullptr);
    setbuf(stderr, nullptr);
    outOpen = true;
    errOpen = true;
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
        writeTo(stdout, outOpen, "\r (%.*s) [%.*s>%*s] (%3d%% ) ", labelLength, label, filled, kBar,
                width - filled - 1, "", percent);
    else
        writeTo(stdout, outOpen, "\r[%.*s>%*s] (%3d%% ) ", filled, kBar, width - filled - 1, "", percent);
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
        writeTo(stdout, outOpen, "\r (%s) %s      \r", label, frame);
    else
        writeTo(stdout, outOpen, "\r %s      \r", frame);
    spinnerFrame = static_cast<uint8_t>((spinnerFrame + 1) % 8);
}

void CLI_Display::info_message(const char* text)
{
    writeTo(stdout, outOpen, "%s\n", text != nullptr ? text : "");
}

void CLI_Display::error_message(const char* text)
{
    writeTo(stderr, errOpen, "%s\n", text != nullptr ? text : "");
}
