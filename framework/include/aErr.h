// The error codes of the function layer and of acpException. The numbering is fixed: hosts
// keep their own tables of names and texts for it, and compare codes by number.
#ifndef aMORVELLAN2_AERR_H
#define aMORVELLAN2_AERR_H

#include <stdint.h>

enum aErr : uint32_t {
    aErrNone = 0,
    aErrMemory,
    aErrParam,
    aErrNotFound,
    aErrFileNameLength,
    aErrBusy,
    aErrIO,
    aErrMode,
    aErrWrite,
    aErrRead,
    aErrEOF,
    aErrNotReady,
    aErrPermission,
    aErrRange,
    aErrSize,
    aErrOverrun,
    aErrParse,
    aErrConfiguration,
    aErrTimeout,
    aErrInitialization,
    aErrVersion,
    aErrUnimplemented,
    aErrDuplicate,
    aErrCancel,
    aErrPacket,
    aErrConnection,
    aErrIndexRange,
    aErrShortCommand,
    aErrInvalidEntity,
    aErrInvalidOption,
    aErrResource,
    aErrMedia,
    aErrAsyncReturn,
    aErrStreamStale,
    aErrUnknown
};

#endif
