// A doubly linked list of untyped elements with an iterator, and the typed templates over it.
//
// acpList<T> owns its elements: its destructor deletes every element it still holds (through
// the element's virtual destructor, so T may be a base class), then the nodes. The removing
// operations hand the element back to the caller and never delete it. None of these classes
// locks; a list shared between threads is guarded by its user's own mutex. Lists are not
// copyable: a copy would delete the same elements twice.
#ifndef aMORVELLAN2_ACPLIST_H
#define aMORVELLAN2_ACPLIST_H

#include <stddef.h>
#include <stdint.h>

#include "aErr.h"
#include "aMorvellan2Export.h"

class aMV2_API _listnode {
public:
    explicit _listnode(void* element);
    // Leaves the element alone: the list decides what becomes of it.
    virtual ~_listnode();

    void* mElement;
    _listnode* mNext;
    _listnode* mPrev;

    // Nodes come from the library's allocator; a failure throws acpException(aErrMemory).
    static void* operator new(size_t size);
    static void operator delete(void* block);

    _listnode(const _listnode&) = delete;
    _listnode& operator=(const _listnode&) = delete;
};

class aMV2_API _listbase {
public:
    _listbase();
    // Deletes the nodes still linked, never their elements.
    virtual ~_listbase();

    // New node at the head / at the tail; returns it.
    _listnode* toFront(void* element);
    _listnode* toBack(void* element);
    // New node that becomes element number index (0 = head, count() = after the tail). An
    // index above count() throws acpException(aErrRange, "insert beyond end of list").
    _listnode* toPosition(void* element, unsigned int index);
    // Unlink the head / tail node and return its element; null when the list is empty.
    void* removeHead();
    void* removeTail();
    // The element at index, null when out of range. Walks from the nearer end.
    void* operator[](unsigned int index) const;
    // Unlinks the first node holding element and returns the element; null when absent.
    void* remove(void* element);
    // Index of the first node holding element; throws acpException(aErrNotFound, "getting
    // list position") when absent.
    unsigned int position(void* element) const;

    unsigned int count() const { return mCount; }

    uint32_t mCount;
    _listnode* mHead;
    _listnode* mTail;

    _listbase(const _listbase&) = delete;
    _listbase& operator=(const _listbase&) = delete;
};

class aMV2_API _listiter {
public:
    // Starts at the list's head.
    explicit _listiter(const _listbase& list);
    virtual ~_listiter();

    // The current node's element, then on to the next node; null at the end.
    void* next();

    const _listbase* mList;
    _listnode* mCurrent;
};

template <class T>
class acpList : public _listbase {
public:
    acpList() {}
    // The list owns what it holds: every element still in it is deleted, then its node.
    virtual ~acpList()
    {
        _listnode* node = mHead;
        mHead = 0;
        mTail = 0;
        mCount = 0;
        while (node != 0) {
            _listnode* following = node->mNext;
            delete static_cast<T*>(node->mElement);
            delete node;
            node = following;
        }
    }

    _listnode* toFront(T* element) { return _listbase::toFront(element); }
    _listnode* toBack(T* element) { return _listbase::toBack(element); }
    _listnode* toPosition(T* element, unsigned int index) { return _listbase::toPosition(element, index); }
    T* removeHead() { return static_cast<T*>(_listbase::removeHead()); }
    T* removeTail() { return static_cast<T*>(_listbase::removeTail()); }
    T* operator[](unsigned int index) const { return static_cast<T*>(_listbase::operator[](index)); }
    T* remove(T* element) { return static_cast<T*>(_listbase::remove(element)); }
    unsigned int position(T* element) const { return _listbase::position(element); }
};

template <class T>
class acpListIterator : public _listiter {
public:
    explicit acpListIterator(const acpList<T>& list) : _listiter(list) {}
    virtual ~acpListIterator() {}

    T* next() { return static_cast<T*>(_listiter::next()); }
};

#endif
