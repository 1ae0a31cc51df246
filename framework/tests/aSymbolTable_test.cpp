// Symbol tables: names mapped to values the table owns and releases through each value's
// procedure, including owners whose release fails, over-long names and names that arrive in
// order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ErrName.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "ProcessProbes.h"
#include "ReleaseRecorder.h"
#include "aSymbolTable.h"

namespace {

using testkit::fw::FailAllocations;
using testkit::fw::LibRef;
using testkit::fw::onSmallStack;
using testkit::fw::ReleaseRecorder;
using testkit::fw::tag;

// A table destroyed at the end of the test unless the test did it.
struct Table {
    explicit Table(void* ref) : ref(ref)
    {
        aErr code = aErrUnknown;
        if (aSymbolTable_Create(ref, &table, &code)) {
            ADD_FAILURE() << "aSymbolTable_Create: " << testkit::fw::errName(code);
        }
    }
    ~Table()
    {
        if (table != nullptr) {
            EXPECT_FALSE(aSymbolTable_Destroy(ref, table, nullptr));
        }
    }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    aErr insert(const char* name, void* value, ReleaseRecorder& recorder)
    {
        aErr code = aErrUnknown;
        aSymbolTable_Insert(ref, table, name, value, recorder.proc(), recorder.context(), &code);
        return code;
    }
    aErr find(const char* name, void** value)
    {
        aErr code = aErrUnknown;
        aSymbolTable_Find(ref, table, name, value, &code);
        return code;
    }
    aErr destroy()
    {
        aErr code = aErrUnknown;
        if (!aSymbolTable_Destroy(ref, table, &code)) {
            table = nullptr;
        }
        return code;
    }

