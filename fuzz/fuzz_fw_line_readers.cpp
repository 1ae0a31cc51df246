// The framework's line readers (aStream_ReadLine and acpStringIO::readLine) over a get
// that plays the input one byte at a time, with aErrNotReady, aErrEOF and aErrIO in between.
// The readers take turns on the same stream with block reads (aStream_Read), whose bytes
// given back on aErrNotReady fill the stream's ring for the line readers' look-ahead.
// Beyond "no crash": every call's answer and bytes equal those of a plain model of the
// readers over the same script, so no byte is lost, repeated or reordered except the ones
// the readers drop by design (the byte past a full buffer, XON and XOFF, line ends).
//
// Input: byte 0 sets the buffer of aStream_ReadLine (1 to 48 bytes); bytes 1 and 2 pick the
// reader of each call (bit n of each for calls n, n + 8, ...: 0 and 3 aStream_ReadLine,
// 1 acpStringIO, 2 aStream_Read of 2 to 7 bytes). Then the script: 0xF1 aErrNotReady, 0xF2
// aErrEOF, 0xF3 aErrIO, 0xF0 followed by any byte that byte, any other byte itself. After
// the script the get answers aErrEOF for good.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aIO.h"
#include "aOSSleep.h"
#include "aStream.h"
#include "acpStringIO.h"

// The string reader pauses 1 ms on every aErrNotReady. Nothing here is waited for, and a real
// pause would hold the fuzzer to a few hundred inputs a second.
void aOSInternal_MSSleep(uint64_t) {}

namespace {

struct Event {
    aErr code;
    unsigned char byte;
};

struct Script {
    std::vector<Event> events;
    size_t next = 0;
};

aErr scriptedGet(unsigned char* byte, void* context)
{
    auto* script = static_cast<Script*>(context);
    if (script->next >= script->events.size()) {
        return aErrEOF;
    }
    const Event& event = script->events[script->next++];
    if (event.code == aErrNone) {
        *byte = event.byte;
    }
    return event.code;
}

aErr emptyGet(unsigned char*, void*)
{
    return aErrEOF;
}

struct Answer {
    aErr code;
    std::string text;
};

// The readers as a host reads their documentation, over the same events. A byte given back
// is modelled by not moving past it; an aErrNotReady the get has answered is spent, so it
// leaves the list.
class Model {
public:
    explicit Model(std::vector<Event> events) : mEvents(std::move(events)) {}

    bool atEnd() const { return mCursor >= mEvents.size(); }

    Answer streamReadLine(size_t size)
    {
        const size_t start = mCursor;
        std::string stored;
        for (;;) {
            const Event event = take();
            if (event.code == aErrEOF) {
                return {stored.empty() ? aErrEOF : aErrNone, stored};
            }
            if (event.code == aErrNotReady) {
                return notReady(start);
            }
            if (event.code != aErrNone) {
                return {event.code, stored};
            }
            if (event.byte == '\n') {
                return {aErrNone, stored};
            }
            if (event.byte == '\r') {
                const Event after = take();
                if (after.code == aErrNotReady) {
                    return notReady(start);
                }
                if (after.code == aErrNone && after.byte != '\n') {
                    --mCursor;
                } else if (after.code != aErrNone && after.code != aErrEOF) {
                    return {after.code, stored};
                }
                return {aErrNone, stored};
            }
            if (stored.size() == size - 1) {
                return {aErrNone, stored};
            }
            stored += static_cast<char>(event.byte);
        }
    }

    Answer streamRead(size_t count)
    {
        const size_t start = mCursor;
        std::string got;
        while (got.size() < count) {
            const Event event = take();
            if (event.code == aErrNotReady) {
                return notReady(start);
            }
            if (event.code != aErrNone) {
                return {event.code, got};
            }
            got += static_cast<char>(event.byte);
        }
        return {aErrNone, got};
    }

