// A thread's rest that other threads put off without waking it.
//
// A thread that is to take over something soon after others stopped using it could look
// on a short period, or be woken by every user as it leaves; either way it wakes again and
// again while the users go on, and on a virtual machine a wake-up costs more than a whole
// exchange with a device. Here the users move the end of its rest later instead (a system
// call, no wake-up), so that it wakes once, when they have left it alone long enough.
#pragma once

#include <cstdint>

class aRest {
public:
    aRest();
    ~aRest();
    aRest(const aRest&) = delete;
    aRest& operator=(const aRest&) = delete;

    // False when the system gave no timer or event for it: it cannot be used then.
    bool usable() const { return mTimer >= 0 && mEvent >= 0; }

    // The rest ends at atNs, on the steady clock (a time already past ends it at once),
    // instead of when it was to end before.
    void endAt(int64_t atNs);
    // Ends the rest under way, or else the next one, at once.
    void wake();
    // Rests until the end set passes, a wake() or maxMs, whichever comes first.
    void rest(int maxMs);

private:
    int mTimer = -1;
    int mEvent = -1;
};
