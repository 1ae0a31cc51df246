#include "aSymbolTable.h"

#include <cmath>
#include <cstring>

#include "aIOInternal.h"
#include "aMemPool.h"
#include "aMemoryInternal.h"

namespace {

constexpr size_t kNameSize = 48;
constexpr size_t kNodesPerChunk = 16;

struct SymbolNode {
    char name[kNameSize];
    SymbolNode* less;
    SymbolNode* greater;
    void* value;
    aSymbolReleaseProc release;
    void* context;
    // The node this one hangs below (null for the root): Destroy and the rebalancing climb
    // back up through it, with neither recursion nor a stack.
    SymbolNode* parent;
};

}  // namespace

struct aSymbolTableRecord {
    SymbolNode* root;
    aMemPool* pool;
    size_t count;  // nodes in the tree
    // The depth an insert may reach without a rebuild: the greatest d with 1.5^d <= count,
    // kept up as count grows (limitGrowsAt is 1.5^(depthLimit + 1)).
    size_t depthLimit;
    double limitGrowsAt;
};

namespace {

// Names of kNameSize characters or more do not fit a node: cutting them to size would make
// distinct names one key.
bool sFits(const char* name)
{
    return strnlen(name, kNameSize) < kNameSize;
}

// A large table lies far beyond the caches: each step down waits for the next node's name.
// Asking for both children while this node's name is compared lets that wait overlap the
// comparison.
inline void sFetchChildren(const SymbolNode* node)
{
    __builtin_prefetch(node->less);
    __builtin_prefetch(node->greater);
}

SymbolNode* sFind(const aSymbolTableRecord* table, const char* name)
{
    SymbolNode* node = table->root;
    while (node != nullptr) {
        sFetchChildren(node);
        const int order = std::strcmp(name, node->name);
        if (order == 0) {
            return node;
        }
        node = order < 0 ? node->less : node->greater;
    }
    return nullptr;
}

aErr sRelease(void* value, aSymbolReleaseProc release, void* context)
{
    if (release != nullptr) {
        return release(value, context);
    }
    aMemInternal_Free(value);
    return aErrNone;
}

// The first node of the tree in the order Destroy releases them (smaller subtree, greater
// subtree, then the node): from node down, smaller side first, to a node with no subtree.
SymbolNode* sFirstToRelease(SymbolNode* node)
{
    for (;;) {
        if (node->less != nullptr) {
            node = node->less;
        } else if (node->greater != nullptr) {
            node = node->greater;
        } else {
            return node;
        }
    }
}

// The tree is kept within a depth of log base 3/2 of its size: names that arrive in order
// would otherwise make one chain, and each insert and find would walk all of it. A subtree
// is rebuilt only when an insert lands deeper than that, so names that arrive in a balanced
// order leave the tree exactly as they built it.
constexpr double kBase = 1.5;

bool sTooDeep(size_t depth, size_t count)
{
    return std::pow(kBase, static_cast<double>(depth)) > static_cast<double>(count);
}

size_t sSize(const SymbolNode* node)
{
    // In order through the parent links, never leaving node's subtree.
    if (node == nullptr) {
        return 0;
    }
    size_t size = 0;
    const SymbolNode* top = node;
    while (node->less != nullptr) {
        node = node->less;
    }
    while (node != nullptr) {
        size++;
        if (node->greater != nullptr) {
            node = node->greater;
            while (node->less != nullptr) {
                node = node->less;
            }
        } else {
            while (node != top && node->parent->greater == node) {
                node = node->parent;
            }
            node = node == top ? nullptr : node->parent;
        }
    }
    return size;
}

// The count nodes of the vine starting at *vine (linked in order through greater), made
// into a tree of least depth; *vine moves past them. Recurses only as deep as that tree.
SymbolNode* sBuild(SymbolNode** vine, size_t count)
{
    if (count == 0) {
        return nullptr;
    }
    const size_t smaller = count / 2;
    SymbolNode* less = sBuild(vine, smaller);
    SymbolNode* node = *vine;
    *vine = node->greater;
    node->less = less;
    node->greater = sBuild(vine, count - smaller - 1);
    if (less != nullptr) {
        less->parent = node;
    }
    if (node->greater != nullptr) {
        node->greater->parent = node;
    }
    return node;
}

// Rebuilds the subtree of top (size nodes) in place, without allocating: rotations first
// turn it into a vine in name order, which is then hung up again balanced.
void sRebuild(aSymbolTableRecord* table, SymbolNode* top, size_t size)
{
    SymbolNode* parent = top->parent;
    SymbolNode** link = parent == nullptr ? &table->root : parent->less == top ? &parent->less : &parent->greater;
    SymbolNode head{};
    head.greater = top;
    SymbolNode* tail = &head;
    SymbolNode* rest = top;
    while (rest != nullptr) {
        if (rest->less == nullptr) {
            tail = rest;
            rest = rest->greater;
        } else {
            SymbolNode* turn = rest->less;
            rest->less = turn->greater;
            turn->greater = rest;
            rest = turn;
            tail->greater = turn;
        }
    }
    SymbolNode* vine = head.greater;
    SymbolNode* rebuilt = sBuild(&vine, size);
    rebuilt->parent = parent;
    *link = rebuilt;
}

// After an insert at depth: finds the lowest ancestor of node whose subtree is too deep for
// its size and rebuilds that subtree. One exists whenever the insert was too deep for the tree.
void sRebalance(aSymbolTableRecord* table, SymbolNode* node, size_t depth)
{
    while (static_cast<double>(table->count) >= table->limitGrowsAt) {
        table->depthLimit++;
        table->limitGrowsAt *= kBase;
    }
    if (depth <= table->depthLimit) {
        return;
    }
    size_t size = 1;
    size_t height = 0;
    while (node->parent != nullptr) {
        SymbolNode* parent = node->parent;
        size += 1 + sSize(parent->less == node ? parent->greater : parent->less);
        height++;
        if (sTooDeep(height, size)) {
            sRebuild(table, parent, size);
            return;
        }
        node = parent;
    }
}

}  // namespace

