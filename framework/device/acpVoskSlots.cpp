// acpVosk's store slots: whole-stream copies into and out of TEA slots, run on the link thread
// (the TEA streams use the link directly), and the store-slot commands, run on the caller's
// thread through the inbound list like the device commands.
#include <stdio.h>

#include <chrono>
#include <initializer_list>
#include <new>

#include "aEntityClass.h"
#include "aIOInternal.h"
#include "aVoskInternal.h"
#include "aZevaru.h"
#include "acpException.h"
#include "acpVosk.h"
#include "acpVoskInternal.h"
#include "acpVoskSlotsInternal.h"

namespace {

// How often a caller waiting for a copy looks whether the link thread is still there; the
// copy's end wakes it at once.
constexpr std::chrono::milliseconds kCopyLook(10);
// A handle no open gave.
constexpr uint8_t kNoHandle = 255;
// The most data bytes of one store-slot read or write chunk.
constexpr unsigned long kChunk = 5;
// How often a read request goes out again after an unanswered one before the read gives up.
constexpr int kReadResends = 3;

void sPublish(acpVosk* connection, std::atomic<int32_t>& result, std::atomic<bool>& done, aErr code)
{
    result.store(static_cast<int32_t>(code));
    done.store(true);
    try {
        // Taken so the waiter cannot miss the notification between its look and its wait.
        std::lock_guard<std::mutex> hold(connection->mArrivalMutex);
    } catch (...) {
        // The caller still sees the flag on its next look.
    }
    connection->mArrival.notify_all();
}

void sPrintFailure(aErr code, const char* what)
{
    printf("error %d: %s\n", static_cast<int>(code), what);
    fflush(stdout);
}

// Waits for the copy posted to the link thread. The thread gone, nobody will finish it.
aErr sAwaitCopy(acpVosk& connection, std::atomic<int32_t>& result, std::atomic<bool>& done)
{
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(connection.mArrivalMutex);
            (void)connection.mArrival.wait_for(hold, kCopyLook, [&done] { return done.load(); });
        }
        if (done.load()) {
            return static_cast<aErr>(result.load());
        }
        if (acpVoskInternal_LinkEnded(&connection)) {
            result.store(static_cast<int32_t>(aErrConnection));
            return aErrConnection;
        }
    }
}

// A link thread that never ran or has ended takes no copy.
bool sLinkGone(const acpVosk& connection)
{
    return connection.mThread == nullptr || !connection.mRunning.load() || acpVoskInternal_LinkEnded(&connection);
}

// Asked on the link thread itself (from a delegate or a message it runs): the copy would
// queue behind the very call that waits for it, and a copy of another caller holding the
// turn would wait for that call too. The result fields belong to that other copy. Asked from
// a callback that a relay write's drain runs: the copy, which drains on the link thread,
// would wait for that drain to end, which waits for the copy.
bool sOnLinkThread(const acpVosk& connection)
{
    return acpVoskInternal_OnReceivingThread(connection);
}

// An answer taken out of the inbound list; the caller's, deleted here.
class Answer {
public:
    explicit Answer(acpPacket* packet) : mPacket(packet) {}
    ~Answer() { delete mPacket; }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    bool none() const { return mPacket == nullptr; }
    uint8_t length() const { return mPacket != nullptr ? mPacket->getLength() : 0; }
    // Byte i of the answer; only asked for below length().
    uint8_t at(uint8_t i) const { return mPacket->getData()[i]; }
    bool error() const { return length() >= 2 && (at(1) & acpVoskSlot_kErrorBit) != 0; }
    // The module's code in byte i of an error answer; a reply too short to carry it is
    // broken, and nothing past its end is read.
    aErr code(uint8_t i) const { return length() > i ? static_cast<aErr>(at(i)) : aErrIO; }

private:
    acpPacket* mPacket;
};

acpVoskSlot_Request sRequest(std::initializer_list<uint8_t> bytes)
{
    acpVoskSlot_Request request = {};
    for (const uint8_t byte : bytes) {
        request.data[request.length++] = byte;
    }
    return request;
}

