/*
 * Wraps std::thread in a heap handle. aThread_Create starts the caller's function through a lambda
 * that drops its result, and turns a failed start into a null return. aThread_Destroy joins and
 * frees the handle.
 */
#include "aThread.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

struct aThread {
    std::thread thread;
};

aThread* aThread_Create(aThreadFunction fn, void* arg)
{
    if (fn == nullptr) {
        return nullptr;
    }
    std::unique_ptr<aThread> handle(new (std::nothrow) aThread);
    if (!handle) {
        return nullptr;
    }
    try {
        // std::thread throws system_error when the thread cannot start, or bad_alloc when memory
        // runs out; both are caught below.
        handle->thread = std::thread([fn, arg] { fn(arg); });
    } catch (const std::system_error&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return handle.release();
}

int aThread_Destroy(aThread** thread)
{
    if (thread == nullptr || *thread == nullptr) {
        return EINVAL;
    }
    std::unique_ptr<aThread> handle(*thread);
    *thread = nullptr;

    int result = 0;
    if (handle->thread.joinable()) {
        try {
            handle->thread.join();
        } catch (const std::system_error& e) {
            // A zero error code becomes EINVAL, so a failed join is never reported as 0.
            result = e.code().value() != 0 ? e.code().value() : EINVAL;
            // A std::thread still joinable at destruction ends the process; let it run
            // on detached instead so the failed join is only reported.
            if (handle->thread.joinable()) {
                handle->thread.detach();
            }
        }
    }
    return result;
}

void aThread_Yield()
{
    // Sleeps instead of calling std::this_thread::yield, so the processor is given up even when no
    // other thread is ready.
    std::this_thread::sleep_for(std::chrono::microseconds(5));
}
