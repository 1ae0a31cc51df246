#include "acpHash.h"

#include <chrono>
#include <cstdint>
#include <cstring>

#include "aMemoryInternal.h"
#include "acpExceptionInternal.h"
#include "acpHashInternal.h"

acpHashNode::acpHashNode(const char* nodeKey, const char* nodeValue)
    : key(nodeKey), value(nodeValue), left(nullptr), right(nullptr), parent(nullptr)
{
}

acpHashNode::~acpHashNode()
{
}

void* acpHashNode::operator new(size_t size)
{
    void* block = aMemInternal_Alloc(size);
    if (block == nullptr) {
        aExceptionInternal_Throw(aErrMemory, "allocating a hash node");
    }
    return block;
}

void acpHashNode::operator delete(void* block)
{
    aMemInternal_Free(block);
}

namespace {

// The tree is a treap: each node has a rank, and no node ranks above its parent.
// The ranks come from a mix of the node's address with a seed drawn once per process, so
// they are as good as random and nobody can line them up with the keys: the tree keeps a
// depth near log n whatever order the keys arrive in, and the rank needs no field of its
// own. A lookup and a walk see an ordinary search tree.
uint64_t sMix(uint64_t x)
{
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

const uint64_t sSeed = sMix(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                            reinterpret_cast<uintptr_t>(&sSeed));

uint64_t sRank(const acpHashNode* node)
{
    return sMix(reinterpret_cast<uintptr_t>(node) ^ sSeed);
}

// Turns node's link with its parent around: node takes the parent's place and the parent
// becomes its child on the other side.
void sRotateUp(acpHashNode** root, acpHashNode* node)
{
    acpHashNode* parent = node->parent;
    if (parent->left == node) {
        parent->left = node->right;
        if (node->right != nullptr) {
            node->right->parent = parent;
        }
        node->right = parent;
    } else {
        parent->right = node->left;
        if (node->left != nullptr) {
            node->left->parent = parent;
        }
        node->left = parent;
    }
    acpHashNode* above = parent->parent;
    node->parent = above;
    parent->parent = node;
    if (above == nullptr) {
        *root = node;
    } else if (above->left == parent) {
        above->left = node;
    } else {
        above->right = node;
    }
}

// Where key belongs: the link that holds its node, or the null link where it goes, with the
// node above that link in *parent.
acpHashNode** sSlotFor(acpHash* hash, const char* key, acpHashNode** parent)
{
    acpHashNode** slot = &hash->mRoot;
    while (*slot != nullptr) {
        const int order = std::strcmp(key, (*slot)->key.text());
        if (order == 0) {
            return slot;
        }
        *parent = *slot;
        slot = order < 0 ? &(*parent)->left : &(*parent)->right;
    }
    return slot;
}

// Hangs node at the empty slot below parent, then turns it up past every parent it outranks.
void sLink(acpHash* hash, acpHashNode* node, acpHashNode* parent, acpHashNode** slot)
{
    node->parent = parent;
    *slot = node;
    const uint64_t rank = sRank(node);
    while (node->parent != nullptr && sRank(node->parent) < rank) {
        sRotateUp(&hash->mRoot, node);
    }
}

}  // namespace

acpHash::acpHash() : mRoot(nullptr)
{
}

acpHash::~acpHash()
{
    // Children first, walking down and back up through the parent links: no recursion, so a
    // chain of any length is torn down in constant stack.
    acpHashNode* node = mRoot;
    mRoot = nullptr;
    while (node != nullptr) {
        if (node->left != nullptr) {
            node = node->left;
        } else if (node->right != nullptr) {
            node = node->right;
        } else {
            acpHashNode* up = node->parent;
            if (up != nullptr) {
                (up->left == node ? up->left : up->right) = nullptr;
            }
            delete node;
            node = up;
        }
    }
}

void acpHash::add(const char* key, const char* value)
{
    if (key == nullptr) {
        key = "";
    }
    acpHashNode* parent = nullptr;
    acpHashNode** slot = sSlotFor(this, key, &parent);
    if (*slot != nullptr) {
        acpString message;
        message.format("duplicate element added tohash with key %s, value = %s", key, value);
        aExceptionInternal_Throw(aErrDuplicate, message.text());
    }
    sLink(this, new acpHashNode(key, value), parent, slot);
}

acpHashNode* acpHashInternal_Insert(acpHash* hash, acpHashNode* node)
{
    acpHashNode* parent = nullptr;
    acpHashNode** slot = sSlotFor(hash, node->key.text(), &parent);
    if (*slot != nullptr) {
        return *slot;
    }
    node->left = nullptr;
    node->right = nullptr;
    sLink(hash, node, parent, slot);
    return nullptr;
}

void acpHash::set(const char* key, const char* value)
{
    acpHashNode* node = lookup(key);
    if (node != nullptr) {
        node->value = value != nullptr ? value : "";
    } else {
        add(key, value);
    }
}

acpHashNode* acpHash::lookup(const char* key) const
{
    if (key == nullptr) {
        key = "";
    }
    acpHashNode* node = mRoot;
    while (node != nullptr) {
        const int order = std::strcmp(key, node->key.text());
        if (order == 0) {
            return node;
        }
        node = order < 0 ? node->left : node->right;
    }
    return nullptr;
}

const char* acpHash::find(const char* key) const
{
    const acpHashNode* node = lookup(key);
    return node != nullptr ? node->value.text() : nullptr;
}

namespace {

const acpHashNode* sLowest(const acpHashNode* node)
{
    while (node->left != nullptr) {
        node = node->left;
    }
    return node;
}

}  // namespace

bool acpHash::traverse(bool (*visit)(const char* key, const char* value, void* ref), void* ref) const
{
    if (mRoot == nullptr || visit == nullptr) {
        return false;
    }
    // In order, through the parent links: no recursion and nothing allocated.
    const acpHashNode* node = sLowest(mRoot);
    while (node != nullptr) {
        if (!visit(node->key.text(), node->value.text(), ref)) {
            return false;
        }
        if (node->right != nullptr) {
            node = sLowest(node->right);
        } else {
            while (node->parent != nullptr && node->parent->right == node) {
                node = node->parent;
            }
            node = node->parent;
        }
    }
    return true;
}
