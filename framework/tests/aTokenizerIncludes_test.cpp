// "#include": files beside the including source (aUser here), in aSystem and then aInclude for
// the angle form; nested and cyclic includes, the depth bound, over-long paths, and the line
// numbers of the including file after an included one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AreaTree.h"
#include "ErrorRecorder.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "TokenizerRun.h"
#include "aFileArea.h"
#include "aTokenizer.h"

namespace {

using testkit::fw::AreaTree;
using testkit::fw::ErrorRecorder;
using testkit::fw::LibRef;
using tokenizer_test::joined;
using tokenizer_test::Options;
using tokenizer_test::TokenRun;
using tokenizer_test::tokenize;

using Report = ErrorRecorder::Report;

namespace fs = std::filesystem;

struct File {
    unsigned area;
    std::string name;
    std::string content;
};

struct IncludeCase {
    const char* name;
    std::vector<File> files;
    std::string source; // read as "main.c" in aUser unless sourceName says otherwise
    std::string tokens;
    std::vector<Report> reports = {};
    std::string places = "";
    std::string sources = "";
    std::string sourceName = "main.c";
};

void check(void* ref, const IncludeCase& c)
{
    SCOPED_TRACE(c.name);
    AreaTree tree;
    for (const File& f : c.files) {
        tree.write(f.area, f.name, f.content);
    }
    Options options;
    options.name = c.sourceName;
    options.area = aFileAreaUser;
    const TokenRun run = tokenize(ref, c.source, options);
    EXPECT_EQ(joined(run.tokens), c.tokens);
    EXPECT_EQ(run.errors.reports(), c.reports) << run.errors.text();
    if (!c.places.empty()) {
        EXPECT_EQ(joined(run.places), c.places);
    }
    if (!c.sources.empty()) {
        EXPECT_EQ(joined(run.sources), c.sources);
    }
    EXPECT_EQ(run.end, aErrEOF);
}

TEST(TokenizerIncludes, Table)
{
    const unsigned user = aFileAreaUser;
    const unsigned system = aFileAreaSystem;
    const unsigned include = aFileAreaInclude;
    const IncludeCase cases[] = {
        {"beside the source, with the lines after it",
         {{user, "a.h", "a1\n a2"}},
         "m1\n#include \"a.h\" dropped\nm3\n\nm5",
         "id:m1 id:a1 id:a2 id:m3 id:m5",
         {},
         "1:1/0 1:1/0 2:2/1 3:1/1 5:1/1",
         "main.c a.h a.h main.c main.c"},
        {"nested, each name taken from its includer's directory",
         {{user, "dir/b.h", "b\n#include \"c.h\"\nb3"}, {user, "dir/c.h", "c\r\nc2"}},
         "#include \"b.h\"\nm",
         "id:b id:c id:c2 id:b3 id:m",
         {},
         "1:1/0 1:1/0 2:1/1 3:1/1 2:1/1",
         "dir/b.h dir/c.h dir/c.h dir/b.h dir/main.c",
         "dir/main.c"},
        {"angle form in aSystem, then aInclude",
         {{system, "s.h", "s"}, {include, "i.h", "i"}, {include, "s.h", "wrong"}},
         "#include <s.h>\n#include <i.h>\nm",
         "id:s id:i id:m"},
        {"angle form parts", {{system, "a_b.c.h", "x"}}, "#include < a_b . c . h >\nm", "id:x id:m"},
        {"angle form with other characters drops the line", {{system, "a", "x"}}, "#include <a/b.h>\nm", "id:m"},
        {"missing file", {}, "#include \"missing.h\"\nm", "id:m", {{2, 1, 10, 2, "main.c", "missing.h"}}},
        {"missing in both areas", {}, "#include <none.h>\nm", "id:m", {{2, 1, 10, 2, "main.c", "none.h"}}},
        {"not a name drops the line", {}, "#include x\n#include\nm", "id:m"},
        {"operand not expanded", {{user, "a.h", "a"}}, "#define H \"a.h\"\n#include H\nm", "id:m"},
        {"included file without a last line end", {{user, "p.h", "p"}}, "#include \"p.h\"\nq", "id:p id:q"},
        {"self include refused",
         {{user, "s.h", "s1\n#include \"s.h\"\ns3"}},
         "#include \"s.h\"\nm",
         "id:s1 id:s3 id:m",
         {{2, 2, 10, 2, "s.h", "s.h"}}},
        {"cycle through two files refused",
         {{user, "a.h", "#include \"b.h\"\na"}, {user, "b.h", "#include \"a.h\"\nb"}},
         "#include \"a.h\"\n#include \"b.h\"\nm",
         "id:b id:a id:a id:b id:m",
         {{2, 1, 10, 2, "b.h", "a.h"}, {2, 1, 10, 2, "a.h", "b.h"}}},
        {"the same file twice in a row is no cycle",
         {{user, "t.h", "t"}},
         "#include \"t.h\"\n#include \"t.h\"",
         "id:t id:t"},
        {"macros and conditionals cross files",
         {{user, "def.h", "#ifndef G\n#define G 7\n#endif"}},
         "#include \"def.h\"\n#include \"def.h\"\nG",
         "i:7"},
    };
    LibRef ref;
    for (const IncludeCase& c : cases) {
        check(ref, c);
    }
}

// Included sources nest at most 32 deep below the first: the 33rd level is refused and
// reported, and every level still ends its own text.
TEST(TokenizerIncludes, DepthBound)
{
    IncludeCase c{"depth", {}, "#include \"d0.h\"\nmain", ""};
    std::string tokens;
    for (int i = 0; i < 40; ++i) {
        c.files.push_back(
            {aFileAreaUser, "d" + std::to_string(i) + ".h", "#include \"d" + std::to_string(i + 1) + ".h\"\nt" +
                                                                 std::to_string(i)});
    }
    for (int i = 31; i >= 0; --i) {
        tokens += "id:t" + std::to_string(i) + " ";
    }
    c.tokens = tokens + "id:main";
    c.reports = {{2, 1, 10, 2, "d31.h", "d32.h"}};
    LibRef ref;
    check(ref, c);
}

// A path of 127 characters or more (with the includer's directory) is reported (code 9); one
// of 126 is looked for.
TEST(TokenizerIncludes, PathLength)
{
    const std::string fits(122, 'n');
    const std::string over(123, 'n');
    // Names in parts of at most 47 characters, each part an identifier.
    const std::string angle126 = std::string(41, 'a') + "." + std::string(41, 'b') + "." + std::string(42, 'c');
    const std::string angle127 = angle126 + "d";
    auto dotted = [](const std::string& name) {
        std::string out;
        for (char ch : name) {
            out += ch == '.' ? std::string(" . ") : std::string(1, ch);
        }
        return out;
    };
    const IncludeCase cases[] = {
        {"126 with the directory", {}, "#include \"" + fits + "\"\nm", "id:m",
         {{2, 1, 10, 2, "dir/main.c", "dir/" + fits}}, "", "", "dir/main.c"},
        {"127 with the directory", {}, "#include \"" + over + "\"\nm", "id:m",
         {{9, 1, 10, 2, "dir/main.c", "dir/" + over}}, "", "", "dir/main.c"},
        {"angle name of 126", {{aFileAreaSystem, angle126, "x"}}, "#include <" + dotted(angle126) + ">\nm", "id:x id:m"},
        {"angle name reaching 127 drops the line", {{aFileAreaSystem, angle127, "x"}},
         "#include <" + dotted(angle127) + ">\nm", "id:m"},
    };
    LibRef ref;
    for (const IncludeCase& c : cases) {
        check(ref, c);
    }
}

// Only regular files are included, opened without waiting: a FIFO, a device and a directory
// are reported as a missing file is (code 2), and the text goes on. A link to a regular file
// is read.
TEST(TokenizerIncludes, OnlyRegularFilesAreRead)
{
    LibRef ref;
    AreaTree tree;
    const std::string fifo = tree.path(aFileAreaUser, "fifo.h");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(tree.path(aFileAreaUser, "dir.h"));
    fs::create_symlink("/dev/zero", tree.path(aFileAreaUser, "zero.h"));
    tree.write(aFileAreaUser, "real.h", "r");
    fs::create_symlink(tree.path(aFileAreaUser, "real.h"), tree.path(aFileAreaUser, "link.h"));

    // A reader still held in its open after the limit gets a writer that goes at once, so
    // it fails the test rather than hang it.
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false;
    bool rescued = false;
    std::thread rescue([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!doneChanged.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                ::close(fd);
            }
            rescued = true;
        }
    });
    Options options;
    options.name = "main.c";
    const TokenRun run = tokenize(ref,
                                  "#include \"fifo.h\"\na\n#include \"zero.h\"\nb\n#include \"dir.h\"\nc\n"
                                  "#include \"link.h\"\nd",
                                  options);
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    doneChanged.notify_one();
    rescue.join();
    EXPECT_FALSE(rescued) << "the include waited for a writer";
    EXPECT_EQ(joined(run.tokens), "id:a id:b id:c id:r id:d");
    EXPECT_EQ(run.errors.reports(), (std::vector<Report>{{2, 1, 10, 2, "main.c", "fifo.h"},
                                                        {2, 3, 10, 2, "main.c", "zero.h"},
                                                        {2, 5, 10, 2, "main.c", "dir.h"}}))
        << run.errors.text();
    EXPECT_EQ(run.end, aErrEOF);
}

