// A stand-in for the kernel driver's device node: a raw pty whose slave is linked as
// <temp dir>/morvellan.XXXXXXXX, with the link library pointed at that directory for
// the life of the object. The test plays the device on the master side.
#ifndef TESTKIT_FAKEKERNELNODE_H
#define TESTKIT_FAKEKERNELNODE_H

#include <cstdint>
#include <string>

#include "TempDir.h"

namespace testkit {

class FakeKernelNode {
public:
    // Throws std::runtime_error when the pty or the link cannot be made.
    explicit FakeKernelNode(uint32_t serial);
    // Points the library back at /dev.
    ~FakeKernelNode();
    FakeKernelNode(const FakeKernelNode&) = delete;
    FakeKernelNode& operator=(const FakeKernelNode&) = delete;

    const std::string& directory() const { return m_dir.path(); }
    // The device sends these bytes to the host.
    void send(const std::string& bytes);
    // What the host wrote: up to n bytes, waiting at most timeoutMs in all.
    std::string receive(size_t n, int timeoutMs);
    // The device side goes away: the host's reads fail from now on.
    void hangUp();

private:
    TempDir m_dir;
    int m_master = -1;
    int m_slave = -1;
};

} // namespace testkit

#endif
