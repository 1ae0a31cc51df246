// TEA file streams: one slot of a module's TEA file store read or written as an aStream over
// the link reference, with the module's byte sum checked when the stream is destroyed.
#include <new>

#include "aIOInternal.h"
#include "aIOTimeInternal.h"
#include "aMemoryInternal.h"
#include "aOSSleep.h"
#include "aVoskInternal.h"
#include "aVoskTEAFileInternal.h"

std::atomic<unsigned long> aTEAFileInternal_AnswerWaitMS{2000};

namespace {

constexpr uint8_t kMsg = 0x80;
// The most data bytes one data packet carries.
constexpr int32_t kPacketData = 7;
// No data packet crosses a 64-byte boundary of the file counted from 2 bytes before its
// start: the module's storage takes the file in blocks of that size.
constexpr uint32_t kBlock = 64;
constexpr uint32_t kBlockLead = 2;
// The pause after each data packet, which paces a download for the module's storage.
constexpr uint64_t kPacingMS = 5;

bool sIsMsg(uint8_t length, const uint8_t* data, uint8_t code)
{
    return length >= 2 && data[0] == kMsg && data[1] == code;
}

void sNote(void* ref, aErr code)
{
    static_cast<aTEAFileState*>(ref)->error = static_cast<int32_t>(code);
}

aErr sMsgError(uint8_t length, const uint8_t* data)
{
    return sIsMsg(length, data, aTEAFileInternal_kStoreMediaError) ? aErrConfiguration : aErrIO;
}

// The answer the filter takes, awaited for at most wait ms. A heartbeat the link hands out
// on the way is not an answer: it is given back and the wait goes on.
aErr sAwait(aTEAFileState* state, aPacketFilter filter, unsigned long wait, aPacket** answer)
{
    const uint64_t start = aIOInternal_MonotonicMS();
    for (;;) {
        const uint64_t spent = aIOInternal_MonotonicMS() - start;
        const unsigned long remaining = spent >= wait ? 0 : static_cast<unsigned long>(wait - spent);
        aPacket* packet = nullptr;
        aErr code = aErrNone;
        if (aVosk_GetPacket(state->link, filter, state, remaining, &packet, &code)) {
            return code;
        }
        if (filter(packet->address, packet->length, packet->data, state)) {
            *answer = packet;
            return aErrNone;
        }
        (void)aPacket_Destroy(state->link, packet, nullptr);
        if (remaining == 0) {
            return aErrTimeout;
        }
    }
}

// Copies the answer's length and data out and gives the packet back.
uint8_t sTake(aTEAFileState* state, aPacket* answer, uint8_t data[8])
{
    const uint8_t length = answer->length <= 8 ? answer->length : 8;
    for (uint8_t i = 0; i < length; ++i) {
        data[i] = answer->data[i];
    }
    (void)aPacket_Destroy(state->link, answer, nullptr);
    return length;
}

// One request and the answer the filter takes within wait ms: its data bytes and length.
aErr sExchange(aTEAFileState* state, const uint8_t* request, uint8_t size, aPacketFilter filter,
               unsigned long wait, uint8_t data[8], uint8_t* length)
{
    aErr code = aVoskInternal_Send(state->link, state->address, request, size);
    if (code != aErrNone) {
        return code;
    }
    aPacket* answer = nullptr;
    code = sAwait(state, filter, wait, &answer);
    if (code != aErrNone) {
        return code;
    }
    *length = sTake(state, answer, data);
    return aErrNone;
}

aErr sOpen(aTEAFileState* state)
{
    const uint8_t request[2] = {aTEAFileInternal_kOpen, state->slot};
    uint8_t data[8] = {};
    uint8_t length = 0;
    const aErr code = sExchange(state, request, sizeof request, aTEAFileInternal_InitFilter,
                                aTEAFileInternal_AnswerWaitMS.load(), data, &length);
    if (code != aErrNone) {
        return code;
    }
    if (length >= 1 && data[0] == kMsg) {
        return sMsgError(length, data);
    }
    return length == 2 && data[1] == state->slot ? aErrNone : aErrIO;
}

// The check exchange: [0x09] and the module's sum; *matches when the answer carries the sum
// the stream counted (an answer without its sum byte does not).
aErr sCheck(aTEAFileState* state, bool* matches)
{
    const uint8_t request[1] = {aTEAFileInternal_kCheck};
    uint8_t data[8] = {};
    uint8_t length = 0;
    const aErr code = sExchange(state, request, sizeof request, aTEAFileInternal_CheckSumFilter,
                                aTEAFileInternal_AnswerWaitMS.load(), data, &length);
    if (code != aErrNone) {
        return code;
    }
    *matches = length >= 2 && data[1] == state->sum;
    return aErrNone;
}

aErr sSendClose(aTEAFileState* state)
{
    const uint8_t request[1] = {aTEAFileInternal_kClose};
    return aVoskInternal_Send(state->link, state->address, request, sizeof request);
}

void sFreeState(aTEAFileState* state)
{
    for (int32_t i = 0; i < state->batchCount; ++i) {
        (void)aPacket_Destroy(state->link, state->batch[i], nullptr);
    }
    state->batchCount = 0;
    state->~aTEAFileState();
    aMemInternal_Free(state);
}

// ---------------------------------------------------------------------------------------
// Reading

aErr sGet(unsigned char* byte, void* context)
{
    aTEAFileState* state = static_cast<aTEAFileState*>(context);
    if (state->end != 0) {
        return aErrEOF;
    }
    if (state->buffered == 0) {
        // A module may answer [0x06] with no data while it fetches the next bytes: ask again,
        // but not for longer than one answer may take.
        const unsigned long wait = aTEAFileInternal_AnswerWaitMS.load();
        const uint64_t start = aIOInternal_MonotonicMS();
        for (;;) {
            const uint8_t request[1] = {aTEAFileInternal_kRead};
            const uint64_t spent = aIOInternal_MonotonicMS() - start;
            uint8_t data[8] = {};
            uint8_t length = 0;
            const aErr code = sExchange(state, request, sizeof request, aTEAFileInternal_DataFilter,
                                        spent >= wait ? 0 : static_cast<unsigned long>(wait - spent), data, &length);
            if (code != aErrNone) {
                return code;
            }
            if (data[0] == aTEAFileInternal_kClose) {
                state->end = 1;
                return aErrEOF;
            }
            if (data[0] == kMsg) {
                return sMsgError(length, data);
            }
            const int32_t count = length - 1;
            if (count > 0) {
                // Kept in reverse, so the first byte sent is the next one out.
                for (int32_t i = 0; i < count; ++i) {
                    state->packet[1 + i] = data[count - i];
                    state->sum = static_cast<uint8_t>(state->sum + data[1 + i]);
                }
                state->buffered = count;
                state->total += static_cast<uint32_t>(count);
                break;
            }
            if (aIOInternal_MonotonicMS() - start >= wait) {
                return aErrTimeout;
            }
        }
    }
    *byte = state->packet[state->buffered];
    --state->buffered;
    return aErrNone;
}

aErr sDeleteInput(void* context)
{
    aTEAFileState* state = static_cast<aTEAFileState*>(context);
    // A stream whose open failed was never a file on the module: nothing to check.
    aErr code = static_cast<aErr>(state->error);
    if (code == aErrNone) {
        bool matches = false;
        code = sCheck(state, &matches);
        if (code == aErrNone) {
            code = matches ? sSendClose(state) : aErrRead;
        }
    }
    sFreeState(state);
    return code;
}

// ---------------------------------------------------------------------------------------
// Writing

// The batch in one write, from an array of its own: the send frees the array it is given,
// while the batch stays in the state for the next packets.
aErr sSendBatch(aTEAFileState* state)
{
    const int32_t count = state->batchCount;
    aPacket** packets = static_cast<aPacket**>(aMemInternal_Alloc(static_cast<size_t>(count) * sizeof(aPacket*)));
    if (packets == nullptr) {
        return aErrMemory;
    }
    for (int32_t i = 0; i < count; ++i) {
        packets[i] = state->batch[i];
        state->batch[i] = nullptr;
    }
    state->batchCount = 0;
    aErr code = aErrNone;
    (void)aVosk_SendPackets(state->link, packets, static_cast<uint32_t>(count), &code);
    return code;
}

// The buffered bytes become a data packet of the batch; a full batch goes out.
aErr sClosePacket(aTEAFileState* state)
{
    state->packet[0] = aTEAFileInternal_kData;
    const int32_t count = state->buffered;
    // Whatever happens, the bytes leave the buffer: it never holds more than one packet.
    state->buffered = 0;
    aPacket* packet = nullptr;
    aErr code = aErrNone;
    if (aPacket_Create(state->link, state->address, static_cast<uint8_t>(count + 1), state->packet, &packet, &code)) {
        return code;
    }
    // Whatever the module says meanwhile must not pile up unread.
    (void)aVosk_DrainStream(state->link, state->link->moduleStream, &state->link->modulePacket, 1,
                            aPacketInternal_kModule, state->link->inputList);
    state->batch[state->batchCount++] = packet;
    state->total += static_cast<uint32_t>(count);
    if (state->batchCount == aTEAFileInternal_kBatch) {
        code = sSendBatch(state);
        if (code != aErrNone) {
            // The file now misses a batch (or, with no memory to send it, the batch is still
            // full): the writer is done for, and says so to every later write and its delete.
            state->error = static_cast<int32_t>(code);
            return code;
        }
    }
    aOSInternal_MSSleep(kPacingMS);
    return aErrNone;
}

aErr sPut(const unsigned char* byte, void* context)
{
    aTEAFileState* state = static_cast<aTEAFileState*>(context);
    if (state->error != 0) {
        return static_cast<aErr>(state->error);
    }
    state->sum = static_cast<uint8_t>(state->sum + *byte);
    state->packet[1 + state->buffered] = *byte;
    ++state->buffered;
    const uint32_t position = static_cast<uint32_t>(state->buffered) + state->total + kBlockLead;
    if (state->buffered == kPacketData || position % kBlock == 0) {
        return sClosePacket(state);
    }
    return aErrNone;
}

aErr sDeleteOutput(void* context)
{
    aTEAFileState* state = static_cast<aTEAFileState*>(context);
    // A writer whose batch could not be sent sends nothing more: its error is the result and
    // what it still holds is freed.
    aErr code = static_cast<aErr>(state->error);
    if (code == aErrNone && state->buffered > 0) {
        code = sClosePacket(state);
    }
    if (code == aErrNone && state->batchCount > 0) {
        code = sSendBatch(state);
    }
    if (code == aErrNone) {
        bool matches = false;
        code = sCheck(state, &matches);
        if (code == aErrNone) {
            if (state->error != 0) {
                code = static_cast<aErr>(state->error);
            } else if (!matches) {
                code = aErrWrite;
            }
            // The module closes the slot after a mismatch too: what it holds is its own.
            if (code == aErrNone || code == aErrWrite || code == aErrConfiguration) {
                const aErr closed = sSendClose(state);
                if (code == aErrNone) {
                    code = closed;
                }
            }
        }
    }
    sFreeState(state);
    return code;
}

aErr sMakeState(aVosk* ref, uint8_t address, uint8_t slot, aTEAFileState** out)
{
    void* block = aMemInternal_Alloc(sizeof(aTEAFileState));
    if (block == nullptr) {
        return aErrMemory;
    }
    aTEAFileState* state = new (block) aTEAFileState();
    state->link = ref;
    state->address = address;
    state->slot = slot;
    *out = state;
    return aErrNone;
}

bool sBadArguments(aVosk* ref, uint8_t address, aStream* out)
{
    return !aVoskInternal_IsValid(ref) || out == nullptr || address == 0 || (address & 1) != 0;
}

}  // namespace