// A line longer than 4 MiB is reported (code 13) and ends its source: an included file's text
// stops there and its includer goes on; the first source's end is the end. A line of exactly
// 4 MiB is read.
TEST(TokenizerIncludes, ALineOver4MiBEndsItsSource)
{
    constexpr size_t kLimit = 4u * 1024u * 1024u;
    const std::string fits = std::string(kLimit - 1, ' ') + "x";
    const std::string over = std::string(kLimit, ' ') + "y";
    const IncludeCase cases[] = {
        {"4 MiB", {}, "a\n" + fits + "\nb", "id:a id:x id:b"},
        {"one byte more in the first source", {}, "a\n" + over + "\nb", "id:a",
         {{aTOKENIZER_ERR_LINETOOLONG, 2, 1, 2, "main.c", ""}}},
        {"joined lines count as one", {},
         "a\n" + std::string(kLimit / 2, ' ') + "\\\n" + std::string(kLimit / 2, ' ') + "z\nb", "id:a",
         {{aTOKENIZER_ERR_LINETOOLONG, 3, 1, 2, "main.c", ""}}},
        {"in an included file", {{aFileAreaUser, "long.h", "i\n" + over + "\nnever\n"}},
         "#include \"long.h\"\nm\n#include \"long.h\"\nn", "id:i id:m id:i id:n",
         {{aTOKENIZER_ERR_LINETOOLONG, 2, 1, 2, "long.h", ""}, {aTOKENIZER_ERR_LINETOOLONG, 2, 1, 2, "long.h", ""}}},
    };
    LibRef ref;
    for (const IncludeCase& c : cases) {
        check(ref, c);
    }
}