    Answer stringReadLine()
    {
        std::string text;
        for (;;) {
            const Event event = take();
            if (event.code == aErrNotReady) {
                continue;
            }
            if (event.code != aErrNone) {
                return {event.code, text};
            }
            if (event.byte == '\n') {
                return {aErrNone, text};
            }
            if (event.byte == '\r') {
                // The line has ended; the reader waits through not-ready answers only to see
                // whether an LF follows.
                Event after = take();
                while (after.code == aErrNotReady) {
                    after = take();
                }
                if (after.code == aErrNone && after.byte != '\n') {
                    --mCursor;
                }
                return {aErrNone, text};
            }
            if (event.byte != 0x11 && event.byte != 0x13) {
                text += static_cast<char>(event.byte);
            }
        }
    }

private:
    Event take()
    {
        if (mCursor >= mEvents.size()) {
            return {aErrEOF, 0};
        }
        return mEvents[mCursor++];
    }

    // The spent aErrNotReady is the event just taken; the line read so far comes again.
    Answer notReady(size_t start)
    {
        mEvents.erase(mEvents.begin() + static_cast<std::ptrdiff_t>(mCursor - 1));
        mCursor = start;
        return {aErrNotReady, std::string()};
    }

    std::vector<Event> mEvents;
    size_t mCursor = 0;
};

void* libRef()
{
    static void* ref = [] {
        void* made = nullptr;
        if (aIO_GetLibRef(&made, nullptr)) {
            std::abort();
        }
        return made;
    }();
    return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    const size_t bufferSize = 1 + data[0] % 48;
    const uint8_t readersLow = data[1];
    const uint8_t readersHigh = data[2];

    Script script;
    for (size_t i = 3; i < size; ++i) {
        switch (data[i]) {
        case 0xF0:
            if (++i < size) {
                script.events.push_back({aErrNone, data[i]});
            }
            break;
        case 0xF1:
            script.events.push_back({aErrNotReady, 0});
            break;
        case 0xF2:
            script.events.push_back({aErrEOF, 0});
            break;
        case 0xF3:
            script.events.push_back({aErrIO, 0});
            break;
        default:
            script.events.push_back({aErrNone, data[i]});
            break;
        }
    }
    Model model(script.events);

    void* ref = libRef();
    aStream stream = nullptr;
    if (aStream_Create(ref, scriptedGet, nullptr, nullptr, nullptr, &script, &stream, nullptr)) {
        std::abort();
    }
    aStream empty = nullptr;
    if (aStream_Create(ref, emptyGet, nullptr, nullptr, nullptr, nullptr, &empty, nullptr)) {
        std::abort();
    }
    acpStringIO line(empty);
    aStream_Destroy(ref, empty, nullptr);
    std::vector<char> buffer(bufferSize);

    // Every call takes at least one event or answers aErrEOF at the end; more calls than
    // events means a reader stopped taking them.
    const size_t callLimit = script.events.size() + 2;
    for (size_t call = 0;; ++call) {
        if (call > callLimit) {
            std::abort();
        }
        const unsigned reader = ((readersLow >> (call % 8)) & 1) | (((readersHigh >> (call % 8)) & 1) << 1);
        const bool modelAtEnd = model.atEnd();
        Answer expected;
        Answer got;
        if (reader == 1) {
            expected = model.stringReadLine();
            got.code = line.readLine(stream, 0);
            got.text.assign(line.text(), line.length());
        } else if (reader == 2) {
            const size_t count = 2 + call % 6;
            expected = model.streamRead(count);
            unsigned char block[8];
            std::memset(block, 0xA5, sizeof block);
            aErr code = aErrUnknown;
            const bool failed = aStream_Read(ref, stream, block, count, &code);
            if (failed != (code != aErrNone)) {
                std::abort();
            }
            got.code = code;
            // On a failure only the bytes read before it mean anything.
            got.text.assign(reinterpret_cast<const char*>(block), code == aErrNotReady ? 0 : expected.text.size());
        } else {
            expected = model.streamReadLine(bufferSize);
            aErr code = aErrUnknown;
            const bool failed = aStream_ReadLine(ref, stream, buffer.data(), bufferSize, &code);
            if (failed != (code != aErrNone)) {
                std::abort();
            }
            got.code = code;
            got.text = buffer.data();
            // The buffer holds a C text: a NUL byte of the line ends it there.
            expected.text = expected.text.c_str();
        }
        if (got.code != expected.code || got.text != expected.text) {
            std::abort();
        }
        if (modelAtEnd && expected.code == aErrEOF) {
            break;
        }
    }
    aStream_Destroy(ref, stream, nullptr);
    return 0;
}
