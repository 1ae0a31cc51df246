/*
 * Reads counts of this process from /proc and runs a callable on a thread with a chosen stack; the
 * functions share no state and may be called in any order.
 */
#include "ProcessProbes.h"

#include <dirent.h>
#include <pthread.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace testkit::fw {

long msSince(std::chrono::steady_clock::time_point start)
{
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

namespace {

// Entries of a directory of /proc, without "." and ".."; -1 when it cannot be read.
int entriesOf(const char* path)
{
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        // Entries in these directories are numbers, so the dot test drops only "." and "..".
        if (entry->d_name[0] != '.') {
            count++;
        }
    }
    closedir(dir);
    return count;
}

}  // namespace

int openDescriptorCount()
{
    // The listing includes the descriptor opendir holds while reading, one extra in every call, so
    // counts taken before and after still compare.
    return entriesOf("/proc/self/fd");
}

int threadCount()
{
    return entriesOf("/proc/self/task");
}

int baselineThreadCount()
{
    std::thread([] {}).join();
    return threadCount();
}

void onSmallStack(const std::function<void()>& work, size_t stackBytes)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackBytes);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // The callable is only called, never changed; the const_cast only fits pthread's void*
    // argument, and work outlives the thread because the thread is joined before returning.
    const int made = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work));
    pthread_attr_destroy(&attr);
    if (made != 0) {
        ADD_FAILURE() << "no thread with a small stack: " << std::strerror(made);
        return;
    }
    pthread_join(thread, nullptr);
}

}  // namespace testkit::fw
