// A table of text keys and text values, kept as a binary search tree ordered by strcmp (byte
// order, case-sensitive). An insert may turn nodes around so that the tree stays shallow
// whatever order the keys arrive in; the in-order sequence is all a user can rely on. The hash
// owns its nodes. No locking: a hash shared between threads is guarded by its user. Not
// copyable.
#ifndef aMORVELLAN2_ACPHASH_H
#define aMORVELLAN2_ACPHASH_H

#include "aMorvellan2Export.h"
#include "acpString.h"

class aMV2_API acpHashNode {
public:
    acpHashNode(const char* key, const char* value);
    // Frees the two texts only; the hash takes care of the children.
    ~acpHashNode();

    acpString key;
    acpString value;
    acpHashNode* left;   // keys that compare lower
    acpHashNode* right;  // keys that compare higher
    // The node above, so that walks and teardown need neither recursion nor a stack.
    acpHashNode* parent;

    // Nodes come from the library's allocator; a failure throws acpException(aErrMemory).
    static void* operator new(size_t size);
    static void operator delete(void* block);

    acpHashNode(const acpHashNode&) = delete;
    acpHashNode& operator=(const acpHashNode&) = delete;
};

class aMV2_API acpHash {
public:
    acpHash();
    // Deletes every node, children before their parent, without recursion: a tree linked by
    // hand may be one long chain.
    ~acpHash();

    // Inserts a new key. A key already present throws acpException(aErrDuplicate, ...) and
    // the tree is left unchanged.
    void add(const char* key, const char* value);
    // Replaces the value of an existing key, else adds it.
    void set(const char* key, const char* value);
    // The node holding key, or null.
    acpHashNode* lookup(const char* key) const;
    // The value of key, or null.
    const char* find(const char* key) const;
    // Visits the nodes in ascending key order until the callback answers false. True when
    // every node was visited; false when the callback stopped the walk or the hash is empty.
    bool traverse(bool (*visit)(const char* key, const char* value, void* ref), void* ref) const;

    acpHashNode* mRoot;

    acpHash(const acpHash&) = delete;
    acpHash& operator=(const acpHash&) = delete;
};

#endif
