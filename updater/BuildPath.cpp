/*
 * Concatenates a null-terminated list of string pieces, putting aDIR_PATH_SEP before each piece
 * after the first; a null first piece counts as empty.
 */
#include "BuildPath.h"

#include <cstdarg>

#include "aDirectory.h"

std::string BuildPath(const char* first, ...)
{
    std::string path = first ? first : "";
    va_list args;
    va_start(args, first);
    for (const char* piece = va_arg(args, const char*); piece; piece = va_arg(args, const char*)) {
        path += aDIR_PATH_SEP;
        path += piece;
    }
    va_end(args);
    return path;
}
