// This host's address and name look-ups. Only names this machine resolves without a network
// are used: localhost from the hosts file, and a name under .invalid that no resolver knows.
#include <gtest/gtest.h>

#include <cstring>

#include "ErrName.h"
#include "LibRef.h"
#include "aIONet.h"
#include "acpString.h"

namespace {

using testkit::fw::LibRef;

constexpr unsigned int kLoopback = 0x7F000001u;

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

    address = 12345;
    EXPECT_TRUE(aIO_GetNamedHostIP4Address(ref, address, acpString("no-such-host.invalid"), &err));
    EXPECT_EQ(err, aErrNotFound);
    EXPECT_EQ(address, 12345u);
    EXPECT_TRUE(aIO_GetNamedHostIP4Address(nullptr, address, acpString("localhost"), &err));
    EXPECT_EQ(err, aErrParam);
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
