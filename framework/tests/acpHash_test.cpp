// The text-keyed tree: insertion, look-up, ordered walks, duplicates and long chains.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "ErrName.h"
#include "FailAllocations.h"
#include "acpException.h"
#include "acpHash.h"

namespace {

using testkit::fw::FailAllocations;

struct Walk {
    std::vector<std::string> keys;
    size_t stopAfter = 0;  // 0: never stop
};

bool record(const char* key, const char* value, void* ref)
{
    Walk* walk = static_cast<Walk*>(ref);
    walk->keys.push_back(std::string(key) + "=" + value);
    return walk->stopAfter == 0 || walk->keys.size() < walk->stopAfter;
}

TEST(acpHash, TraverseVisitsInKeyOrder)
{
    acpHash hash;
    Walk none;
    EXPECT_FALSE(hash.traverse(record, &none));
    EXPECT_TRUE(none.keys.empty());

    for (const char* key : {"m", "b", "x", "a", "c", "B", "z", "n"}) {
        hash.add(key, key);
    }
    Walk all;
    EXPECT_TRUE(hash.traverse(record, &all));
    EXPECT_EQ(all.keys, (std::vector<std::string>{"B=B", "a=a", "b=b", "c=c", "m=m", "n=n", "x=x", "z=z"}));

    Walk some;
    some.stopAfter = 3;
    EXPECT_FALSE(hash.traverse(record, &some));
    EXPECT_EQ(some.keys, (std::vector<std::string>{"B=B", "a=a", "b=b"}));
}

TEST(acpHash, FindLookupAndSet)
{
    acpHash hash;
    hash.add("b", "2");
    hash.add("a", "1");
    hash.add("c", "3");
    EXPECT_STREQ(hash.find("a"), "1");
    EXPECT_STREQ(hash.find("c"), "3");
    EXPECT_EQ(hash.find("d"), nullptr);
    EXPECT_EQ(hash.find("A"), nullptr);
    acpHashNode* node = hash.lookup("b");
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->key.text(), "b");
    EXPECT_STREQ(node->value.text(), "2");
    EXPECT_EQ(hash.lookup("zz"), nullptr);

    hash.set("b", "two");
    hash.set("d", "4");
    EXPECT_STREQ(hash.find("b"), "two");
    EXPECT_STREQ(hash.find("d"), "4");
}

TEST(acpHash, ADuplicateKeyThrowsAndLeavesTheTree)
{
    acpHash hash;
    hash.add("key", "old");
    try {
        hash.add("key", "new");
        ADD_FAILURE() << "nothing thrown";
    } catch (acpException& e) {
        EXPECT_EQ(e.code, aErrDuplicate);
        EXPECT_STREQ(e.message, "duplicate element added tohash with key key, value = new");
    }
    EXPECT_STREQ(hash.find("key"), "old");
    Walk all;
    EXPECT_TRUE(hash.traverse(record, &all));
    EXPECT_EQ(all.keys.size(), 1u);
}

TEST(acpHash, AFailedAllocationThrowsAndLeavesTheTree)
{
    acpHash hash;
    hash.add("a", "1");
    {
        FailAllocations fail(0, 1);
        try {
            hash.add("b", "2");
            ADD_FAILURE() << "nothing thrown";
        } catch (acpException& e) {
            EXPECT_EQ(e.code, aErrMemory);
        }
    }
    EXPECT_EQ(hash.find("b"), nullptr);
    hash.add("b", "2");
    EXPECT_STREQ(hash.find("b"), "2");
}

// Keys added in order make one chain as deep as the hash is large. The walk and the teardown
// used to recurse once per level; here they run on a thread with a small stack.
constexpr int kAdded = 2000;
constexpr int kChain = 200000;