// Posts the request; the packet layer's code when it cannot be made (nothing sent).
aErr sPost(acpVosk& connection, uint8_t address, const acpVoskSlot_Request& request)
{
    return acpVoskInternal_Post(connection, address, request.length, request.data);
}

// Posts the request and awaits its answer (none: null) within the connection's timeout.
aErr sAsk(acpVosk& connection, uint8_t address, const acpVoskSlot_Request& request, acpPacket** answer)
{
    const aErr code = sPost(connection, address, request);
    if (code != aErrNone) {
        return code;
    }
    *answer = connection.awaitPacket(acpVoskSlot_SlotFilter, &request);
    return aErrNone;
}

aErr sSlotValue(acpVosk& connection, uint8_t sub, uint8_t address, uint8_t store, uint8_t slot, uint16_t& value)
{
    acpPacket* taken = nullptr;
    const aErr posted = sAsk(connection, address, sRequest({acpVoskSlot_kCommand, sub, store, slot}), &taken);
    if (posted != aErrNone) {
        return posted;
    }
    Answer answer(taken);
    if (answer.none()) {
        // A module that stopped answering must not pass for an empty slot.
        return aErrTimeout;
    }
    if (answer.error()) {
        return answer.code(4);
    }
    if (answer.length() == 6) {
        const uint8_t bytes[2] = {answer.at(4), answer.at(5)};
        value = static_cast<uint16_t>(aZevaru_RetrieveShort(bytes));
        return aErrNone;
    }
    return aErrAsyncReturn;
}

// The caller's side of a slot copy: one copy at a time per connection, the copy's message
// (of the given class) handed to post for the link thread, then the wait for its result in
// result and done. verb names the copy in the log line.
template <class Message, class Post>
aErr sCopySlot(acpVosk& connection, std::atomic<int32_t>& result, std::atomic<bool>& done, const char* verb,
               aStream stream, uint8_t address, uint8_t slot, Post post)
{
    if (sOnLinkThread(connection)) {
        return aErrBusy;
    }
    std::lock_guard<std::mutex> turn(connection.mSlotCopyLock);
    if (sLinkGone(connection)) {
        result.store(static_cast<int32_t>(aErrConnection));
        return aErrConnection;
    }
    done.store(false);
    result.store(static_cast<int32_t>(aErrNotReady));
    try {
        acpString text;
        text.format("%s slot %d on module %d", verb, static_cast<int>(slot), static_cast<int>(address));
        connection.log(text);
    } catch (...) {
        // The log line is a help for the developer; the copy goes ahead without it.
    }
    Message* message = new (std::nothrow) Message(&connection, connection.mLink, stream, address, slot);
    if (message == nullptr) {
        result.store(static_cast<int32_t>(aErrMemory));
        return aErrMemory;
    }
    post(message);
    return sAwaitCopy(connection, result, done);
}