    void* ref;
    aSymbolTable table = nullptr;
};

TEST(aSymbolTable, InsertsFindsAndRefusesADuplicateWithoutTakingItsValue)
{
    LibRef ref;
    ReleaseRecorder recorder;
    Table t(ref);
    EXPECT_EQ(t.insert("b", tag(2), recorder), aErrNone);
    EXPECT_EQ(t.insert("a", tag(1), recorder), aErrNone);
    EXPECT_EQ(t.insert("c", tag(3), recorder), aErrNone);
    EXPECT_EQ(t.insert("a", tag(9), recorder), aErrDuplicate);

    void* value = nullptr;
    EXPECT_EQ(t.find("c", &value), aErrNone);
    EXPECT_EQ(value, tag(3));
    EXPECT_EQ(t.find("a", &value), aErrNone);
    EXPECT_EQ(value, tag(1));
    EXPECT_EQ(t.find("b", nullptr), aErrNone);
    // Keys are compared byte for byte.
    value = tag(7);
    EXPECT_EQ(t.find("A", &value), aErrNotFound);
    EXPECT_EQ(t.find("", &value), aErrNotFound);
    EXPECT_EQ(value, tag(7));

    // The refused value stays the caller's: the table never releases it.
    EXPECT_EQ(t.destroy(), aErrNone);
    EXPECT_EQ(recorder.releasedCount(tag(9)), 0u);
    EXPECT_EQ(recorder.released().size(), 3u);
}

TEST(aSymbolTable, RefusesBadArguments)
{
    LibRef ref;
    ReleaseRecorder recorder;
    Table t(ref);
    unsigned junk[4] = {0x1234, 0, 0, 0};
    void* value = nullptr;
    aErr code = aErrNone;

    const struct {
        const char* label;
        std::function<bool()> call;
    } cases[] = {
        {"create, bad reference", [&] { aSymbolTable table; return aSymbolTable_Create(junk, &table, &code); }},
        {"create, null reference", [&] { aSymbolTable table; return aSymbolTable_Create(nullptr, &table, &code); }},
        {"create, null out", [&] { return aSymbolTable_Create(ref, nullptr, &code); }},
        {"insert, bad reference", [&] { return aSymbolTable_Insert(junk, t.table, "x", tag(1), nullptr, nullptr, &code); }},
        {"insert, null table", [&] { return aSymbolTable_Insert(ref, nullptr, "x", tag(1), nullptr, nullptr, &code); }},
        {"insert, null name", [&] { return aSymbolTable_Insert(ref, t.table, nullptr, tag(1), nullptr, nullptr, &code); }},
        {"find, bad reference", [&] { return aSymbolTable_Find(junk, t.table, "x", &value, &code); }},
        {"find, null table", [&] { return aSymbolTable_Find(ref, nullptr, "x", &value, &code); }},
        {"find, null name", [&] { return aSymbolTable_Find(ref, t.table, nullptr, &value, &code); }},
        {"set, bad reference", [&] { return aSymbolTable_Set(junk, t.table, "x", tag(1), nullptr, nullptr, &code); }},
        {"set, null table", [&] { return aSymbolTable_Set(ref, nullptr, "x", tag(1), nullptr, nullptr, &code); }},
        {"set, null name", [&] { return aSymbolTable_Set(ref, t.table, nullptr, tag(1), nullptr, nullptr, &code); }},
        {"destroy, bad reference", [&] { return aSymbolTable_Destroy(junk, t.table, &code); }},
        {"destroy, null table", [&] { return aSymbolTable_Destroy(ref, nullptr, &code); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        code = aErrNone;
        EXPECT_TRUE(c.call());
        EXPECT_EQ(code, aErrParam);
    }
    // Nothing above went into the table.
    EXPECT_EQ(t.find("x", &value), aErrNotFound);
    // A null err still gets the failure flag.
    EXPECT_TRUE(aSymbolTable_Find(ref, t.table, "x", &value, nullptr));
}

TEST(aSymbolTable, RefusesNamesTooLongForANode)
{
    LibRef ref;
    ReleaseRecorder recorder;
    Table t(ref);
    const std::string longest(47, 'k');
    const std::string tooLong = longest + "1";
    const std::string alsoTooLong = longest + "2";

    EXPECT_EQ(t.insert(longest.c_str(), tag(1), recorder), aErrNone);
    // Cut to 47 characters these would all be one key: the first would be a duplicate of
    // the longest name, or the second of the first.
    EXPECT_EQ(t.insert(tooLong.c_str(), tag(2), recorder), aErrParam);
    EXPECT_EQ(t.insert(alsoTooLong.c_str(), tag(3), recorder), aErrParam);
    EXPECT_EQ(t.insert(std::string(500, 'z').c_str(), tag(4), recorder), aErrParam);

    void* value = tag(0);
    EXPECT_EQ(t.find(tooLong.c_str(), &value), aErrNotFound);
    EXPECT_EQ(value, tag(0));
    aErr code = aErrUnknown;
    EXPECT_TRUE(aSymbolTable_Set(ref, t.table, tooLong.c_str(), tag(5), nullptr, nullptr, &code));
    EXPECT_EQ(code, aErrNotFound);
    EXPECT_EQ(t.find(longest.c_str(), &value), aErrNone);
    EXPECT_EQ(value, tag(1));
    EXPECT_TRUE(recorder.calls().empty());
}

TEST(aSymbolTable, SetReleasesTheOldValueOnceAndKeepsTheNewOneInAnyCase)
{
    LibRef ref;
    ReleaseRecorder first;
    ReleaseRecorder second;
    Table t(ref);
    ASSERT_EQ(t.insert("key", tag(1), first), aErrNone);

    aErr code = aErrUnknown;
    EXPECT_TRUE(aSymbolTable_Set(ref, t.table, "missing", tag(9), second.proc(), second.context(), &code));
    EXPECT_EQ(code, aErrNotFound);

    EXPECT_FALSE(aSymbolTable_Set(ref, t.table, "key", tag(2), second.proc(), second.context(), &code));
    EXPECT_EQ(code, aErrNone);
    ASSERT_EQ(first.calls().size(), 1u);
    EXPECT_EQ(first.calls()[0].value, tag(1));
    EXPECT_EQ(first.calls()[0].context, first.context());
    EXPECT_TRUE(second.calls().empty());

    // The owner cannot release the value being replaced: the code comes back, the new value
    // is in the table all the same, and the old one is never offered again.
    second.failOn(tag(2), aErrBusy);
    EXPECT_TRUE(aSymbolTable_Set(ref, t.table, "key", tag(3), first.proc(), first.context(), &code));
    EXPECT_EQ(code, aErrBusy);
    void* value = nullptr;
    EXPECT_EQ(t.find("key", &value), aErrNone);
    EXPECT_EQ(value, tag(3));

    EXPECT_EQ(t.destroy(), aErrNone);
    EXPECT_EQ(first.released(), (std::vector<void*>{tag(1), tag(3)}));
    EXPECT_EQ(second.calls().size(), 1u);
}

TEST(aSymbolTable, DestroyReleasesSmallerThenGreaterSubtreeThenTheNode)
{
    LibRef ref;
    ReleaseRecorder recorder;
    Table t(ref);
    // d(b(a, c), f(e, g)), and h hanging to the right of g.
    const char* names[] = {"d", "b", "f", "a", "c", "e", "g", "h"};
    for (const char* name : names) {
        ASSERT_EQ(t.insert(name, tag(static_cast<unsigned long>(name[0])), recorder), aErrNone);
    }
    EXPECT_EQ(t.destroy(), aErrNone);
    std::string order;
    for (void* value : recorder.released()) {
        for (char c = 'a'; c <= 'h'; c++) {
            if (value == tag(static_cast<unsigned long>(c))) {
                order += c;
            }
        }
    }
    EXPECT_EQ(order, "acbehgfd");
}

TEST(aSymbolTable, DestroyAfterAFailedReleaseGoesOnFromTheFailedValue)
{
    LibRef ref;
    ReleaseRecorder recorder;
    Table t(ref);
    const char* names[] = {"d", "b", "f", "a", "c", "e", "g"};
    for (const char* name : names) {
        ASSERT_EQ(t.insert(name, tag(static_cast<unsigned long>(name[0])), recorder), aErrNone);
    }
    // Released in the order a c b e g f d: "e" fails after three were let go.
    recorder.failOn(tag('e'), aErrIO);
    EXPECT_EQ(t.destroy(), aErrIO);
    EXPECT_NE(t.table, nullptr);
    EXPECT_EQ(recorder.released(), (std::vector<void*>{tag('a'), tag('c'), tag('b')}));
    // The table is still usable for what it holds.
    void* value = nullptr;
    EXPECT_EQ(t.find("d", &value), aErrNone);
    EXPECT_EQ(t.find("a", &value), aErrNotFound);

    // It fails there again as long as the owner does...
    EXPECT_EQ(t.destroy(), aErrIO);
    recorder.failNone();
    // ...and then goes on from that value: none is released twice, none forgotten.
    EXPECT_EQ(t.destroy(), aErrNone);
    EXPECT_EQ(recorder.released(),
              (std::vector<void*>{tag('a'), tag('c'), tag('b'), tag('e'), tag('g'), tag('f'), tag('d')}));
}

TEST(aSymbolTable, ValuesWithoutAProcedureAreFreed)
{
    // Run under the address sanitizer, a value freed twice or never shows here.
    LibRef ref;
    ReleaseRecorder recorder;
    Table t(ref);
    aErr code = aErrUnknown;
    EXPECT_FALSE(aSymbolTable_Insert(ref, t.table, "heap", std::malloc(10), nullptr, nullptr, &code));
    EXPECT_FALSE(aSymbolTable_Insert(ref, t.table, "none", nullptr, nullptr, nullptr, &code));
    EXPECT_EQ(t.insert("tagged", tag(1), recorder), aErrNone);
    EXPECT_FALSE(aSymbolTable_Set(ref, t.table, "heap", std::malloc(20), nullptr, nullptr, &code));
    EXPECT_FALSE(aSymbolTable_Set(ref, t.table, "tagged", std::malloc(30), nullptr, nullptr, &code));
    EXPECT_EQ(t.destroy(), aErrNone);
    EXPECT_EQ(recorder.released(), (std::vector<void*>{tag(1)}));
}

TEST(aSymbolTable, NoMemoryLeavesTheTableAsItWas)
{
    LibRef ref;
    ReleaseRecorder recorder;
    for (unsigned long skip : {0ul, 1ul}) {
        SCOPED_TRACE(skip);
        aSymbolTable table = nullptr;
        aErr code = aErrUnknown;
        {
            FailAllocations fail(skip);
            EXPECT_TRUE(aSymbolTable_Create(ref, &table, &code));
        }
        EXPECT_EQ(code, aErrMemory);
        EXPECT_EQ(table, nullptr);
    }

    Table t(ref);
    // Nodes come sixteen to a chunk: the 17th insert needs a new one.
    char name[8];
    for (unsigned long i = 0; i < 16; i++) {
        std::snprintf(name, sizeof name, "n%02lu", i);
        ASSERT_EQ(t.insert(name, tag(i), recorder), aErrNone);
    }
    {
        FailAllocations fail;
        EXPECT_EQ(t.insert("n16", tag(16), recorder), aErrMemory);
    }
    EXPECT_EQ(t.find("n16", nullptr), aErrNotFound);
    EXPECT_EQ(t.insert("n16", tag(16), recorder), aErrNone);
    EXPECT_EQ(t.destroy(), aErrNone);
    EXPECT_EQ(recorder.released().size(), 17u);
}

// The depth of the tree whose nodes Destroy released in this order (smaller subtree, greater
// subtree, then the node): taken backwards, each node comes after every node above it, so
// inserting them in that order into a plain search tree builds the same tree again.
size_t depthFromReleaseOrder(const std::vector<unsigned long>& released)
{
    constexpr size_t kNone = SIZE_MAX;
    std::vector<size_t> less(released.size(), kNone);
    std::vector<size_t> greater(released.size(), kNone);
    std::vector<unsigned long> key;
    size_t deepest = 0;
    for (auto it = released.rbegin(); it != released.rend(); ++it) {
        const size_t made = key.size();
        key.push_back(*it);
        size_t depth = 1;
        if (made > 0) {
            size_t at = 0;
            for (;;) {
                depth++;
                size_t& link = *it < key[at] ? less[at] : greater[at];
                if (link == kNone) {
                    link = made;
                    break;
                }
                at = link;
            }
        }
        deepest = std::max(deepest, depth);
    }
    return deepest;
}

TEST(aSymbolTable, NamesInAnyOrderKeepTheTreeShallow)
{
    // A file of sorted #defines or settings keys: each insert and find walks from the root,
    // so a tree as deep as it is large costs quadratic time.
    constexpr unsigned long kNames = 20000;
    struct Case {
        const char* name;
        unsigned long (*nameAt)(unsigned long i);
    };
    const Case cases[] = {
        {"ascending", [](unsigned long i) { return i; }},
        {"descending", [](unsigned long i) { return kNames - 1 - i; }},
        {"zigzag", [](unsigned long i) { return i % 2 == 0 ? i / 2 : kNames - 1 - i / 2; }},
    };
    LibRef ref;
    char name[16];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseRecorder recorder;
        Table t(ref);
        for (unsigned long i = 0; i < kNames; i++) {
            const unsigned long n = c.nameAt(i);
            std::snprintf(name, sizeof name, "k%07lu", n);
            ASSERT_EQ(t.insert(name, tag(n), recorder), aErrNone);
        }
        EXPECT_EQ(t.insert("k0000500", tag(0), recorder), aErrDuplicate);
        // Neither find nor Destroy recurses along the tree.
        onSmallStack([&] {
            for (unsigned long n = 0; n < kNames; n += 997) {
                void* value = nullptr;
                std::snprintf(name, sizeof name, "k%07lu", n);
                EXPECT_EQ(t.find(name, &value), aErrNone);
                EXPECT_EQ(value, tag(n));
            }
            EXPECT_EQ(t.destroy(), aErrNone);
        });
        ASSERT_EQ(recorder.released().size(), kNames);
        // Tags grow with their names: they stand for them in the rebuilt tree.
        std::vector<unsigned long> order;
        for (void* value : recorder.released()) {
            order.push_back(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(value)));
        }
        // Twenty thousand names balanced are 15 deep; within log base 3/2 they are at most 25.
        EXPECT_LE(depthFromReleaseOrder(order), 26u);
    }
}

}  // namespace
