// The secure-socket filter: no secure layer is built in, so creation always fails the same way.
#include <gtest/gtest.h>

#include "ErrName.h"
#include "LibRef.h"
#include "ScriptedFwStream.h"
#include "aStreamSSL.h"

namespace {

using testkit::fw::LibRef;
using testkit::fw::ScriptedFwStream;

// The three cases give a valid reference and socket, a null reference, and a null inner stream.
// All answer aErrUnimplemented, so no argument check comes before the refusal.
TEST(aStream_CreateSSLFilter, AlwaysAnswersUnimplementedAndLeavesTheOutAlone)
{
    LibRef ref;
    ScriptedFwStream socket(ref);
    const char host[] = "example.invalid";
    const struct {
        void* ref;
        aStream inner;
    } cases[] = {{ref, socket}, {nullptr, socket}, {ref, nullptr}};
    for (const auto& c : cases) {
        aStream sentinel = socket.stream();
        aErr err = aErrNone;
        EXPECT_TRUE(aStream_CreateSSLFilter(c.ref, c.inner, host, nullptr, &sentinel, &err));
        EXPECT_EQ(err, aErrUnimplemented);
        EXPECT_EQ(sentinel, socket.stream());
    }
    // With both out and error pointers null the call still reports failure, and the socket's get,
    // put and write were never called.
    EXPECT_TRUE(aStream_CreateSSLFilter(ref, socket, host, nullptr, nullptr, nullptr));
    EXPECT_EQ(socket.getCalls() + socket.putCalls() + socket.writeCalls(), 0u);
}

}  // namespace
