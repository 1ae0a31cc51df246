/*
 * Creates, configures and releases the link reference, and writes packets to the module stream.
 * aVosk_GetNamedLibRef builds the record in allocator memory with placement new. It then acquires
 * the IO reference, the packet pool, its mutex and the three packet lists in that order, and
 * undoes whatever was made through sVosk_Destroy when a step fails. aVosk_ReleaseLibRef runs the
 * same teardown and frees the record only when it succeeds. Stream changes and sends share
 * writeLock, and stream changes take the drain lock before it. Timestamped lines go to the debug
 * log, which exists only if its file was present at creation.
 */
#include "aVosk.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "aFile.h"
#include "aIO.h"
#include "aIOInternal.h"
#include "aIOTime.h"
#include "aMemoryInternal.h"
#include "aStreamFile.h"
#include "aStreamFileInternal.h"
#include "acpException.h"
#include "acpMutex.h"
#include "acpOSFactory.h"
#include "aVoskInternal.h"
#include "aVoskWatchInternal.h"
#include "aVoskTunnelInternal.h"

namespace {

constexpr uint32_t kVersion = 0x21000001;
// The text of a packet in the log; longer texts are cut.
constexpr uint16_t kLogTextSize = 80;

}  // namespace

void aVoskInternal_LogPacket(aVosk* ref, const aPacket* packet)
{
    // Checked first so no formatting is done when no log is open. aVosk_LogDebug checks again
    // under logLock.
    if (ref->debugLog == nullptr) {
        return;
    }
    char text[kLogTextSize];
    // aPacket_Format returns false on success, and a packet it refuses is not logged.
    if (!aPacket_Format(ref, packet, text, sizeof(text), nullptr)) {
        aVosk_LogDebug(ref, text);
    }
}

namespace {

// The log is opened only when its file is there already: a host asks for it by creating the
// file, and every start empties it.
void sOpenDebugLog(aVosk* ref)
{
    // sizeof counts the prefix's terminator, which covers the one snprintf writes, so a
    // full-length name still fits.
    char fileName[sizeof("VoskDebug") + sizeof(ref->name)];
    std::snprintf(fileName, sizeof(fileName), "VoskDebug%s", ref->name);
    aFileRef probe = nullptr;
    // aFile_Open returns true on failure, as do the other calls here that are tested this way. A
    // missing file leaves the log closed.
    if (aFile_Open(ref->io, fileName, aFileModeReadOnly, aFileAreaCurrent, &probe, nullptr)) {
        return;
    }
    aFile_Close(ref->io, probe, nullptr);
    aStream log = nullptr;
    if (aStream_CreateFileOutput(ref->io, fileName, aFileAreaCurrent, &log, nullptr)) {
        return;
    }
    // debugLog is set only once the stream exists. Until then aVosk_LogDebug returns at once.
    ref->debugLog = log;
    aVosk_LogDebug(ref, "VoskDebug file with timestamps in ~msec.");
    aVosk_LogDebug(ref, "aVosk Library Opened");
}

// Runs every step of the destruction whatever fails on the way; the first error.
aErr sVosk_Destroy(aVosk* ref)
{
    aErr first = aErrNone;
    // Keeps only the first failure while later steps still run.
    auto note = [&first](aErr code) {
        if (first == aErrNone) {
            first = code;
        }
    };
    aErr code = aErrNone;
    // The relay stream (1) is cleared, then the module stream (0). Each clear destroys the stream
    // held, before the lists and pool below go.
    aVosk_SetStream(ref, nullptr, 1, &code);
    note(code);
    aVosk_SetStream(ref, nullptr, 0, &code);
    note(code);
    if (ref->debugLog != nullptr) {
        aVosk_LogDebug(ref, "aVosk Library Closed");
        // The closing line is written while the log is still set. The field is cleared before the
        // stream is destroyed.
        aStream log = ref->debugLog;
        ref->debugLog = nullptr;
        aStream_Destroy(ref->io, log, &code);
        note(code);
    }
    // Lists go before the pool, since aPacketList_Destroy hands each queued record back to it.
    if (ref->relayList != nullptr) {
        code = aPacketList_Destroy(ref, ref->relayList);
        note(code);
        ref->relayList = nullptr;
    }
    if (ref->inputList != nullptr) {
        code = aPacketList_Destroy(ref, ref->inputList);
        note(code);
        ref->inputList = nullptr;
    }
    if (ref->keptList != nullptr) {
        code = aPacketList_Destroy(ref, ref->keptList);
        note(code);
        ref->keptList = nullptr;
    }
    if (ref->pool != nullptr) {
        aMemPool_Destroy(ref->io, ref->pool, &code);
        note(code);
        ref->pool = nullptr;
    }
    // Deleting a null pointer does nothing, so a reference whose mutex was never made passes here.
    delete ref->poolMutex;
    ref->poolMutex = nullptr;
    // The IO reference goes last, because the streams and pool above were destroyed through it.
    if (ref->io != nullptr) {
        aIO_ReleaseLibRef(ref->io, &code);
        note(code);
        ref->io = nullptr;
    }
    // Cleared even after a failed step, so aVoskInternal_IsValid refuses the record from now on.
    ref->check = 0;
    return first;
}

void sFree(aVosk* ref)
{
    // The explicit destructor call matches the placement new in aVosk_GetNamedLibRef before the
    // block returns to the allocator.
    ref->~aVosk();
    aMemInternal_Free(ref);
}

}  // namespace