// Expansions in included files count with those of the including ones, against the bytes
// read from all of them: the use that passes the bound ends the source it stands in, and the
// including source goes on (a use of its own past the bound ends it in turn).
TEST(TokenizerIncludes, ExpansionsOfAllSourcesAreBoundedTogether)
{
    // M0 is 8 tokens, each next level 8 uses of the one before; a use of M6 gives 2,097,152
    // tokens and makes 2,396,744 in all, so a second one passes 4,194,304 (and wants 74,899
    // bytes read to fit).
    std::string levels = "#define M0 x x x x x x x x\n";
    for (int k = 1; k <= 6; ++k) {
        const std::string below = " M" + std::to_string(k - 1);
        levels += "#define M" + std::to_string(k) + below + below + below + below + below + below + below + below + "\n";
    }
    const std::string detail = ": expansion refused, macros made 4194304 tokens in all, the most for ";
    const std::string tail = " bytes read (4194304, or 64 a byte when more)";
    const std::string include = "#include \"more.h\"\n";
    const std::string padding = "//" + std::string(75000, '-') + "\n";
    // Lines read up to each cut, as their sizes.
    const size_t includeBig = std::string("#include \"big.h\"\n").size();
    const size_t m6 = std::string("M6\n").size();
    const size_t m6never = std::string("M6 never\n").size();
    const size_t afterM0 = std::string("after M0 never\n").size();
    const IncludeCase cases[] = {
        {"within an included file", {{aFileAreaUser, "big.h", levels + "M6\nM6 never\nnever\n"}},
         "#include \"big.h\"\nafter\n", "id:x*2097152 id:after",
         {{aTOKENIZER_ERR_EXPANSIONBOUND, 9, 1, 2, "big.h",
           "M6" + detail + std::to_string(includeBig + levels.size() + m6 + m6never) + tail}}},
        {"in an included file after its includer's", {{aFileAreaUser, "more.h", "M6 never\nnever\n"}},
         levels + "M6\n" + include + "after M0 never\nnever\n", "id:x*2097152 id:after",
         {{aTOKENIZER_ERR_EXPANSIONBOUND, 1, 1, 2, "more.h",
           "M6" + detail + std::to_string(levels.size() + m6 + include.size() + m6never) + tail},
          {aTOKENIZER_ERR_EXPANSIONBOUND, 10, 7, 2, "main.c",
           "M0" + detail + std::to_string(levels.size() + m6 + include.size() + m6never + afterM0) + tail}}},
        {"an included file's bytes count", {{aFileAreaUser, "more.h", padding}},
         levels + "M6\n" + include + "M6 y\n", "id:x*4194304 id:y"},
    };
    LibRef ref;
    Options options;
    options.runs = true;
    for (const IncludeCase& c : cases) {
        SCOPED_TRACE(c.name);
        AreaTree tree;
        for (const File& f : c.files) {
            tree.write(f.area, f.name, f.content);
        }
        options.name = c.sourceName;
        const TokenRun run = tokenize(ref, c.source, options);
        EXPECT_EQ(joined(run.tokens), c.tokens);
        EXPECT_EQ(run.errors.reports(), c.reports) << run.errors.text();
        EXPECT_EQ(run.end, aErrEOF);
    }
}

