// This host's address and name look-ups. Only names this machine resolves without a network
// are used: localhost from the hosts file, and a name under .invalid that no resolver knows.
// What the resolver says of that name depends on the machine: "no such name" where a name
// server answered, a temporary failure where none could be reached.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "ErrName.h"
#include "LibRef.h"
#include "PrivateNetwork.h"
#include "aIONet.h"
#include "acpString.h"

namespace {

using testkit::fw::LibRef;

constexpr unsigned int kLoopback = 0x7F000001u;
constexpr const char* kUnknownName = "no-such-host.invalid";

// What the resolver itself answers for the name, asked as the look-up asks (IPv4, stream).
int resolverAnswer(const char* name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int result = ::getaddrinfo(name, nullptr, &hints, &list);
    if (list != nullptr) {
        ::freeaddrinfo(list);
    }
    return result;
}

// The unknown name fails as the resolver's answer says: not found when it knows there is no
// such name, the library's general failure for anything else (a temporary failure among it);
// the address is left alone either way. Gives the resolver's answer.
int expectUnknownNameFails(void* ref)
{
    const int answer = resolverAnswer(kUnknownName);
    unsigned int address = 12345;
    aErr err = aErrUnknown;
    EXPECT_TRUE(aIO_GetNamedHostIP4Address(ref, address, acpString(kUnknownName), &err));
    EXPECT_EQ(err, answer == EAI_NONAME ? aErrNotFound : aErrAsyncReturn)
        << "the resolver answered " << gai_strerror(answer) << "; got " << testkit::fw::errName(err);
    EXPECT_EQ(address, 12345u);
    return answer;
}

TEST(aIO_GetNamedHostIP4Address, ResolvesKnownNamesAndReportsUnknownOnes)
{
    LibRef ref;
    unsigned int address = 0;
    aErr err = aErrUnknown;
    EXPECT_FALSE(aIO_GetNamedHostIP4Address(ref, address, acpString("localhost"), &err));
    EXPECT_EQ(err, aErrNone);
    EXPECT_EQ(address, kLoopback);

    EXPECT_FALSE(aIO_GetNamedHostIP4Address(ref, address, acpString("192.0.2.77"), &err));
    EXPECT_EQ(address, 0xC000024Du);

    expectUnknownNameFails(ref);
    EXPECT_TRUE(aIO_GetNamedHostIP4Address(nullptr, address, acpString("localhost"), &err));
    EXPECT_EQ(err, aErrParam);
}

// A machine whose name server cannot be reached (a network of the test's own, where nothing
// of the host's is): the resolver answers a temporary failure, which is no "not found".
TEST(aIO_GetNamedHostIP4Address, WithoutAReachableNameServerAnUnknownNameIsAGeneralFailure)
{
    testkit::PrivateNetwork net;
    if (!net.ok()) {
        GTEST_SKIP() << net.error();
    }
    LibRef ref;
    EXPECT_EQ(expectUnknownNameFails(ref), EAI_AGAIN);
    // The hosts file still answers.
    unsigned int address = 0;
    aErr err = aErrUnknown;
    EXPECT_FALSE(aIO_GetNamedHostIP4Address(ref, address, acpString("localhost"), &err));
    EXPECT_EQ(address, kLoopback);
}

TEST(aIO_GetIP4FQDomainName, NamesTheLoopbackAddress)
{
    LibRef ref;
    acpString name("old");
    aErr err = aErrUnknown;
    ASSERT_FALSE(aIO_GetIP4FQDomainName(ref, name, kLoopback, &err));
    EXPECT_NE(std::strcmp(name.text(), "old"), 0);
    EXPECT_GT(name.length(), 0u);
    // Whatever the name, it leads back to the address.
    unsigned int address = 0;
    EXPECT_FALSE(aIO_GetNamedHostIP4Address(ref, address, name, &err)) << name.text();
    EXPECT_EQ(address, kLoopback);

    EXPECT_TRUE(aIO_GetIP4FQDomainName(ref, name, 0x100000000ul, &err));
    EXPECT_EQ(err, aErrParam);
}

TEST(aIO_GetIP4Address, GivesAnAddressOfThisHost)
{
    LibRef ref;
    unsigned int address = 0;
    aErr err = aErrUnknown;
    ASSERT_FALSE(aIO_GetIP4Address(ref, &address, &err)) << testkit::fw::errName(err);
    EXPECT_NE(address, 0u);
    EXPECT_TRUE(aIO_GetIP4Address(ref, nullptr, &err));
    EXPECT_EQ(err, aErrParam);
}

}  // namespace
