// Runs every test of a binary on a host of its own (PrivateNetwork.h), for binaries whose tests
// hold fixed ports or ask every sharing server on the host: another program, or a second run of
// the suite, holding the same port or asking this test's server at the same moment would fail
// them. Include this header in one source file of the binary; the network is made before the
// first test and left after the last, on the main thread, so that every thread and process a
// test starts is in it (ZeroMQ's I/O threads too).
//
// Where a private network cannot be made (not root), the tests run on this host's network and
// it is said once on the error stream: they judge their own serial numbers and ports there, and
// only a search or a port held elsewhere at the same moment can still get in their way.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "PrivateNetwork.h"

namespace testkit {

class PrivateHostEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        mNetwork = std::make_unique<PrivateNetwork>();
        if (!mNetwork->ok()) {
            std::fprintf(stderr, "These tests run on this host's network: %s\n", mNetwork->error().c_str());
        }
    }
    void TearDown() override { mNetwork.reset(); }

private:
    std::unique_ptr<PrivateNetwork> mNetwork;
};

inline ::testing::Environment* const kPrivateHostEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateHostEnvironment);

} // namespace testkit