// Allocation failures at every step of a run through nested includes give aErrMemory (or a
// complete run), never a crash, a leak or an exception.
TEST(TokenizerIncludes, AllocationFailures)
{
    LibRef ref;
    AreaTree tree;
    tree.write(aFileAreaUser, "dir/a.h", "#include \"b.h\"\na \"" + std::string(40, 'a') + "\"\n");
    tree.write(aFileAreaUser, "dir/b.h", "#define B(x) x x\nB(1)\n#include \"a.h\"\n");
    tree.write(aFileAreaSystem, "s.h", "s");
    const std::string text = "#include \"a.h\"\n#include <s.h>\n#include \"missing.h\"\nm\n";
    bool sawMemory = false;
    bool sawEnd = false;
    for (unsigned long skip = 0; skip < 300; ++skip) {
        SCOPED_TRACE(skip);
        std::string copy = text;
        aStream stream = nullptr;
        ASSERT_FALSE(aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(copy.data()), copy.size(), &stream,
                                          nullptr));
        aTokenizer t = nullptr;
        aErr code = aErrNone;
        {
            testkit::fw::FailAllocations fail(skip, 1);
            if (!aTokenizer_Create(ref, stream, "dir/main.c", aFileAreaUser, nullptr, nullptr, &t, &code)) {
                for (;;) {
                    aToken* token = nullptr;
                    if (aTokenizer_Next(ref, t, &token, &code)) {
                        break;
                    }
                    aTokenizer_Dispose(ref, t, token, nullptr);
                }
            }
        }
        if (code == aErrMemory) {
            sawMemory = true;
        } else {
            EXPECT_EQ(code, aErrEOF);
            sawEnd = true;
        }
        if (t != nullptr) {
            aTokenizer_Destroy(ref, t, nullptr);
        }
    }
    EXPECT_TRUE(sawMemory);
    EXPECT_TRUE(sawEnd);
}

}  // namespace
