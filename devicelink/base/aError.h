#pragma once

// Result codes of the link library's function layer. 0 is success. The underlying
// type is fixed so any integer, negative ones included, can be carried in an aErr and
// handed to the text look-ups below.
enum aErr : int {
    aErrNone = 0,
    aErrMemory = 1,
    aErrParam = 2,
    aErrNotFound = 3,
    aErrFileNameLength = 4,
    aErrBusy = 5,
    aErrIO = 6,
    aErrMode = 7,
    aErrWrite = 8,
    aErrRead = 9,
    aErrEOF = 10,
    aErrNotReady = 11,
    aErrPermission = 12,
    aErrRange = 13,
    aErrSize = 14,
    aErrOverrun = 15,
    aErrParse = 16,
    aErrConfiguration = 17,
    aErrTimeout = 18,
    aErrInitialization = 19,
    aErrVersion = 20,
    aErrUnimplemented = 21,
    aErrDuplicate = 22,
    aErrCancel = 23,
    aErrPacket = 24,
    aErrConnection = 25,
    aErrIndexRange = 26,
    aErrShortCommand = 27,
    aErrInvalidEntity = 28,
    aErrInvalidOption = 29,
    aErrResource = 30,
    aErrMedia = 31,
    aErrAsyncReturn = 32,
    aErrStreamStale = 33,
    aErrUnknown = 34,
};

// The code's name ("aErrTimeout"). Codes outside 0..34 give "aErrUnknown".
// Never null; the text is constant and never freed by the caller.
const char* aError_GetErrorText(aErr err);

// The code's description ("Timeout occurred"). Codes outside 0..34 give
// "Unknown error". Never null; the text is constant and never freed by the caller.
const char* aError_GetErrorDescription(aErr err);
