// The library's exception: every copy owns its own message.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "ErrName.h"
#include "FailAllocations.h"
#include "acpException.h"
#include "acpExceptionInternal.h"

namespace {

using testkit::fw::FailAllocations;

TEST(acpException, DefaultIsTheGeneralFailureWithAnEmptyMessage)
{
    // Even the default holds an allocated empty string rather than a null message, so callers can
    // print it directly.
    acpException e;
    EXPECT_EQ(e.code, aErrAsyncReturn);
    ASSERT_NE(e.message, nullptr);
    EXPECT_STREQ(e.message, "");
}

TEST(acpException, KeepsACopyOfItsText)
{
    char text[] = "insert beyond end of list";
    acpException e(aErrRange, text);
    // Changing the caller's buffer after construction does not reach the message, so the
    // constructor copies the text.
    text[0] = 'X';
    EXPECT_EQ(e.code, aErrRange);
    EXPECT_STREQ(e.message, "insert beyond end of list");

    // A null text becomes an empty message, not a null pointer.
    acpException none(aErrParam, nullptr);
    ASSERT_NE(none.message, nullptr);
    EXPECT_STREQ(none.message, "");
}

TEST(acpException, ACopyOutlivesItsOriginal)
{
    auto original = std::make_unique<acpException>(aErrMemory, "allocating a string");
    acpException copy(*original);
    // Different pointers show that the copy allocated a message of its own instead of sharing the
    // original's.
    EXPECT_NE(copy.message, original->message);
    original.reset();
    EXPECT_EQ(copy.code, aErrMemory);
    EXPECT_STREQ(copy.message, "allocating a string");
}

// Assignment used to share the other's message pointer: both destructors then freed it.
TEST(acpException, AssignmentTakesAMessageOfItsOwn)
{
    auto source = std::make_unique<acpException>(aErrNotFound, "no such file");
    acpException target(aErrParam, "old text");
    target = *source;
    EXPECT_NE(target.message, source->message);
    source.reset();
    EXPECT_EQ(target.code, aErrNotFound);
    EXPECT_STREQ(target.message, "no such file");

    // Assigning an object to itself through a reference must keep its message readable.
    acpException& alias = target;
    target = alias;
    EXPECT_STREQ(target.message, "no such file");
}

// Constructors run while an exception is thrown, so a failed allocation leaves the message
// null instead of throwing.
TEST(acpException, AFailedAllocationLeavesTheMessageNull)
{
    const acpException source(aErrIO, "writing");
    acpException target(aErrParam, "old text");
    // While fail is in scope, the message allocations below are refused. source and target were
    // built before it, so they still hold real text.
    FailAllocations fail(0, 4);

    const acpException withText(aErrMemory, "allocating a string");
    EXPECT_EQ(withText.code, aErrMemory);
    EXPECT_EQ(withText.message, nullptr);

    const acpException general;
    EXPECT_EQ(general.code, aErrAsyncReturn);
    EXPECT_EQ(general.message, nullptr);

    const acpException copy(source);
    EXPECT_EQ(copy.code, aErrIO);
    EXPECT_EQ(copy.message, nullptr);

    // The assignment still takes the code, even though its message could not be allocated.
    target = source;
    EXPECT_EQ(target.code, aErrIO);
    EXPECT_EQ(target.message, nullptr);

    // A message already null copies as null without allocating.
    const acpException copyOfNull(withText);
    EXPECT_EQ(copyOfNull.message, nullptr);
}

TEST(acpException, IsThrownByValueAndCaughtByReference)
{
    try {
        // Throws an acpException by value, carrying the given code and a copy of the text.
        aExceptionInternal_Throw(aErrDuplicate, "key twice");
        FAIL() << "nothing thrown";
    } catch (acpException& e) {
        EXPECT_EQ(e.code, aErrDuplicate);
        EXPECT_STREQ(e.message, "key twice");
    }
}

}  // namespace