aErr aVoskInternal_PoolAlloc(aVosk* ref, aPacket** packet)
{
    void* item = nullptr;
    aErr code = aErrNone;
    // Pool calls are serialised by poolMutex. *packet is written only when the pool succeeds.
    ref->poolMutex->lock();
    aMemPool_Alloc(ref->io, ref->pool, &item, &code);
    ref->poolMutex->unlock();
    if (code == aErrNone) {
        *packet = static_cast<aPacket*>(item);
    }
    return code;
}

aErr aVoskInternal_PoolFree(aVosk* ref, aPacket* packet)
{
    aErr code = aErrNone;
    ref->poolMutex->lock();
    aMemPool_Free(ref->io, ref->pool, packet, &code);
    ref->poolMutex->unlock();
    return code;
}

void aVoskInternal_FreeKept(aVosk* ref)
{
    // Only a record that sVosk_Destroy already tore down (check 0) is freed. A live reference is
    // left alone.
    if (ref != nullptr && ref->check == 0) {
        sFree(ref);
    }
}

bool aVosk_GetNamedLibRef(aVosk** out, const char* name, aErr* err)
{
    if (out == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    void* block = aMemInternal_Alloc(sizeof(aVosk));
    if (block == nullptr) {
        return aIOInternal_Report(err, aErrMemory);
    }
    // Placement new runs the constructors of the mutexes and atomics inside the block.
    aVosk* ref = new (block) aVosk();
    // Set before any other step, so the calls in sVosk_Destroy that validate ref (aVosk_SetStream,
    // aPacketList_Destroy) still work when set-up fails half-way.
    ref->check = aVoskInternal_kCheck;
    aVoskWatch::forget(ref->watch);
    // A null name becomes empty, and a longer name is cut to fit.
    std::snprintf(ref->name, sizeof(ref->name), "%s", name != nullptr ? name : "");
    aPacket_Init(&ref->modulePacket, aPacketInternal_kModule);
    aPacket_Init(&ref->relayPacket, 0);

    aErr code = aErrNone;
    // Each step runs only if the one before succeeded. aIO_GetLibRef and aMemPool_Create return
    // true on failure and leave the code in code.
    if (!aIO_GetLibRef(&ref->io, &code) && !aMemPool_Create(ref->io, sizeof(aPacket), 16, &ref->pool, &code)) {
        try {
            // A failure here arrives as an exception, and its code becomes the result.
            ref->poolMutex = acpOSFactory::mutex("vosk packet pool");
        } catch (const acpException& e) {
            code = e.code;
        }
        if (code == aErrNone) {
            code = aPacketList_Create(ref->pool, &ref->inputList);
        }
        if (code == aErrNone) {
            code = aPacketList_Create(ref->pool, &ref->relayList);
        }
        if (code == aErrNone) {
            code = aPacketList_Create(ref->pool, &ref->keptList);
        }
    }
    // sVosk_Destroy skips every member that is still null, so whichever steps succeeded are
    // undone.
    if (code != aErrNone) {
        // Nothing of a half-made reference can fail to go: it holds no stream yet.
        sVosk_Destroy(ref);
        sFree(ref);
        return aIOInternal_Report(err, code);
    }
    try {
        sOpenDebugLog(ref);
    } catch (const acpException&) {
        // The path is built in a string that may fail to allocate: the link works without
        // its log all the same.
    }
    *out = ref;
    return aIOInternal_Report(err, aErrNone);
}

bool aVosk_GetLibRef(aVosk** out, aErr* err)
{
    return aVosk_GetNamedLibRef(out, "", err);
}

bool aVosk_ReleaseLibRef(aVosk* ref, aErr* err)
{
    if (!aVoskInternal_IsValid(ref)) {
        return aIOInternal_Report(err, aErrParam);
    }
    // From a callback: the drain that called it still uses the reference.
    if (aVoskInternal_HoldsDrain(ref)) {
        return aIOInternal_Report(err, aErrBusy);
    }
    // Tunnelled streams still open outlive the reference: their records are detached here
    // and their operations fail from now on, rather than reaching freed memory.
    const aErr detached = aVoskTunnel_DetachAll(ref);
    // A detach error is reported only when the teardown succeeded, and either error keeps the
    // record from being freed.
    aErr code = sVosk_Destroy(ref);
    if (code == aErrNone) {
        code = detached;
    }
    if (code == aErrNone) {
        sFree(ref);
    }
    // After a failure the dead record stays allocated, so a second release is refused
    // rather than reading freed memory.
    return aIOInternal_Report(err, code);
}

bool aVosk_GetVersion(aVosk* ref, uint32_t* version, aErr* err)
{
    if (!aVoskInternal_IsValid(ref) || version == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    *version = kVersion;
    return aIOInternal_Report(err, aErrNone);
}

bool aVosk_SetStream(aVosk* ref, aStream stream, int which, aErr* err)
{
    if (!aVoskInternal_IsValid(ref) || (which != 0 && which != 1)) {
        return aIOInternal_Report(err, aErrParam);
    }
    // From a callback: the drain that called it is reading the stream.
    if (aVoskInternal_HoldsDrain(ref)) {
        return aIOInternal_Report(err, aErrBusy);
    }
    // field aliases the chosen member, so the swap below writes the record itself. which 0 is the
    // module stream and 1 the relay stream.
    aStream& field = which == 0 ? ref->moduleStream : ref->relayStream;
    // Setting the stream already held does nothing, so it is not destroyed as its own old value. A
    // null stream always passes, so clearing an empty slot still resets its state.
    if (stream != nullptr && stream == field) {
        return aIOInternal_Report(err, aErrNone);
    }
    aVosk_LogDebug(ref, which == 0 ? "aVosk Module Stream Changing" : "aVosk Relay Stream Changing");
    aStream old = nullptr;
    {
        // No drain or write may be using the stream while it is swapped.
        const aVoskInternal_DrainHold drain(ref);
        // Taken after the drain lock, the order the record requires.
        std::lock_guard<std::mutex> write(ref->writeLock);
        old = field;
        field = stream;
        // A new stream starts in step, with nothing half-assembled from the old one.
        aVoskSync& sync = which == 0 ? ref->moduleSync : ref->relaySync;
        sync.phase = 0;
        sync.byte = 0;
        aPacket_Init(which == 0 ? &ref->modulePacket : &ref->relayPacket,
                     which == 0 ? aPacketInternal_kModule : 0);
        aVoskInput& input = which == 0 ? ref->moduleInput : ref->relayInput;
        input.at = 0;
        input.count = 0;
    }
    aErr code = aErrNone;
    // The old stream, already out of the record, is destroyed after both locks are let go, so its
    // close holds up no drain or send.
    if (old != nullptr) {
        aVosk_LogDebug(ref, "aVosk Stream Cleared");
        aStream_Destroy(ref->io, old, &code);
        aVosk_LogDebug(ref, "aVosk Stream Destroyed");
    }
    if (stream != nullptr) {
        aVosk_LogDebug(ref, "aVosk Stream Set");
    }
    return aIOInternal_Report(err, code);
}

bool aVosk_SetHBCallback(aVosk* ref, aVoskHBCallback callback, void* cbRef, aErr* err)
{
    if (!aVoskInternal_IsValid(ref)) {
        return aIOInternal_Report(err, aErrParam);
    }
    // Callback and ref change together, so a drain copying them under this lock never pairs one
    // callback with another's ref.
    std::lock_guard<std::mutex> lock(ref->callbackLock);
    ref->hbCallback = callback;
    ref->hbRef = cbRef;
    return aIOInternal_Report(err, aErrNone);
}

bool aVosk_SetNotifyCmdCallback(aVosk* ref, aVoskNotifyCallback callback, void* cbRef, aErr* err)
{
    if (!aVoskInternal_IsValid(ref)) {
        return aIOInternal_Report(err, aErrParam);
    }
    std::lock_guard<std::mutex> lock(ref->callbackLock);
    ref->notifyCallback = callback;
    ref->notifyRef = cbRef;
    return aIOInternal_Report(err, aErrNone);
}

void aVosk_LogDebug(aVosk* ref, const char* text)
{
    // Held across the check and the write, so lines from several threads do not interleave.
    std::lock_guard<std::mutex> lock(ref->logLock);
    if (ref->debugLog == nullptr) {
        return;
    }
    unsigned long ticks = 0;
    // No line is written when the tick count cannot be read.
    if (aIO_GetMSTicks(ref->io, &ticks, nullptr)) {
        return;
    }
    char line[160];
    // The ticks are printed as a signed 32-bit value padded to eight digits. For example, 1234
    // gives "00001234: text".
    std::snprintf(line, sizeof(line), "%08d: %s", static_cast<int>(static_cast<int32_t>(ticks)), text);
    // The log is a help for the developer: a failed write is not the caller's failure. Each
    // line goes to the file at once, since the lines that matter most are those right before
    // a crash.
    if (!aStream_WriteLine(ref->io, ref->debugLog, line, nullptr)) {
        aStreamFileInternal_Flush(ref->debugLog);
    }
}

bool aVosk_DebugLine(aVosk* ref, const char* text, aErr* err)
{
    if (!aVoskInternal_IsValid(ref) || text == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    aVosk_LogDebug(ref, text);
    return aIOInternal_Report(err, aErrNone);
}

bool aVosk_SendPacket(aVosk* ref, aPacket* packet, aErr* err)
{
    if (!aVoskInternal_IsValid(ref) || !aPacketInternal_IsLive(packet)) {
        return aIOInternal_Report(err, aErrParam);
    }
    aErr code = aErrNone;
    // Refused before the lock, so nothing reaches the stream.
    if (packet->length > aPacketInternal_kMaxData) {
        code = aErrRange;
    } else {
        std::lock_guard<std::mutex> write(ref->writeLock);
        code = ref->moduleStream == nullptr ? aErrIO : aPacket_WriteToStream(packet, ref->moduleStream);
        // Stamped after every attempted write, failed or not, while writeLock is still held.
        ref->wroteAt.store(aVoskWatch::nowNs());
    }
    if (code == aErrNone) {
        aVoskInternal_LogPacket(ref, packet);
    } else {
        aVosk_LogDebug(ref, "send err");
    }
    // Every packet that passed the check above is destroyed, sent or not. A null or dead packet
    // stays with the caller.
    aPacket_Destroy(ref, packet, nullptr);
    return aIOInternal_Report(err, code);
}

aErr aVoskInternal_Send(aVosk* ref, uint8_t address, const uint8_t* data, uint8_t length)
{
    aPacket* packet = nullptr;
    aErr code = aErrNone;
    // aPacket_Create returns true on failure, and its code is returned with no send.
    if (aPacket_Create(ref, address, length, data, &packet, &code)) {
        return code;
    }
    (void)aVosk_SendPacket(ref, packet, &code);
    return code;
}

bool aVosk_SendPackets(aVosk* ref, aPacket** packets, uint32_t count, aErr* err)
{
    if (!aVoskInternal_IsValid(ref)) {
        // The array is freed even when ref is refused, but the packets it points to are not
        // destroyed.
        aMemInternal_Free(packets);
        return aIOInternal_Report(err, aErrParam);
    }
    if (packets == nullptr) {
        // A null array is accepted only with a count of 0.
        return aIOInternal_Report(err, count == 0 ? aErrNone : aErrParam);
    }
    aErr code = aErrNone;
    // Every packet is checked before anything is written, so one dead or overlong packet means
    // none is sent.
    for (uint32_t i = 0; i < count && code == aErrNone; ++i) {
        if (!aPacketInternal_IsLive(packets[i])) {
            code = aErrParam;
        } else if (packets[i]->length > aPacketInternal_kMaxData) {
            code = aErrRange;
        }
    }
    if (code == aErrNone && count != 0) {
        std::lock_guard<std::mutex> write(ref->writeLock);
        // All packets go out in one write under writeLock, so no other sender's packet lands
        // between them.
        code = ref->moduleStream == nullptr ? aErrIO
                                            : aPacket_WritePacketsToStream(packets, count, ref->moduleStream);
        ref->wroteAt.store(aVoskWatch::nowNs());
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Dead entries are skipped. Live ones are destroyed whether or not the write succeeded,
        // and logged only if it did.
        if (!aPacketInternal_IsLive(packets[i])) {
            continue;
        }
        if (code == aErrNone) {
            aVoskInternal_LogPacket(ref, packets[i]);
        }
        aPacket_Destroy(ref, packets[i], nullptr);
    }
    aMemInternal_Free(packets);
    return aIOInternal_Report(err, code);
}