// A store-slot method's body with the link's own failures (the clock, a post the thread
// refused) turned into their codes.
template <class Body>
aErr sGuarded(Body body)
{
    try {
        return body();
    } catch (const acpException& e) {
        return e.code;
    } catch (aErr code) {
        return code;
    } catch (...) {
        return aErrUnknown;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Filter

bool acpVoskSlot_SlotFilter(uint8_t, const uint8_t* data, uint8_t length, const void* ref)
{
    const acpVoskSlot_Request* request = static_cast<const acpVoskSlot_Request*>(ref);
    if (request == nullptr || request->length < 3 || length < 4 || data[0] != acpVoskSlot_kCommand) {
        return false;
    }
    const uint8_t sub = request->data[1];
    if (sub == 0 || sub > acpVoskSlot_kClose || (data[1] & static_cast<uint8_t>(~acpVoskSlot_kErrorBit)) != sub) {
        return false;
    }
    if (sub <= acpVoskSlot_kOpenWrite) {
        return request->length >= 4 && data[2] == request->data[2] && data[3] == request->data[3];
    }
    return data[2] == request->data[2];
}

// ---------------------------------------------------------------------------------------
// Slot copies on the link thread

acpSlotCopyMessage::acpSlotCopyMessage(acpVosk* connection, aVosk* ref, aStream stream, uint8_t address,
                                       uint8_t slot)
    : mConnection(connection), mRef(ref), mStream(stream), mAddress(address), mSlot(slot), mResult(aErrConnection)
{
    ++mConnection->mSlotCopies;
}

acpSlotCopyMessage::~acpSlotCopyMessage()
{
    --mConnection->mSlotCopies;
}

acpLoadSlotMessage::acpLoadSlotMessage(acpVosk* connection, aVosk* ref, aStream source, uint8_t address,
                                       uint8_t slot)
    : acpSlotCopyMessage(connection, ref, source, address, slot)
{
}

acpLoadSlotMessage::~acpLoadSlotMessage()
{
    sPublish(mConnection, mConnection->mLoadResult, mConnection->mLoadDone, mResult);
}

void acpLoadSlotMessage::process()
{
    try {
        aStream slot = nullptr;
        aErr code = aErrNone;
        if (aVosk_CreateTEAFileOutput(mRef, mAddress, mSlot, &slot, &code)) {
            // A store media error at the open is the module's answer, not a failure to report.
            if (code != aErrConfiguration) {
                sPrintFailure(code, "initializing slot for loading");
            }
            mResult = code;
            return;
        }
        aErr copied = aErrNone;
        if (aStream_Flush(mRef->io, mStream, slot, &copied)) {
            sPrintFailure(copied, "writing to slot");
        }
        aErr closed = aErrNone;
        (void)aStream_Destroy(mRef->io, slot, &closed);
        // The copy's failure says more than what the close made of a half-written file.
        mResult = copied != aErrNone ? copied : closed;
    } catch (const acpException& e) {
        mResult = e.code;
    } catch (...) {
        mResult = aErrUnknown;
    }
}

acpUnloadSlotMessage::acpUnloadSlotMessage(acpVosk* connection, aVosk* ref, aStream target, uint8_t address,
                                           uint8_t slot)
    : acpSlotCopyMessage(connection, ref, target, address, slot)
{
}

acpUnloadSlotMessage::~acpUnloadSlotMessage()
{
    sPublish(mConnection, mConnection->mUnloadResult, mConnection->mUnloadDone, mResult);
}

void acpUnloadSlotMessage::process()
{
    try {
        aStream slot = nullptr;
        aErr code = aErrNone;
        if (aVosk_CreateTEAFileInput(mRef, mAddress, mSlot, &slot, &code)) {
            if (code != aErrConfiguration) {
                sPrintFailure(code, "initializing slot for unloading");
            }
            mResult = code;
            return;
        }
        aErr copied = aErrNone;
        if (aStream_Flush(mRef->io, slot, mStream, &copied)) {
            sPrintFailure(copied, "reading from slot");
        }
        aErr closed = aErrNone;
        (void)aStream_Destroy(mRef->io, slot, &closed);
        // Only a sum that disagrees with a complete copy fails it; a check the module left
        // unanswered says nothing about the bytes.
        mResult = copied != aErrNone ? copied : (closed == aErrRead ? aErrRead : aErrNone);
    } catch (const acpException& e) {
        mResult = e.code;
    } catch (...) {
        mResult = aErrUnknown;
    }
}

aErr acpVosk::loadSlot(void* stream, uint8_t address, uint8_t slot)
{
    if (mLink == nullptr) {
        throw acpException(aErrConfiguration, "link stream not created before load");
    }
    return sCopySlot<acpLoadSlotMessage>(*this, mLoadResult, mLoadDone, "loading", static_cast<aStream>(stream),
                                         address, slot, [this](acpMessage* message) {
                                             ++mQueued;
                                             mThread->sendMessage(message, true);
                                             wake();
                                         });
}

aErr acpVosk::unloadSlot(uint8_t address, uint8_t slot, void* stream)
{
    if (mLink == nullptr) {
        throw acpException(aErrConfiguration, "link stream not created before unload");
    }
    return sCopySlot<acpUnloadSlotMessage>(*this, mUnloadResult, mUnloadDone, "unloading",
                                           static_cast<aStream>(stream), address, slot, [this](acpMessage* message) {
                                               ++mQueued;
                                               mThread->sendMessage(message, true);
                                               wake();
                                           });
}

// ---------------------------------------------------------------------------------------
// Store-slot commands

aErr acpVosk::storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, uint16_t& capacity)
{
    if (mLink == nullptr) {
        throw acpException(aErrConfiguration, "link stream not created before getting slot capacity");
    }
    return sGuarded([&] { return sSlotValue(*this, acpVoskSlot_kCapacity, address, store, slot, capacity); });
}

aErr acpVosk::storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, uint16_t& size)
{
    if (mLink == nullptr) {
        throw acpException(aErrConfiguration, "link stream not created before getting slot size");
    }
    return sGuarded([&] { return sSlotValue(*this, acpVoskSlot_kSize, address, store, slot, size); });
}