int aTEAFileInternal_InitFilter(uint8_t, uint8_t length, const uint8_t* data, void* ref)
{
    if (length >= 1 && data[0] == aTEAFileInternal_kOpen) {
        return 1;
    }
    if (sIsMsg(length, data, aTEAFileInternal_kStoreError)) {
        sNote(ref, aErrIO);
        return 1;
    }
    if (sIsMsg(length, data, aTEAFileInternal_kStoreMediaError)) {
        sNote(ref, aErrConfiguration);
        return 1;
    }
    return 0;
}

int aTEAFileInternal_DataFilter(uint8_t, uint8_t length, const uint8_t* data, void*)
{
    if (length >= 1 && (data[0] == aTEAFileInternal_kData || data[0] == aTEAFileInternal_kClose)) {
        return 1;
    }
    return sIsMsg(length, data, aTEAFileInternal_kStoreError) || sIsMsg(length, data, aTEAFileInternal_kStoreMediaError)
               ? 1
               : 0;
}

int aTEAFileInternal_CheckSumFilter(uint8_t, uint8_t length, const uint8_t* data, void* ref)
{
    if (length >= 1 && data[0] == aTEAFileInternal_kCheck) {
        return 1;
    }
    if (sIsMsg(length, data, aTEAFileInternal_kStoreMediaError)) {
        sNote(ref, aErrConfiguration);
    }
    return 0;
}

