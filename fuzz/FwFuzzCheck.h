// A framework fuzz target's own checks beyond "no crash": a broken expectation aborts, so the
// fuzzer reports it and keeps the input that shows it.
#ifndef FUZZ_FWFUZZCHECK_H
#define FUZZ_FWFUZZCHECK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fwfuzz {

inline void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// The same, first naming the broken expectation on stderr as "target: what".
inline void check(bool condition, const char* target, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "%s: %s\n", target, what);
        std::abort();
    }
}

// check(condition, what) for one target: `constexpr fwfuzz::NamedCheck check{"fuzz_x"};`.
struct NamedCheck {
    const char* target;

    void operator()(bool condition, const char* what) const { fwfuzz::check(condition, target, what); }
};

// A caller's buffer of count bytes (0 included), each set to fill, between guard bytes that a
// write past either end changes.
class Fenced {
public:
    static constexpr uint8_t kGuard = 0xA5;
    static constexpr size_t kPad = 8;

    Fenced(size_t count, uint8_t fill) : m_count(count), m_fill(fill), m_bytes(count + 2 * kPad, kGuard)
    {
        std::memset(m_bytes.data() + kPad, fill, count);
    }
    uint8_t* data() { return m_bytes.data() + kPad; }
    size_t size() const { return m_count; }
    void checkGuards() const
    {
        for (size_t i = 0; i < kPad; ++i) {
            check(m_bytes[i] == kGuard && m_bytes[kPad + m_count + i] == kGuard);
        }
    }
    // True while no byte of the buffer was written with anything but its fill.
    bool untouched() const
    {
        for (size_t i = 0; i < m_count; ++i) {
            if (m_bytes[kPad + i] != m_fill) {
                return false;
            }
        }
        return true;
    }

private:
    size_t m_count;
    uint8_t m_fill;
    std::vector<uint8_t> m_bytes;
};

}  // namespace fwfuzz

#endif
