// Streams over files in file areas: what an input stream delivers (however it is read), what
// an output stream leaves in the file, and the codes of opens, writes and closes that fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <string>

#include "AreaTree.h"
#include "ErrName.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "ProcessProbes.h"
#include "aStream.h"
#include "aStreamFile.h"
#include "aStreamInternal.h"
#include "acpException.h"

namespace {

using testkit::fw::AreaTree;
using testkit::fw::FailAllocations;
using testkit::fw::LibRef;
using testkit::fw::openDescriptorCount;

// Bytes of every value, in an order that repeats only after a long stretch, so a byte
// delivered twice, lost or out of place shows.
std::string pattern(size_t size)
{
    std::string text(size, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245 + 12345;
        text[i] = static_cast<char>(x >> 24);
    }
    return text;
}

struct Opened {
    bool failed;
    aErr code;
    aStream stream;
};

Opened openInput(void* ref, const std::string& name, aFileArea area)
{
    Opened o{true, aErrUnknown, nullptr};
    o.failed = aStream_CreateFileInput(ref, name.c_str(), area, &o.stream, &o.code);
    return o;
}

Opened openOutput(void* ref, const std::string& name, aFileArea area)
{
    Opened o{true, aErrUnknown, nullptr};
    o.failed = aStream_CreateFileOutput(ref, name.c_str(), area, &o.stream, &o.code);
    return o;
}

// The whole stream, read in requests of the given sizes in turn, up to aErrEOF.
std::string readAll(void* ref, aStream stream, std::initializer_list<size_t> requests, aErr& last)
{
    std::string text;
    for (;;) {
        for (size_t request : requests) {
            std::string buffer(request, '\0');
            aErr code = aErrUnknown;
            if (aStream_Read(ref, stream, reinterpret_cast<unsigned char*>(buffer.data()), request, &code)) {
                last = code;
                return text;
            }
            text += buffer;
        }
    }
}

TEST(aStream_CreateFileInput, DeliversTheFileByteForByteHoweverItIsRead)
{
    LibRef ref;
    AreaTree tree;
    // Longer than what one look ahead at the file takes, and not a multiple of it.
    const std::string content = pattern(100000);
    tree.write(aFileAreaUser, "data.bin", content);

    const struct {
        const char* label;
        std::initializer_list<size_t> requests;
        size_t largest;
    } cases[] = {
        {"one byte a call", {1}, 1},
        {"blocks of 64 KiB", {65536}, 65536},
        {"odd sizes", {7, 4093, 1, 16385, 3}, 16385},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Opened in = openInput(ref, "data.bin", aFileAreaUser);
        ASSERT_FALSE(in.failed) << testkit::fw::errName(in.code);
        aErr last = aErrNone;
        const std::string read = readAll(ref, in.stream, c.requests, last);
        EXPECT_EQ(last, aErrEOF);
        // What a request cut short by the end got is not counted: only whole requests are.
        EXPECT_TRUE(read == content.substr(0, read.size())) << "the bytes read differ from the file";
        EXPECT_LT(content.size() - read.size(), c.largest);
        EXPECT_FALSE(aStream_Destroy(ref, in.stream, nullptr));
    }

    // Read one byte a call the count comes out exact, and the end stays the end.
    Opened in = openInput(ref, "data.bin", aFileAreaUser);
    ASSERT_FALSE(in.failed);
    aErr last = aErrNone;
    EXPECT_TRUE(readAll(ref, in.stream, {1}, last) == content) << "the bytes read differ from the file";
    unsigned char byte = 0;
    aErr code = aErrNone;
    EXPECT_TRUE(aStream_Read(ref, in.stream, &byte, 1, &code));
    EXPECT_EQ(code, aErrEOF);
    EXPECT_FALSE(aStream_Destroy(ref, in.stream, nullptr));
}

TEST(aStream_CreateFileInput, ReadsLinesAndGivenBackBytesInOrder)
{
    LibRef ref;
    AreaTree tree;
    // Lines that cross the look-ahead boundaries, with CR LF, lone CR and LF ends.
    std::string content;
    for (int i = 0; content.size() < 40000; i++) {
        content += std::string(static_cast<size_t>(i % 300), static_cast<char>('a' + i % 26));
        content += (i % 3 == 0) ? "\r\n" : (i % 3 == 1) ? "\r" : "\n";
    }
    tree.write(aFileAreaCurrent, "lines.txt", content);

    Opened in = openInput(ref, "lines.txt", aFileAreaCurrent);
    ASSERT_FALSE(in.failed);
    std::string joined;
    char line[512];
    aErr code = aErrNone;
    while (!aStream_ReadLine(ref, in.stream, line, sizeof line, &code)) {
        joined += line;
        joined += '|';
    }
    EXPECT_EQ(code, aErrEOF);
    // The same lines split by hand: each end (CR LF, CR or LF) becomes one '|'.
    std::string fromContent;
    for (size_t i = 0; i < content.size(); i++) {
        if (content[i] == '\r') {
            fromContent += '|';
            if (i + 1 < content.size() && content[i + 1] == '\n') {
                i++;
            }
        } else if (content[i] == '\n') {
            fromContent += '|';
        } else {
            fromContent += content[i];
        }
    }
    EXPECT_TRUE(joined == fromContent) << "the lines read differ from the file's";
    EXPECT_FALSE(aStream_Destroy(ref, in.stream, nullptr));
}

TEST(aStream_CreateFileInput, TakesBytesFromAPipeAsTheyCome)
{
    LibRef ref;
    AreaTree tree;
    const std::string fifo = tree.root() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(3);

    // The writer sends one line and holds the pipe open until the reader has it (or the
    // deadline passes): a reader that waited for more than was sent would only see the
    // line once the pipe closes.
    std::atomic<bool> taken{false};
    std::thread writer([&] {
        int fd = -1;
        while (fd < 0 && Clock::now() < deadline) {
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // fails until the reader opens
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (fd < 0) {
            return;
        }
        EXPECT_EQ(::write(fd, "ab\n", 3), 3);
        while (!taken && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(fd);
    });

    Opened in = openInput(ref, fifo, aFileAreaPath);
    EXPECT_FALSE(in.failed) << testkit::fw::errName(in.code);
    if (!in.failed) {
        char line[16];
        aErr code = aErrUnknown;
        EXPECT_FALSE(aStream_ReadLine(ref, in.stream, line, sizeof line, &code));
        EXPECT_STREQ(line, "ab");
        EXPECT_LT(Clock::now(), deadline) << "the line came only when the pipe closed";
        taken = true;
        EXPECT_TRUE(aStream_ReadLine(ref, in.stream, line, sizeof line, &code));
        EXPECT_EQ(code, aErrEOF);
        EXPECT_FALSE(aStream_Destroy(ref, in.stream, nullptr));
    }
    taken = true;
    writer.join();
}

TEST(aStream_CreateFileInput, PassesTheOpensCodeOnAndLeavesTheOutAlone)
{
    LibRef ref;
    AreaTree tree;
    tree.write(aFileAreaUser, "there.txt", "x");
    aStream untouched = reinterpret_cast<aStream>(&tree);

    const struct {
        const char* label;
        const char* name;
        aFileArea area;
        aErr expected;
    } cases[] = {
        {"missing file", "missing.txt", aFileAreaUser, aErrNotFound},
        {"name over 127 characters", "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
                                     "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
         aFileAreaUser, aErrFileNameLength},
        {"null name", nullptr, aFileAreaUser, aErrParam},
        // A directory would read as empty: it is no file.
        {"directory", "", aFileAreaUser, aErrMode},
        {"directory as given", "/", aFileAreaPath, aErrMode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        aStream stream = untouched;
        aErr code = aErrUnknown;
        EXPECT_TRUE(aStream_CreateFileInput(ref, c.name, c.area, &stream, &code));
        EXPECT_EQ(code, c.expected);
        EXPECT_EQ(stream, untouched);
    }

    aStream stream = untouched;
    aErr code = aErrUnknown;
    unsigned junk[4] = {0x1234, 0, 0, 0};
    EXPECT_TRUE(aStream_CreateFileInput(junk, "there.txt", aFileAreaUser, &stream, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aStream_CreateFileInput(nullptr, "there.txt", aFileAreaUser, &stream, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aStream_CreateFileInput(ref, "there.txt", aFileAreaUser, nullptr, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_EQ(stream, untouched);
}

TEST(aStream_CreateFileOutput, WritesBlocksAndBytesIntoTheFileInOrder)
{
    LibRef ref;
    AreaTree tree;
    Opened out = openOutput(ref, "out.bin", aFileAreaSystem);
    ASSERT_FALSE(out.failed) << testkit::fw::errName(out.code);

    // Small and large blocks and single bytes mixed: some are held back and written
    // together, the largest go straight through, and none may overtake another.
    std::string expected;
    aErr code = aErrUnknown;
    auto write = [&](const std::string& bytes) {
        EXPECT_FALSE(aStream_Write(ref, out.stream, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &code))
            << testkit::fw::errName(code);
        expected += bytes;
    };
    write(pattern(70000));
    write("Z");
    write(pattern(1 << 20));
    write("ab");
    write(pattern(200000));
    write(pattern(100000));
    write("c");
    EXPECT_FALSE(aStream_WriteLine(ref, out.stream, "end", &code));
    expected += "end\n";
    EXPECT_FALSE(aStream_Destroy(ref, out.stream, &code));
    EXPECT_EQ(code, aErrNone);
    EXPECT_TRUE(tree.read(aFileAreaSystem, "out.bin") == expected) << "the file differs from the bytes written";

    // An existing file is emptied first.
    out = openOutput(ref, "out.bin", aFileAreaSystem);
    ASSERT_FALSE(out.failed);
    EXPECT_FALSE(aStream_WriteLine(ref, out.stream, "new", &code));
    EXPECT_FALSE(aStream_Destroy(ref, out.stream, &code));
    EXPECT_EQ(tree.read(aFileAreaSystem, "out.bin"), "new\n");
}

TEST(aStream_CreateFileOutput, PassesTheOpensCodeOn)
{
    LibRef ref;
    AreaTree tree;
    aStream untouched = reinterpret_cast<aStream>(&tree);
    aStream stream = untouched;
    aErr code = aErrUnknown;
    EXPECT_TRUE(aStream_CreateFileOutput(ref, "no/such/dir/out.txt", aFileAreaUser, &stream, &code));
    EXPECT_EQ(code, aErrIO);
    EXPECT_TRUE(aStream_CreateFileOutput(ref, "", aFileAreaUser, &stream, &code));
    EXPECT_EQ(code, aErrMode);
    EXPECT_TRUE(aStream_CreateFileOutput(ref, nullptr, aFileAreaUser, &stream, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aStream_CreateFileOutput(nullptr, "out.txt", aFileAreaUser, &stream, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_EQ(stream, untouched);
}

// Files of this process may grow to `limit` bytes while the object lives: a write beyond it
// stores what fits and fails for the rest (the signal that would end the process is ignored).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit lowered = m_previous;
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_previous{};
    void (*m_handler)(int) = SIG_DFL;
};

TEST(aStream_CreateFileOutput, ReportsBytesThatDoNotReachTheFile)
{
    LibRef ref;
    AreaTree tree;
    const std::string small = pattern(70000);
    const std::string large = pattern(1 << 20);
    aErr code = aErrUnknown;
    {
        // Part of a block reaches the file, the rest is lost: a large block says so at once,
        // a small one when it is written out (here by the destroy).
        FileSizeLimit limit(10000);
        Opened out = openOutput(ref, "cut.bin", aFileAreaUser);
        ASSERT_FALSE(out.failed) << testkit::fw::errName(out.code);
        EXPECT_TRUE(aStream_Write(ref, out.stream, reinterpret_cast<const unsigned char*>(large.data()), large.size(), &code));
        EXPECT_EQ(code, aErrWrite);
        aStream_Destroy(ref, out.stream, nullptr);
        EXPECT_TRUE(tree.read(aFileAreaUser, "cut.bin") == large.substr(0, 10000));

        out = openOutput(ref, "cut.bin", aFileAreaUser);
        ASSERT_FALSE(out.failed);
        EXPECT_FALSE(aStream_Write(ref, out.stream, reinterpret_cast<const unsigned char*>(small.data()), small.size(), &code));
        EXPECT_TRUE(aStream_Destroy(ref, out.stream, &code));
        EXPECT_EQ(code, aErrWrite);
        EXPECT_TRUE(tree.read(aFileAreaUser, "cut.bin") == small.substr(0, 10000));
    }

    // A device that takes no byte: a large block fails at once...
    Opened out = openOutput(ref, "/dev/full", aFileAreaPath);
    ASSERT_FALSE(out.failed) << testkit::fw::errName(out.code);
    EXPECT_TRUE(aStream_Write(ref, out.stream, reinterpret_cast<const unsigned char*>(large.data()), large.size(), &code));
    EXPECT_EQ(code, aErrWrite);
    aStream_Destroy(ref, out.stream, nullptr);

    // ...small ones pile up until the gathered bytes go out with the next large one...
    out = openOutput(ref, "/dev/full", aFileAreaPath);
    ASSERT_FALSE(out.failed);
    EXPECT_FALSE(aStream_Write(ref, out.stream, reinterpret_cast<const unsigned char*>(small.data()), small.size(), &code));
    EXPECT_TRUE(aStream_Write(ref, out.stream, reinterpret_cast<const unsigned char*>(large.data()), large.size(), &code));
    EXPECT_EQ(code, aErrWrite);
    aStream_Destroy(ref, out.stream, nullptr);

    // ...and a short text fails only when the close writes it out: the destroy tells.
    out = openOutput(ref, "/dev/full", aFileAreaPath);
    ASSERT_FALSE(out.failed);
    EXPECT_FALSE(aStream_WriteLine(ref, out.stream, "short", &code));
    EXPECT_TRUE(aStream_Destroy(ref, out.stream, &code));
    EXPECT_EQ(code, aErrIO);
}

TEST(aStream_CreateFile, EachStreamHasOnlyItsDirectionsOperations)
{
    LibRef ref;
    AreaTree tree;
    tree.write(aFileAreaUser, "in.txt", "abc");
    Opened in = openInput(ref, "in.txt", aFileAreaUser);
    Opened out = openOutput(ref, "out.txt", aFileAreaUser);
    ASSERT_FALSE(in.failed);
    ASSERT_FALSE(out.failed);

    const unsigned char two[2] = {'x', 'y'};
    unsigned char buffer[2] = {};
    aErr code = aErrUnknown;
    EXPECT_TRUE(aStream_Write(ref, in.stream, two, 1, &code));
    EXPECT_EQ(code, aErrMode);
    EXPECT_TRUE(aStream_Write(ref, in.stream, two, 2, &code));
    EXPECT_EQ(code, aErrMode);
    EXPECT_TRUE(aStream_Read(ref, out.stream, buffer, 1, &code));
    EXPECT_EQ(code, aErrMode);

    // Called without a context (a stream record put together wrongly), every operation
    // answers aErrIO instead of touching memory.
    EXPECT_EQ(in.stream->get(buffer, nullptr), aErrIO);
    EXPECT_EQ(out.stream->put(two, nullptr), aErrIO);
    EXPECT_EQ(out.stream->write(two, 2, nullptr), aErrIO);
    EXPECT_EQ(in.stream->del(nullptr), aErrIO);
    EXPECT_EQ(out.stream->del(nullptr), aErrIO);

    EXPECT_FALSE(aStream_Destroy(ref, in.stream, nullptr));
    EXPECT_FALSE(aStream_Destroy(ref, out.stream, nullptr));
}

TEST(aStream_CreateFile, NoMemoryLeavesNoFileOpen)
{
    LibRef ref;
    AreaTree tree;
    tree.write(aFileAreaUser, "in.txt", "abc");
    const int before = openDescriptorCount();
    for (bool input : {true, false}) {
        SCOPED_TRACE(input ? "input" : "output");
        // Each allocation of the create fails in turn until one create gets through.
        bool made = false;
        for (unsigned long skip = 0; skip < 20 && !made; skip++) {
            Opened o{true, aErrUnknown, nullptr};
            bool thrown = false;
            try {
                FailAllocations fail(skip);
                o = input ? openInput(ref, "in.txt", aFileAreaUser) : openOutput(ref, "out.txt", aFileAreaUser);
            } catch (const acpException& e) {
                // The file layer's path string throws; the function layer lets it through.
                EXPECT_EQ(e.code, aErrMemory);
                thrown = true;
            }
            if (thrown) {
                EXPECT_EQ(openDescriptorCount(), before);
            } else if (o.failed) {
                EXPECT_EQ(o.code, aErrMemory);
                EXPECT_EQ(o.stream, nullptr);
                EXPECT_EQ(openDescriptorCount(), before);
            } else {
                made = true;
                EXPECT_FALSE(aStream_Destroy(ref, o.stream, nullptr));
            }
        }
        EXPECT_TRUE(made);
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

}  // namespace
