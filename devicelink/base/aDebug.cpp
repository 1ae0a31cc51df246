/*
 * Defines the trace switches and prints a debug line of an enabled group to standard output,
 * flushing it at once.
 */
#include "aDebug.h"

#include <cstdarg>
#include <cstdio>

bool aMorvellanDebuggingEnable = false;
uint32_t aMorvellanDebuggingLevel = 0;

void aDebug_Printf(uint32_t bit, const char* format, ...)
{
    if (!aDebug_IsOn(bit) || format == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}
