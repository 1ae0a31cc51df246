// Sets one of the library's tunable limits (a wait, a time limit) for the life of the object
// and puts the value it found back afterwards, so a test may shorten a 30 s wait without
// leaving it short for the tests after it, even when it ends early on a failed assertion.
#ifndef TESTKIT_FW_LIMITFOR_H
#define TESTKIT_FW_LIMITFOR_H

#include <atomic>
#include <type_traits>

namespace testkit::fw {

template <class T>
class LimitFor {
public:
    // The value's type is taken from the limit, so a plain literal may be given.
    LimitFor(std::atomic<T>& limit, std::type_identity_t<T> value) : m_limit(limit), m_saved(limit.exchange(value)) {}
    ~LimitFor() { m_limit.store(m_saved); }
    LimitFor(const LimitFor&) = delete;
    LimitFor& operator=(const LimitFor&) = delete;

private:
    std::atomic<T>& m_limit;
    T m_saved;
};

}  // namespace testkit::fw

#endif