aErr acpVosk::loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data, unsigned long length)
{
    if (mLink == nullptr) {
        throw acpException(aErrConfiguration, "link stream not created before unload");
    }
    if (data == nullptr && length != 0) {
        return aErrParam;
    }
    return sGuarded([&]() -> aErr {
        aErr result = aErrNone;
        uint8_t handle = kNoHandle;
        {
            acpPacket* taken = nullptr;
            result = sAsk(*this, address, sRequest({acpVoskSlot_kCommand, acpVoskSlot_kOpenWrite, store, slot}), &taken);
            if (result != aErrNone) {
                return result;
            }
            Answer answer(taken);
            if (answer.none()) {
                // Nothing more goes to a module that did not take the open.
                return aErrTimeout;
            }
            if (answer.error()) {
                return answer.code(4);
            }
            if (answer.length() == 5) {
                handle = answer.at(4);
            }
        }
        uint8_t total = 0;
        for (unsigned long sent = 0; sent < length && result == aErrNone;) {
            const unsigned long count = length - sent < kChunk ? length - sent : kChunk;
            acpVoskSlot_Request request = sRequest({acpVoskSlot_kCommand, acpVoskSlot_kWrite, handle});
            uint8_t sum = 0;
            for (unsigned long i = 0; i < count; ++i) {
                request.data[request.length++] = data[sent + i];
                sum = static_cast<uint8_t>(sum + data[sent + i]);
            }
            total = static_cast<uint8_t>(total + sum);
            sent += count;
            acpPacket* taken = nullptr;
            result = sAsk(*this, address, request, &taken);
            if (result != aErrNone) {
                break;
            }
            Answer answer(taken);
            if (answer.none()) {
                result = aErrTimeout;
            } else if (answer.error()) {
                result = answer.code(3);
            } else if (answer.length() == 4 && answer.at(3) != sum) {
                result = aErrIO;
            }
        }
        if (handle == kNoHandle) {
            return result;
        }
        acpPacket* taken = nullptr;
        const aErr posted = sAsk(*this, address, sRequest({acpVoskSlot_kCommand, acpVoskSlot_kClose, handle}), &taken);
        if (posted != aErrNone) {
            return result != aErrNone ? result : posted;
        }
        Answer answer(taken);
        if (answer.none()) {
            return result;
        }
        if (answer.error()) {
            return answer.code(3);
        }
        if (answer.length() != 4) {
            return aErrIO;
        }
        return result != aErrNone ? result : (answer.at(3) == total ? aErrNone : aErrIO);
    });
}

