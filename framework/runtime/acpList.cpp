/*
 * A doubly linked list of untyped element pointers, with _listbase keeping the head, the tail and
 * the count in step through every insert and unlink. Nodes come from the library allocator, and a
 * failed allocation throws acpException with aErrMemory before any link or count changes. Removal
 * deletes only the node and hands the element back, so the elements always stay the caller's.
 * _listiter walks forward from the head it saw when it was built, holding a pointer to a node, so
 * the node it points at must stay in the list until next moves past it.
 */
#include "acpList.h"

#include <new>

#include "aMemoryInternal.h"
#include "acpExceptionInternal.h"

_listnode::_listnode(void* element) : mElement(element), mNext(nullptr), mPrev(nullptr)
{
}

_listnode::~_listnode()
{
}

void* _listnode::operator new(size_t size)
{
    void* block = aMemInternal_Alloc(size);
    if (block == nullptr) {
        aExceptionInternal_Throw(aErrMemory, "allocating a list node");
    }
    return block;
}

void _listnode::operator delete(void* block)
{
    aMemInternal_Free(block);
}

_listbase::_listbase() : mCount(0), mHead(nullptr), mTail(nullptr)
{
}

// Only the nodes are deleted; the elements they point at belong to the caller and are left alone.
_listbase::~_listbase()
{
    _listnode* node = mHead;
    while (node != nullptr) {
        _listnode* following = node->mNext;
        delete node;
        node = following;
    }
}

_listnode* _listbase::toFront(void* element)
{
    // If this allocation throws, the list is left exactly as it was, because no link has been
    // touched yet.
    _listnode* node = new _listnode(element);
    node->mNext = mHead;
    if (mHead != nullptr) {
        mHead->mPrev = node;
    } else {
        mTail = node;
    }
    mHead = node;
    ++mCount;
    return node;
}

_listnode* _listbase::toBack(void* element)
{
    _listnode* node = new _listnode(element);
    node->mPrev = mTail;
    if (mTail != nullptr) {
        mTail->mNext = node;
    } else {
        mHead = node;
    }
    mTail = node;
    ++mCount;
    return node;
}

_listnode* _listbase::toPosition(void* element, unsigned int index)
{
    // index may equal mCount, which appends: in a list of 3, index 3 goes to the back and index 4
    // throws aErrRange.
    if (index > mCount) {
        aExceptionInternal_Throw(aErrRange, "insert beyond end of list");
    }
    if (index == 0) {
        return toFront(element);
    }
    if (index == mCount) {
        return toBack(element);
    }
    // The ends were handled above, so here before and before->mPrev are both non-null. The new
    // node goes in front of the node now at index, so it takes that index.
    _listnode* before = mHead;
    for (unsigned int i = 0; i < index; ++i) {
        before = before->mNext;
    }
    _listnode* node = new _listnode(element);
    node->mNext = before;
    node->mPrev = before->mPrev;
    before->mPrev->mNext = node;
    before->mPrev = node;
    ++mCount;
    return node;
}

namespace {

// Each neighbour is relinked, or the list's head or tail is moved when node sits at an end. Then
// the node is deleted and the element it held is returned.
void* sUnlink(_listbase& list, _listnode* node)
{
    if (node->mPrev != nullptr) {
        node->mPrev->mNext = node->mNext;
    } else {
        list.mHead = node->mNext;
    }
    if (node->mNext != nullptr) {
        node->mNext->mPrev = node->mPrev;
    } else {
        list.mTail = node->mPrev;
    }
    --list.mCount;
    void* element = node->mElement;
    delete node;
    return element;
}

}  // namespace

void* _listbase::removeHead()
{
    return mHead != nullptr ? sUnlink(*this, mHead) : nullptr;
}

void* _listbase::removeTail()
{
    return mTail != nullptr ? sUnlink(*this, mTail) : nullptr;
}

void* _listbase::operator[](unsigned int index) const
{
    // Out of range gives null, which a stored null element cannot be told apart from.
    if (index >= mCount) {
        return nullptr;
    }
    const _listnode* node;
    // The walk starts from whichever end is nearer. In a list of 10, index 4 takes 4 steps from
    // the head, and index 8 takes 1 step back from the tail.
    if (index <= mCount / 2) {
        node = mHead;
        for (unsigned int i = 0; i < index; ++i) {
            node = node->mNext;
        }
    } else {
        node = mTail;
        for (unsigned int i = mCount - 1; i > index; --i) {
            node = node->mPrev;
        }
    }
    return node->mElement;
}

// Elements are compared by address, and only the first node holding that pointer is removed. The
// result is null when none holds it.
void* _listbase::remove(void* element)
{
    for (_listnode* node = mHead; node != nullptr; node = node->mNext) {
        if (node->mElement == element) {
            return sUnlink(*this, node);
        }
    }
    return nullptr;
}

// The position of the first node holding element, counted from 0. When no node holds it, this
// throws aErrNotFound instead of returning a value.
unsigned int _listbase::position(void* element) const
{
    unsigned int index = 0;
    for (const _listnode* node = mHead; node != nullptr; node = node->mNext, ++index) {
        if (node->mElement == element) {
            return index;
        }
    }
    aExceptionInternal_Throw(aErrNotFound, "getting list position");
}

// The iterator starts at the head as it is now, so an element added later with toFront is not seen
// by this iterator.
_listiter::_listiter(const _listbase& list) : mList(&list), mCurrent(list.mHead)
{
}

_listiter::~_listiter()
{
}

// Returns the current element and steps on; at the end it returns null, like a stored null
// element.
void* _listiter::next()
{
    if (mCurrent == nullptr) {
        return nullptr;
    }
    void* element = mCurrent->mElement;
    mCurrent = mCurrent->mNext;
    return element;
}
