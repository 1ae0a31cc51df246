// A host of the calling thread's own, as far as the network goes, for the object's life: the
// thread leaves the host's network namespace for a new one that holds a loopback interface and
// one Ethernet-like interface (eth0, one end of a veth pair whose other end stays in the same
// namespace, so it is up with nothing behind it), with address() on it and the multicast groups
// routed out of it. It also gets a discovery turn of its own: the host-wide lock every discovery
// takes before it listens at the devices' reply port (DiscoveryTurn.h) is, for this thread, a
// file of the object's own (bound over the lock's path in a private mount namespace). The
// thread goes back to the host's network and files when the object goes.
//
// For tests that must see nothing but what they started: a device of a user's network, a
// second run of the suite on this machine, a sharing server of another program, another
// discovery on this host holding the reply port. Sockets made on this thread meanwhile,
// threads started from it and processes it runs (runProcess) all belong to the private host,
// also after the thread went back. Needs root (CAP_SYS_ADMIN) and iproute2; ok() tells,
// error() says what failed. A test that cannot have it skips, and says why.
//
// Keep ZeroMQ's TCP sockets out of the private network unless the process's ZeroMQ context is
// made there too: its I/O threads, made with the context, stay in the network they were made
// in.
#ifndef TESTKIT_PRIVATENETWORK_H
#define TESTKIT_PRIVATENETWORK_H

#include <cstdint>
#include <string>

namespace testkit {

class PrivateNetwork {
public:
    PrivateNetwork();
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    bool ok() const { return mError.empty(); }
    // Why there is no private network.
    const std::string& error() const { return mError; }
    // eth0's IPv4 address in network order (0 without a private network).
    uint32_t address() const { return mAddress; }

private:
    bool enter();
    bool ownTurn();
    bool setUpInterfaces();

    // The host's network and mount namespaces, to go back to.
    int mHomeNetwork = -1;
    int mHomeMounts = -1;
    std::string mTurnDirectory; // holds the discovery lock of the private host
    uint32_t mAddress = 0;
    std::string mError;
};

} // namespace testkit

#endif