bool aVosk_CreateTEAFileInput(aVosk* ref, uint8_t address, uint8_t slot, aStream* out, aErr* err)
{
    if (sBadArguments(ref, address, out)) {
        return aIOInternal_Report(err, aErrParam);
    }
    *out = nullptr;
    aTEAFileState* state = nullptr;
    aErr code = sMakeState(ref, address, slot, &state);
    if (code != aErrNone) {
        return aIOInternal_Report(err, code);
    }
    aStream stream = nullptr;
    if (aStream_Create(ref->io, sGet, nullptr, nullptr, sDeleteInput, state, &stream, &code)) {
        sFreeState(state);
        return aIOInternal_Report(err, code);
    }
    code = sOpen(state);
    if (code != aErrNone) {
        // Noted, so the delete skips the check exchange of a file that never opened.
        state->error = static_cast<int32_t>(code);
        (void)aStream_Destroy(ref->io, stream, nullptr);
        return aIOInternal_Report(err, code);
    }
    *out = stream;
    return aIOInternal_Report(err, aErrNone);
}

bool aVosk_CreateTEAFileOutput(aVosk* ref, uint8_t address, uint8_t slot, aStream* out, aErr* err)
{
    if (sBadArguments(ref, address, out)) {
        return aIOInternal_Report(err, aErrParam);
    }
    *out = nullptr;
    aTEAFileState* state = nullptr;
    aErr code = sMakeState(ref, address, slot, &state);
    if (code != aErrNone) {
        return aIOInternal_Report(err, code);
    }
    code = sOpen(state);
    if (code != aErrNone) {
        sFreeState(state);
        return aIOInternal_Report(err, code);
    }
    aStream stream = nullptr;
    if (aStream_Create(ref->io, nullptr, sPut, nullptr, sDeleteOutput, state, &stream, &code)) {
        sFreeState(state);
        return aIOInternal_Report(err, code);
    }
    *out = stream;
    return aIOInternal_Report(err, aErrNone);
}