aErr acpVosk::unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer, unsigned long size,
                              unsigned long* count)
{
    if (mLink == nullptr) {
        throw acpException(aErrConfiguration, "link stream not created before unload");
    }
    if (buffer == nullptr && size != 0) {
        return aErrParam;
    }
    return sGuarded([&]() -> aErr {
        uint16_t slotSize = 0;
        aErr error = storeSlotSize(address, store, slot, slotSize);
        uint8_t handle = kNoHandle;
        if (error == aErrNone) {
            acpPacket* taken = nullptr;
            error = sAsk(*this, address, sRequest({acpVoskSlot_kCommand, acpVoskSlot_kOpenRead, store, slot}), &taken);
            if (error != aErrNone) {
                return error;
            }
            Answer answer(taken);
            if (answer.none()) {
                return aErrTimeout;
            }
            if (answer.error()) {
                error = answer.code(4);
            } else if (answer.length() == 5) {
                handle = answer.at(4);
            } else {
                error = aErrAsyncReturn;
            }
        }
        const unsigned long wanted = slotSize < size ? slotSize : size;
        unsigned long arrived = 0;
        int unanswered = 0;
        const acpVoskSlot_Request request = sRequest({acpVoskSlot_kCommand, acpVoskSlot_kRead, handle});
        while (error == aErrNone && arrived < wanted) {
            // A late answer to an earlier request would pass for the next chunk.
            (void)dropPackets(acpVoskSlot_SlotFilter, &request);
            acpPacket* taken = nullptr;
            error = sAsk(*this, address, request, &taken);
            if (error != aErrNone) {
                break;
            }
            Answer answer(taken);
            if (answer.none()) {
                if (++unanswered > kReadResends) {
                    error = aErrTimeout;
                }
                continue;
            }
            unanswered = 0;
            if (answer.error()) {
                error = answer.code(3);
            } else if (answer.length() < 4) {
                error = aErrAsyncReturn;
            } else {
                for (uint8_t i = 3; i < answer.length() && arrived < size; ++i) {
                    buffer[arrived++] = answer.at(i);
                }
            }
        }
        if (handle != kNoHandle) {
            acpPacket* taken = nullptr;
            const aErr posted =
                sAsk(*this, address, sRequest({acpVoskSlot_kCommand, acpVoskSlot_kClose, handle}), &taken);
            Answer answer(taken);
            aErr closed = posted;
            if (closed == aErrNone && !answer.none()) {
                if (answer.length() != 4) {
                    closed = aErrIO;
                } else if (answer.error()) {
                    closed = answer.code(3);
                }
            }
            if (error == aErrNone) {
                error = closed;
            }
        }
        if (error != aErrNone) {
            return error;
        }
        if (count != nullptr) {
            *count = wanted;
        }
        return slotSize > size ? aErrOverrun : aErrNone;
    });
}

namespace {

// The STORE entity's enable or disable request and its answer: request code out, answer code
// back from the module for the store (the low five bits of its index byte).
aErr sSwitchStoreSlot(acpVosk& connection, uint8_t address, uint8_t store, uint8_t slot, uint8_t requestCode,
                      uint8_t answerCode)
{
    const acpVoskSlot_Request request =
        sRequest({acpVoskSlot_kStoreEntity, requestCode, static_cast<uint8_t>(store | 0x20), slot});
    const aErr posted = sPost(connection, address, request);
    if (posted != aErrNone) {
        return posted;
    }
    aEntityClass::replyPattern pattern = {address, acpVoskSlot_kStoreEntity, answerCode,
                                          static_cast<uint8_t>(store & 0x1F), 0};
    Answer answer(connection.awaitPacket(aEntityClass::sUEIFilter, &pattern));
    if (answer.none()) {
        return aErrTimeout;
    }
    return (answer.at(2) & 0x80) != 0 ? answer.code(3) : aErrNone;
}

}  // namespace

aErr acpVosk::enableStoreSlot(uint8_t address, uint8_t store, uint8_t slot)
{
    if (mLink == nullptr || mLock == nullptr) {
        return aErrConnection;
    }
    return sGuarded(
        [&] { return sSwitchStoreSlot(*this, address, store, slot, acpVoskSlot_kEnable, acpVoskSlot_kEnabled); });
}

aErr acpVosk::disableStoreSlot(uint8_t address, uint8_t store, uint8_t slot)
{
    if (mLink == nullptr || mLock == nullptr) {
        return aErrConnection;
    }
    return sGuarded(
        [&] { return sSwitchStoreSlot(*this, address, store, slot, acpVoskSlot_kDisable, acpVoskSlot_kDisabled); });
}
