// Parse frames: the sources of a tokenizer run and who included whom, and their destruction
// with every stream they own, however long the chains of included files or siblings grow.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ErrName.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "ProcessProbes.h"
#include "aParseFrame.h"
#include "aStream.h"

namespace {

using testkit::fw::FailAllocations;
using testkit::fw::LibRef;
using testkit::fw::onSmallStack;

// Streams whose delete operation writes their label into a shared log, and answers a chosen
// code.
struct DeleteLog {
    struct Entry {
        DeleteLog* log;
        std::string label;
        aErr answer;
    };
    static aErr del(void* context)
    {
        auto* e = static_cast<Entry*>(context);
        e->log->order += e->label;
        e->log->deleted++;
        return e->answer;
    }
    aStream make(void* ref, const std::string& label, aErr answer = aErrNone)
    {
        entries.push_back(new Entry{this, label, answer});
        aStream stream = nullptr;
        aStream_Create(ref, nullptr, nullptr, nullptr, del, entries.back(), &stream, nullptr);
        return stream;
    }
    ~DeleteLog()
    {
        for (Entry* e : entries) {
            delete e;
        }
    }
    std::vector<Entry*> entries;
    std::string order;
    size_t deleted = 0;
};

aParseFrame* frame(void* ref, DeleteLog& log, const std::string& label, aErr answer = aErrNone)
{
    aParseFrame* f = nullptr;
    const aErr code = aParseFrame_Create(label.c_str(), aFileAreaInclude, log.make(ref, label, answer), &f);
    EXPECT_EQ(code, aErrNone);
    return f;
}

TEST(aParseFrame, CreateKeepsTheSourceAndCutsALongName)
{
    LibRef ref;
    DeleteLog log;
    aStream stream = log.make(ref, "s");
    const std::string name(200, 'n');
    aParseFrame* f = nullptr;
    ASSERT_EQ(aParseFrame_Create(name.c_str(), aFileAreaSource, stream, &f), aErrNone);
    EXPECT_EQ(std::string(f->name), name.substr(0, 127));
    EXPECT_EQ(f->line, 0u);
    EXPECT_EQ(f->area, aFileAreaSource);
    EXPECT_EQ(f->stream, stream);
    EXPECT_EQ(f->carried, 0u);
    EXPECT_EQ(f->next, nullptr);
    EXPECT_EQ(f->child, nullptr);
    EXPECT_EQ(f->parent, nullptr);
    EXPECT_EQ(aParseFrame_Destroy(f), aErrNone);
    EXPECT_EQ(log.deleted, 1u);
}

TEST(aParseFrame, CreateRefusesMissingPartsAndLeavesTheStreamToTheCaller)
{
    LibRef ref;
    DeleteLog log;
    aStream stream = log.make(ref, "s");
    aParseFrame* untouched = reinterpret_cast<aParseFrame*>(&log);
    aParseFrame* f = untouched;
    EXPECT_EQ(aParseFrame_Create(nullptr, aFileAreaUser, stream, &f), aErrParam);
    EXPECT_EQ(aParseFrame_Create("x", aFileAreaUser, nullptr, &f), aErrParam);
    EXPECT_EQ(aParseFrame_Create("x", aFileAreaUser, stream, nullptr), aErrParam);
    {
        FailAllocations fail;
        EXPECT_EQ(aParseFrame_Create("x", aFileAreaUser, stream, &f), aErrMemory);
    }
    EXPECT_EQ(f, untouched);
    EXPECT_EQ(log.deleted, 0u);
    EXPECT_EQ(aParseFrame_AddChild(nullptr, nullptr), aErrParam);
    EXPECT_EQ(aParseFrame_Destroy(nullptr), aErrParam);
    EXPECT_FALSE(aStream_Destroy(ref, stream, nullptr));
}

TEST(aParseFrame, DestroyTakesIncludedSourcesFirstThenSiblingsInOrder)
{
    LibRef ref;
    DeleteLog log;
    // a includes b and e; b includes c and d; e includes f. a has later siblings g and h
    // (h's stream already closed by the reader).
    aParseFrame* a = frame(ref, log, "a");
    aParseFrame* b = frame(ref, log, "b");
    aParseFrame* c = frame(ref, log, "c");
    aParseFrame* d = frame(ref, log, "d");
    aParseFrame* e = frame(ref, log, "e");
    aParseFrame* f = frame(ref, log, "f");
    aParseFrame* g = frame(ref, log, "g");
    aParseFrame* h = frame(ref, log, "h");
    EXPECT_EQ(aParseFrame_AddChild(a, b), aErrNone);
    EXPECT_EQ(aParseFrame_AddChild(a, e), aErrNone);
    EXPECT_EQ(aParseFrame_AddChild(b, c), aErrNone);
    EXPECT_EQ(aParseFrame_AddChild(b, d), aErrNone);
    EXPECT_EQ(aParseFrame_AddChild(e, f), aErrNone);
    EXPECT_EQ(a->child, b);
    EXPECT_EQ(b->next, e);
    EXPECT_EQ(e->parent, a);
    EXPECT_EQ(d->parent, b);
    a->next = g;
    g->next = h;
    aStream closed = h->stream;
    h->stream = nullptr;

    EXPECT_EQ(aParseFrame_Destroy(a), aErrNone);
    EXPECT_EQ(log.order, "cdbfeag");
    aStream_Destroy(ref, closed, nullptr);
}

TEST(aParseFrame, DestroyFreesEverythingWhenAStreamFails)
{
    // Under the address sanitizer a frame or stream left behind shows as a leak.
    LibRef ref;
    DeleteLog log;
    aParseFrame* a = frame(ref, log, "a");
    aParseFrame* b = frame(ref, log, "b", aErrIO);
    aParseFrame* c = frame(ref, log, "c", aErrBusy);
    aParseFrame_AddChild(a, b);
    a->next = c;
    EXPECT_EQ(aParseFrame_Destroy(a), aErrIO);
    EXPECT_EQ(log.order, "bac");
}

TEST(aParseFrame, DestroyWalksLongChainsWithoutRecursion)
{
    LibRef ref;
    DeleteLog log;
    constexpr size_t kLength = 100000;
    // A long list of siblings under one source, and a long chain of sources each included
    // by the one before.
    aParseFrame* siblings = frame(ref, log, "");
    aParseFrame* last = siblings;
    for (size_t i = 1; i < kLength; i++) {
        last->next = frame(ref, log, "");
        last = last->next;
    }
    aParseFrame* chain = frame(ref, log, "");
    last = chain;
    for (size_t i = 1; i < kLength; i++) {
        aParseFrame* child = frame(ref, log, "");
        aParseFrame_AddChild(last, child);
        last = child;
    }
    aErr siblingsCode = aErrUnknown;
    aErr chainCode = aErrUnknown;
    onSmallStack([&] {
        siblingsCode = aParseFrame_Destroy(siblings);
        chainCode = aParseFrame_Destroy(chain);
    });
    EXPECT_EQ(siblingsCode, aErrNone);
    EXPECT_EQ(chainCode, aErrNone);
    EXPECT_EQ(log.deleted, 2 * kLength);
}

}  // namespace
