/*
 * Formats a printf-style message into a fixed buffer and routes it to error_message or
 * info_message, unless mute_messages has silenced every message.
 */
#include "UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

UpdaterDisplayInterface::~UpdaterDisplayInterface() = default;

void UpdaterDisplayInterface::mute_messages(bool mute)
{
    muted = mute;
}

void UpdaterDisplayInterface::message(Level level, const char* format, ...)
{
    if (muted)
        return;
    char text[2048];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the untruncated length, so a longer text is still cut to fit the buffer.
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // A failed conversion leaves the buffer undefined: show nothing rather than garbage.
    if (length < 0)
        return;
    if (level == Error)
        error_message(text);
    else
        info_message(text);
}
