#pragma once

#include <cstdint>

#include "aError.h"
#include "aFile.h"

// A worker thread that calls a drain callback over and over with an append-mode,
// unbuffered log file; the callback paces itself.
typedef void (*aLoggerCallback)(aFile file, uint32_t source);

struct aLogger;

aLogger* aLogger_Create(uint32_t source, aLoggerCallback callback, const char* path);
aErr aLogger_Enable(aLogger* logger);
aErr aLogger_Disable(aLogger* logger);
aErr aLogger_Destroy(aLogger** logger);
