// A pipe written by one thread and read by another, as the shell's output pipes are: the
// reader sees aErrNotReady while the writer has not caught up and loses or reorders nothing;
// the owner's switch of the empty code ends the reading cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ErrName.h"
#include "LibRef.h"
#include "aStream.h"
#include "aStreamBuffer.h"
#include "aStreamInternal.h"

namespace {

using testkit::fw::LibRef;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = std::chrono::seconds(20);

class Pipe {
public:
    explicit Pipe(void* ref) : mRef(ref)
    {
        if (aStream_CreatePipe(ref, &mStream, nullptr)) {
            throw std::runtime_error("aStream_CreatePipe failed");
        }
    }
    ~Pipe() { aStream_Destroy(mRef, mStream, nullptr); }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    operator aStream() const { return mStream; }

private:
    void* mRef;
    aStream mStream = nullptr;
};

// Writes text in pieces of 1 to 700 bytes (single bytes go through put, the rest through
// write), then tells the reader the end has come.
void writeInPieces(void* ref, aStream pipe, const std::string& text, std::atomic<bool>& failed)
{
    size_t at = 0;
    size_t piece = 1;
    while (at < text.size()) {
        const size_t n = std::min(piece, text.size() - at);
        aErr err = aErrNone;
        if (aStream_Write(ref, pipe, reinterpret_cast<const unsigned char*>(text.data() + at), n, &err)) {
            failed = true;
            break;
        }
        at += n;
        piece = piece * 7 % 701 + 1;
        if (piece % 5 == 0) {
            std::this_thread::yield();
        }
    }
    aStreamBufferInternal_SetEmptyCode(pipe, aErrEOF);
}

std::string sample(size_t lines)
{
    std::string text;
    for (size_t i = 0; i < lines; i++) {
        text += "line " + std::to_string(i) + std::string(i % 97, '.') + (i % 3 == 0 ? "\r\n" : "\n");
    }
    return text;
}

TEST(aStreamPipe, AReaderGetsEveryByteInOrderWhileAWriterFills)
{
    LibRef ref;
    Pipe pipe(ref);
    const std::string text = sample(4000);
    std::atomic<bool> writeFailed{false};
    std::thread writer(writeInPieces, ref.get(), aStream(pipe), std::cref(text), std::ref(writeFailed));

    std::string got;
    std::string piece;
    aErr err = aErrNone;
    size_t want = 1;
    const auto deadline = Clock::now() + kLimit;
    while (Clock::now() < deadline) {
        piece.assign(want, '\0');
        if (!aStream_Read(ref, pipe, reinterpret_cast<unsigned char*>(piece.data()), want, &err)) {
            got += piece;
            want = want * 5 % 613 + 1;
        } else if (err == aErrNotReady) {
            std::this_thread::yield();
        } else {
            break;
        }
    }
    writer.join();
    EXPECT_FALSE(writeFailed.load());
    ASSERT_EQ(err, aErrEOF) << "reading did not end within the limit";
    // The read that met the end holds the last bytes, fewer than it asked for.
    ASSERT_LE(got.size(), text.size());
    const size_t tail = text.size() - got.size();
    ASSERT_LT(tail, want);
    got += piece.substr(0, tail);
    EXPECT_EQ(got, text);
}

TEST(aStreamPipe, LinesReadWhileAWriterFillsComeWholeAndInOrder)
{
    LibRef ref;
    Pipe pipe(ref);
    const std::string text = sample(3000);
    std::vector<std::string> expected;
    for (size_t i = 0; i < 3000; i++) {
        expected.push_back("line " + std::to_string(i) + std::string(i % 97, '.'));
    }
    std::atomic<bool> writeFailed{false};
    std::thread writer(writeInPieces, ref.get(), aStream(pipe), std::cref(text), std::ref(writeFailed));

    std::vector<std::string> lines;
    aErr err = aErrNone;
    const auto deadline = Clock::now() + kLimit;
    char buffer[256];
    while (Clock::now() < deadline) {
        if (!aStream_ReadLine(ref, pipe, buffer, sizeof buffer, &err)) {
            lines.emplace_back(buffer);
        } else if (err == aErrNotReady) {
            std::this_thread::yield();
        } else {
            break;
        }
    }
    writer.join();
    EXPECT_FALSE(writeFailed.load());
    EXPECT_EQ(err, aErrEOF) << "reading did not end within the limit";
    EXPECT_EQ(lines, expected);
}

}  // namespace
