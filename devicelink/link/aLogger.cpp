#include "aLogger.h"

#include <atomic>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

constexpr uint16_t kLoggerCheck = 0xDEED;

}  // namespace

struct aLogger {
    uint32_t source;
    aLoggerCallback callback;
    aFile file;
    std::thread worker;
    std::atomic<bool> running{false};
    uint16_t check;
    // Serialises the controlling calls; never taken by the worker.
    std::mutex control;
};

namespace {

// The logger whose worker runs on this thread, so that a callback calling back into its
// own logger is recognised without touching the thread handle the controller writes.
thread_local const aLogger* tWorkerOf = nullptr;

bool sValid(const aLogger* logger)
{
    return logger != nullptr && logger->check == kLoggerCheck;
}

bool sOnWorker(const aLogger* logger)
{
    return tWorkerOf == logger;
}

void sWork(aLogger* logger)
{
    tWorkerOf = logger;
    while (logger->running.load()) {
        logger->callback(logger->file, logger->source);
    }
    tWorkerOf = nullptr;
}

// Stops and joins the worker; call with control held, not from the worker.
aErr sStop(aLogger* logger)
{
    if (!logger->running.load()) {
        return aErrNone;
    }
    logger->running.store(false);
    try {
        logger->worker.join();
    } catch (const std::system_error&) {
        return aErrUnknown;
    }
    return aErrNone;
}

// A controlling call: refused for an invalid logger, otherwise change runs with control
// held. From inside the logger's own callback it changes nothing and succeeds. There an
// enable finds the logger running, or being stopped by a controller that holds the lock
// and waits for this very thread; a disable would have the worker wait for itself to end.
template <typename Change>
aErr sControl(aLogger* logger, Change change)
{
    if (!sValid(logger)) {
        return aErrParam;
    }
    if (sOnWorker(logger)) {
        return aErrNone;
    }
    std::lock_guard<std::mutex> lock(logger->control);
    return change();
}

}  // namespace

aLogger* aLogger_Create(uint32_t source, aLoggerCallback callback, const char* path)
{
    // Without a callback the worker would have nothing to call.
    if (callback == nullptr) {
        return nullptr;
    }
    aFile file = aFile_Open(path, aFILE_MODE_APPEND);
    if (file == nullptr) {
        return nullptr;
    }
    if (aFile_SetUnbuffered(file) != aErrNone) {
        aFile_Close(&file);
        return nullptr;
    }
    aLogger* logger = new (std::nothrow) aLogger;
    if (logger == nullptr) {
        aFile_Close(&file);
        return nullptr;
    }
    logger->source = source;
    logger->callback = callback;
    logger->file = file;
    logger->check = kLoggerCheck;
    return logger;
}

aErr aLogger_Enable(aLogger* logger)
{
    return sControl(logger, [logger] {
        if (logger->running.load()) {
            return aErrNone;
        }
        logger->running.store(true);
        try {
            logger->worker = std::thread(sWork, logger);
        } catch (const std::system_error&) {
            logger->running.store(false);
            return aErrResource;
        }
        return aErrNone;
    });
}

aErr aLogger_Disable(aLogger* logger)
{
    return sControl(logger, [logger] { return sStop(logger); });
}

aErr aLogger_Destroy(aLogger** logger)
{
    if (logger == nullptr || !sValid(*logger)) {
        return aErrNone;
    }
    aLogger* record = *logger;
    // Freeing the record under its own running worker would pull it from under the loop.
    if (sOnWorker(record)) {
        return aErrBusy;
    }
    {
        std::lock_guard<std::mutex> lock(record->control);
        const aErr stopped = sStop(record);
        if (stopped != aErrNone) {
            return stopped;
        }
        aFile_Close(&record->file);
        record->check = 0;
    }
    delete record;
    *logger = nullptr;
    return aErrNone;
}
