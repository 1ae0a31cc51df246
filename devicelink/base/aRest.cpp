#include "aRest.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

// The steady clock is CLOCK_MONOTONIC here, which the timer counts on too.

aRest::aRest()
    : mTimer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      mEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

aRest::~aRest()
{
    if (mTimer >= 0) {
        close(mTimer);
    }
    if (mEvent >= 0) {
        close(mEvent);
    }
}

void aRest::endAt(int64_t atNs)
{
    if (mTimer < 0) {
        return;
    }
    // An all-zero time would disarm the timer rather than end the rest.
    atNs = std::max<int64_t>(atNs, 1);
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(atNs / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(atNs % 1000000000);
    timerfd_settime(mTimer, TFD_TIMER_ABSTIME, &when, nullptr);
}

void aRest::wake()
{
    if (mEvent < 0) {
        return;
    }
    const uint64_t one = 1;
    // Fails only when the count is already near its top: the rest ends all the same.
    [[maybe_unused]] const ssize_t written = write(mEvent, &one, sizeof one);
}

void aRest::rest(int maxMs)
{
    if (!usable()) {
        return;
    }
    pollfd fds[2] = {{mTimer, POLLIN, 0}, {mEvent, POLLIN, 0}};
    while (poll(fds, 2, std::max(maxMs, 0)) < 0 && errno == EINTR) {
    }
    // Whatever ended the rest is used up, so that the next one waits again.
    uint64_t count = 0;
    [[maybe_unused]] ssize_t got = read(mTimer, &count, sizeof count);
    got = read(mEvent, &count, sizeof count);
}