void* walkAndDestroyChains(void* result)
{
    bool ok = true;
    char key[16];
    {
        // Through add(), descending: anything that hangs to the left, where neither walk
        // could end in a tail call.
        acpHash hash;
        for (int i = kAdded - 1; i >= 0; --i) {
            std::snprintf(key, sizeof(key), "k%06d", i);
            hash.add(key, "v");
        }
        Walk walk;
        ok = ok && hash.traverse(record, &walk) && walk.keys.size() == kAdded && walk.keys.front() == "k000000=v";
    }
    {
        // Deeper than any stack, linked by hand: adding this many in order would take
        // quadratic time.
        acpHash hash;
        acpHashNode* above = nullptr;
        for (int i = kChain - 1; i >= 0; --i) {
            std::snprintf(key, sizeof(key), "k%06d", i);
            acpHashNode* node = new acpHashNode(key, "v");
            node->parent = above;
            (above != nullptr ? above->left : hash.mRoot) = node;
            above = node;
        }
        size_t visited = 0;
        ok = ok && hash.traverse([](const char*, const char*, void* count) {
            ++*static_cast<size_t*>(count);
            return true;
        }, &visited);
        ok = ok && visited == kChain && std::string(hash.find("k000000")) == "v";
    }
    *static_cast<bool*>(result) = ok;
    return nullptr;
}

TEST(acpHash, AChainOfKeysAddedInOrderNeedsNoDeepStack)
{
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // Room for the thread's own frames, not for one frame per node.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
    bool ok = false;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, walkAndDestroyChains, &ok), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(ok);
}

// The deepest node's depth (the root's is 1), climbing from every node: no recursion.
size_t depthOf(const acpHash& hash)
{
    size_t deepest = 0;
    std::vector<const acpHashNode*> pending;
    if (hash.mRoot != nullptr) {
        pending.push_back(hash.mRoot);
    }
    while (!pending.empty()) {
        const acpHashNode* node = pending.back();
        pending.pop_back();
        size_t depth = 0;
        for (const acpHashNode* up = node; up != nullptr; up = up->parent) {
            depth++;
        }
        deepest = std::max(deepest, depth);
        for (const acpHashNode* child : {node->left, node->right}) {
            if (child != nullptr) {
                EXPECT_EQ(child->parent, node);
                pending.push_back(child);
            }
        }
    }
    return deepest;
}

TEST(acpHash, KeysInAnyOrderKeepTheTreeShallowAndInOrder)
{
    // The attributes of one large element, or the keys of a sorted file: each insert and
    // look-up walks from the root, so a tree as deep as it is large costs quadratic time.
    constexpr int kKeys = 100000;
    struct Case {
        const char* name;
        int (*keyAt)(int i);
    };
    const Case cases[] = {
        {"ascending", [](int i) { return i; }},
        {"descending", [](int i) { return kKeys - 1 - i; }},
        {"zigzag", [](int i) { return i % 2 == 0 ? i / 2 : kKeys - 1 - i / 2; }},
    };
    char key[16];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        acpHash hash;
        for (int i = 0; i < kKeys; i++) {
            std::snprintf(key, sizeof(key), "k%06d", c.keyAt(i));
            hash.add(key, key + 1);
        }
        // Some hundred thousand keys in random order sit about 40 deep.
        EXPECT_LT(depthOf(hash), 100u);
        std::vector<std::string> walked;
        hash.traverse([](const char* k, const char* v, void* out) {
            static_cast<std::vector<std::string>*>(out)->push_back(std::string(k) + "=" + v);
            return true;
        }, &walked);
        ASSERT_EQ(walked.size(), static_cast<size_t>(kKeys));
        for (int i = 0; i < kKeys; i += 9973) {
            std::snprintf(key, sizeof(key), "k%06d", i);
            EXPECT_EQ(walked[static_cast<size_t>(i)], std::string(key) + "=" + (key + 1));
            EXPECT_STREQ(hash.find(key), key + 1);
        }
        EXPECT_THROW(hash.add("k000500", "again"), acpException);
        EXPECT_STREQ(hash.find("k000500"), "000500");
    }
}

TEST(acpHash, IsNotCopyable)
{
    EXPECT_FALSE(std::is_copy_constructible<acpHash>::value);
    EXPECT_FALSE(std::is_copy_assignable<acpHash>::value);
}

}  // namespace
