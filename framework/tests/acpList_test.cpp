// The linked list, its typed wrapper and iterator.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "ErrName.h"
#include "FailAllocations.h"
#include "acpException.h"
#include "acpList.h"
#include "acpString.h"

namespace {

using testkit::fw::FailAllocations;

// An element that records its own deletion.
class Tracked {
public:
    // Tracked keeps only a reference to the caller's vector, so that vector must outlive every
    // Tracked built on it; each test declares it before the list.
    Tracked(int id, std::vector<int>& deleted) : mId(id), mDeleted(deleted) {}
    // Virtual, so deleting a Derived through a Tracked pointer also runs ~Derived; the id is
    // appended at destruction, so the vector records the order of deletions.
    virtual ~Tracked() { mDeleted.push_back(mId); }
    int id() const { return mId; }

private:
    int mId;
    std::vector<int>& mDeleted;
};

// Deleted through the base's virtual destructor when held as a Tracked.
class Derived : public Tracked {
public:
    Derived(int id, std::vector<int>& deleted, bool& flag) : Tracked(id, deleted), mFlag(flag) {}
    ~Derived() override { mFlag = true; }

private:
    bool& mFlag;
};

// Collects the ids from head to tail through the iterator; the loop ends at the first null that
// next() returns, so it is used only on lists that hold no null element.
std::vector<int> ids(const acpList<Tracked>& list)
{
    std::vector<int> out;
    acpListIterator<Tracked> it(list);
    while (Tracked* t = it.next()) {
        out.push_back(t->id());
    }
    return out;
}

TEST(acpList, InsertsAtFrontBackAndPosition)
{
    std::vector<int> deleted;
    acpList<Tracked> list;
    EXPECT_EQ(list.count(), 0u);
    list.toBack(new Tracked(2, deleted));
    list.toFront(new Tracked(1, deleted));
    list.toBack(new Tracked(4, deleted));
    // In the list 1, 2, 4, position 2 is the slot before 4, which gives 1, 2, 3, 4; position 0 on
    // the next line puts 0 in front.
    list.toPosition(new Tracked(3, deleted), 2);
    list.toPosition(new Tracked(0, deleted), 0);
    list.toPosition(new Tracked(5, deleted), list.count());  // the count appends
    EXPECT_EQ(ids(list), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(list.count(), 6u);

    // A failed insert does not take ownership, so the test deletes extra itself after checking
    // that the count is still 6.
    Tracked* extra = new Tracked(9, deleted);
    try {
        // With 6 elements, position 7 is one past the last valid insert position, 6, so it throws
        // aErrRange.
        list.toPosition(extra, list.count() + 1);
        ADD_FAILURE() << "nothing thrown";
    } catch (acpException& e) {
        EXPECT_EQ(e.code, aErrRange);
        EXPECT_STREQ(e.message, "insert beyond end of list");
    }
    EXPECT_EQ(list.count(), 6u);
    delete extra;
}

TEST(acpList, IndexWalksFromEitherEndAndIsNullOutOfRange)
{
    std::vector<int> deleted;
    acpList<Tracked> list;
    for (int i = 0; i < 7; ++i) {
        list.toBack(new Tracked(i, deleted));
    }
    for (unsigned int i = 0; i < 7; ++i) {
        // ASSERT stops the test before a null element could be dereferenced.
        ASSERT_NE(list[i], nullptr);
        EXPECT_EQ(list[i]->id(), static_cast<int>(i));
    }
    // Indexing out of range, here equal to the count or far beyond it, returns null instead of
    // throwing as toPosition does.
    EXPECT_EQ(list[7], nullptr);
    EXPECT_EQ(list[1000], nullptr);
    acpList<Tracked> empty;
    EXPECT_EQ(empty[0], nullptr);
}

TEST(acpList, RemovingHandsTheElementBackWithoutDeletingIt)
{
    std::vector<int> deleted;
    acpList<Tracked> list;
    Tracked* a = new Tracked(1, deleted);
    Tracked* b = new Tracked(2, deleted);
    Tracked* c = new Tracked(3, deleted);
    list.toBack(a);
    list.toBack(b);
    list.toBack(c);
    EXPECT_EQ(list.position(c), 2u);
    // remove unlinks the element and returns it; a second remove of the same element finds nothing
    // and returns null.
    EXPECT_EQ(list.remove(b), b);
    EXPECT_EQ(list.remove(b), nullptr);
    // Positions count from 0 and close up after a removal: c moves from 2 to 1.
    EXPECT_EQ(list.position(c), 1u);
    EXPECT_EQ(list.removeTail(), c);
    EXPECT_EQ(list.removeHead(), a);
    EXPECT_EQ(list.count(), 0u);
    EXPECT_EQ(list.removeHead(), nullptr);
    EXPECT_EQ(list.removeTail(), nullptr);
    // No removal deleted anything, so every removed element is now the caller's to delete.
    EXPECT_TRUE(deleted.empty());
    try {
        // position throws aErrNotFound for an element the list does not hold; it does not return a
        // sentinel index.
        list.position(a);
        ADD_FAILURE() << "nothing thrown";
    } catch (acpException& e) {
        EXPECT_EQ(e.code, aErrNotFound);
        EXPECT_STREQ(e.message, "getting list position");
    }
    // Emptied to nothing, the list takes new elements at both ends again.
    list.toBack(b);
    list.toFront(a);
    EXPECT_EQ(ids(list), (std::vector<int>{1, 2}));
    // a and b are in the list again, and the list deletes them when it goes out of scope; only c
    // is left for the test to delete.
    delete c;
}

TEST(acpList, TheListDeletesWhatItStillHoldsThroughTheElementsDestructor)
{
    std::vector<int> deleted;
    bool derivedGone = false;
    {
        acpList<Tracked> list;
        list.toBack(new Tracked(1, deleted));
        list.toBack(new Derived(2, deleted, derivedGone));
        // The list accepts a null element, and destroying the list adds nothing to deleted for it.
        list.toBack(nullptr);
        list.toBack(new Tracked(3, deleted));
        // The element removed from the head is deleted here, so 1 is recorded first; the list's
        // destruction then records 2 and 3 in list order.
        delete list.removeHead();
    }
    EXPECT_EQ(deleted, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(derivedGone);
}

TEST(acpList, IteratorWalksHeadToTail)
{
    acpList<acpString> list;
    list.toBack(new acpString("a"));
    list.toBack(new acpString("b"));
    acpListIterator<acpString> it(list);
    EXPECT_STREQ(it.next()->text(), "a");
    EXPECT_STREQ(it.next()->text(), "b");
    // Once the tail has been passed, next() keeps returning null.
    EXPECT_EQ(it.next(), nullptr);
    EXPECT_EQ(it.next(), nullptr);
}

TEST(acpList, AFailedNodeAllocationThrowsAndLeavesTheList)
{
    acpList<acpString> list;
    list.toBack(new acpString("kept"));
    acpString* element = new acpString("lost");
    {
        FailAllocations fail(0, 1);
        try {
            // The failed node allocation throws aErrMemory before anything is linked; the list
            // keeps only "kept", and element still belongs to the test.
            list.toFront(element);
            ADD_FAILURE() << "nothing thrown";
        } catch (acpException& e) {
            EXPECT_EQ(e.code, aErrMemory);
        }
    }
    EXPECT_EQ(list.count(), 1u);
    EXPECT_STREQ(list[0]->text(), "kept");
    delete element;
}

// A copy would delete the same elements twice.
TEST(acpList, ListsAreNotCopyable)
{
    // Both traits are checked at compile time, so adding a copy constructor or a copy assignment
    // would make this test fail.
    EXPECT_FALSE(std::is_copy_constructible<acpList<acpString>>::value);
    EXPECT_FALSE(std::is_copy_assignable<acpList<acpString>>::value);
}

}  // namespace
