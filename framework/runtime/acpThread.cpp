#include "acpThread.h"

#include <mutex>
#include <new>

#include "acpMessage.h"
#include "acpRunable.h"
#include "acpThreadInternal.h"
#include "aMemoryInternal.h"
#include "aOSSleep.h"

namespace {

// Objects left to threads that would not stop: their thread objects and runnables that owned
// them (a shell). Such threads are rare (each one is a bug in its runnable), so a small table
// will do; past it every such object is kept, which costs memory but never frees one a thread
// still uses.
constexpr int kKeptSlots = 64;
std::mutex sKeptLock;
const void* sKept[kKeptSlots];
int sKeptCount = 0;
bool sKeepAll = false;

}  // namespace

void aThreadInternal_Keep(const void* object) noexcept
{
    std::lock_guard<std::mutex> guard(sKeptLock);
    if (sKeptCount < kKeptSlots) {
        sKept[sKeptCount++] = object;
    } else {
        sKeepAll = true;
    }
}

bool aThreadInternal_IsKept(const void* object) noexcept
{
    std::lock_guard<std::mutex> guard(sKeptLock);
    if (sKeepAll) {
        return true;
    }
    for (int i = 0; i < sKeptCount; ++i) {
        if (sKept[i] == object) {
            return true;
        }
    }
    return false;
}

acpRunable::acpRunable() = default;

acpRunable::~acpRunable() = default;

acpMessage::acpMessage() : mThread(nullptr), mReplyCondition(nullptr), mReplied(nullptr)
{
}

acpMessage::~acpMessage()
{
    if (mThread != nullptr) {
        mThread->sync(this);
    }
}

acpThread::acpThread(const char* name)
    : mRunning(false),
      mDone(false),
      mThreadId(static_cast<pthread_t>(-1)),
      mStarterId(static_cast<pthread_t>(-1)),
      mRunable(nullptr),
      mQueue(),
      mName(name)
{
}

acpThread::~acpThread()
{
    if (aThreadInternal_IsKept(this)) {
        return;
    }
    // A subclass normally empties the queue itself while it can still release senders.
    // Whatever is left here has no thread to report to any more.
    while (acpMessage* message = mQueue.removeTail()) {
        message->mThread = nullptr;
        delete message;
    }
    mQueue.~acpList<acpMessage>();
    mName.~acpString();
}

bool acpThread::isDone()
{
    return mDone.load();
}

// What a thread object answers once only this base is left of it: the runnable of a thread
// that would not stop may still be in its loop, and must neither crash nor spin.

void acpThread::start(acpRunable*)
{
}

void acpThread::sendMessage(acpMessage* message, bool)
{
    // Nobody will process it; a synchronous sender is released by the deletion at once.
    delete message;
}

acpMessage* acpThread::getMessage()
{
    return nullptr;
}

bool acpThread::yield(unsigned long ms)
{
    if (ms == 0) {
        return false;
    }
    constexpr unsigned long kRestMS = 10;
    aOSInternal_MSSleep(ms < kRestMS ? ms : kRestMS);
    return true;
}

bool acpThread::isThreadContext()
{
    return pthread_equal(pthread_self(), mThreadId.load()) != 0;
}

void acpThread::sync(acpMessage*)
{
}

bool acpThread::handleMessage()
{
    acpMessage* message = getMessage();
    if (message == nullptr) {
        return false;
    }
    // Deleted even when process() throws, so a synchronous sender is released at once.
    struct Deleter {
        acpMessage* message;
        ~Deleter() { delete message; }
    } deleter{message};
    message->process();
    return true;
}

void* acpThread::operator new(size_t size) noexcept
{
    return aMemInternal_Alloc(size);
}

void acpThread::operator delete(void* block) noexcept
{
    if (block != nullptr && !aThreadInternal_IsKept(block)) {
        aMemInternal_Free(block);
    }
}