bool aSymbolTable_Create(void* ref, aSymbolTable* table, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || table == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    auto* made = static_cast<aSymbolTableRecord*>(aMemInternal_Alloc(sizeof(aSymbolTableRecord)));
    if (made == nullptr) {
        return aIOInternal_Report(err, aErrMemory);
    }
    made->root = nullptr;
    made->count = 0;
    made->depthLimit = 0;
    made->limitGrowsAt = kBase;
    aErr code = aErrNone;
    if (aMemPool_Create(ref, sizeof(SymbolNode), kNodesPerChunk, &made->pool, &code)) {
        aMemInternal_Free(made);
        return aIOInternal_Report(err, code);
    }
    *table = made;
    return aIOInternal_Report(err, aErrNone);
}

bool aSymbolTable_Insert(void* ref, aSymbolTable table, const char* name, void* value,
                         aSymbolReleaseProc release, void* context, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || table == nullptr || name == nullptr || !sFits(name)) {
        return aIOInternal_Report(err, aErrParam);
    }
    SymbolNode* parent = nullptr;
    SymbolNode** link = &table->root;
    size_t depth = 0;
    while (*link != nullptr) {
        sFetchChildren(*link);
        const int order = std::strcmp(name, (*link)->name);
        if (order == 0) {
            return aIOInternal_Report(err, aErrDuplicate);
        }
        parent = *link;
        link = order < 0 ? &parent->less : &parent->greater;
        depth++;
    }
    void* item = nullptr;
    aErr code = aErrNone;
    if (aMemPool_Alloc(ref, table->pool, &item, &code)) {
        return aIOInternal_Report(err, code);
    }
    auto* node = static_cast<SymbolNode*>(item);
    std::memset(node, 0, sizeof(SymbolNode));
    std::strcpy(node->name, name);
    node->value = value;
    node->release = release;
    node->context = context;
    node->parent = parent;
    *link = node;
    table->count++;
    sRebalance(table, node, depth);
    return aIOInternal_Report(err, aErrNone);
}

bool aSymbolTable_Find(void* ref, aSymbolTable table, const char* name, void** value, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || table == nullptr || name == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    const SymbolNode* node = sFits(name) ? sFind(table, name) : nullptr;
    if (node == nullptr) {
        return aIOInternal_Report(err, aErrNotFound);
    }
    if (value != nullptr) {
        *value = node->value;
    }
    return aIOInternal_Report(err, aErrNone);
}

bool aSymbolTable_Set(void* ref, aSymbolTable table, const char* name, void* value,
                      aSymbolReleaseProc release, void* context, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || table == nullptr || name == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    SymbolNode* node = sFits(name) ? sFind(table, name) : nullptr;
    if (node == nullptr) {
        return aIOInternal_Report(err, aErrNotFound);
    }
    const aErr code = sRelease(node->value, node->release, node->context);
    // The old value is gone or in its owner's hands either way; the node must not keep
    // pointing at it.
    node->value = value;
    node->release = release;
    node->context = context;
    return aIOInternal_Report(err, code);
}

bool aSymbolTable_Destroy(void* ref, aSymbolTable table, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || table == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    SymbolNode* node = table->root != nullptr ? sFirstToRelease(table->root) : nullptr;
    while (node != nullptr) {
        const aErr code = sRelease(node->value, node->release, node->context);
        if (code != aErrNone) {
            // Everything released so far is off the tree, so a second Destroy starts again
            // right here and releases no value twice.
            return aIOInternal_Report(err, code);
        }
        SymbolNode* parent = node->parent;
        table->count--;
        if (parent == nullptr) {
            table->root = nullptr;
        } else if (parent->less == node) {
            parent->less = nullptr;
        } else {
            parent->greater = nullptr;
        }
        aMemPool_Free(ref, table->pool, node, nullptr);
        // After a smaller subtree comes the parent's greater one; after that, the parent.
        node = parent != nullptr && parent->greater != nullptr ? sFirstToRelease(parent->greater) : parent;
    }
    aMemPool_Destroy(ref, table->pool, nullptr);
    aMemInternal_Free(table);
    return aIOInternal_Report(err, aErrNone);
}
