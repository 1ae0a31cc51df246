// The fuzz input taken one byte at a time off its front; 0 once it is used up, so a target
// can read as many bytes as it likes.
#ifndef FUZZ_FWFUZZINPUT_H
#define FUZZ_FWFUZZINPUT_H

#include <cstddef>
#include <cstdint>

struct FwFuzzInput {
    const uint8_t* data;
    size_t size;
    uint8_t byte()
    {
        if (size == 0) {
            return 0;
        }
        --size;
        return *data++;
    }
};

#endif
