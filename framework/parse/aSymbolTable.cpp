#include "aSymbolTable.h"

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
    // The node this one hangs below (null for the root): Destroy climbs back up through it,
    // since a tree filled in key order is one long chain that no recursion could walk.
    SymbolNode* parent;
};

}  // namespace

struct aSymbolTableRecord {
    SymbolNode* root;
    aMemPool* pool;
};

namespace {

// Names of kNameSize characters or more do not fit a node: cutting them to size would make
// distinct names one key.
bool sFits(const char* name)
{
    return strnlen(name, kNameSize) < kNameSize;
}

SymbolNode* sFind(const aSymbolTableRecord* table, const char* name)
{
    SymbolNode* node = table->root;
    while (node != nullptr) {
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
    while (*link != nullptr) {
        const int order = std::strcmp(name, (*link)->name);
        if (order == 0) {
            return aIOInternal_Report(err, aErrDuplicate);
        }
        parent = *link;
        link = order < 0 ? &parent->less : &parent->greater;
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
