/*
 * Lets a test play a device node for the link library. The constructor makes a raw pty, links its
 * slave under the node name in a temporary directory and points the library at that directory. The
 * test then trades bytes with the host through the master using send() and receive(). hangUp()
 * closes both ends early; the destructor resets the library's directory and closes whatever is
 * still open.
 */
#include "FakeKernelNode.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

#include "RawPty.h"
#include "mvlusb.h"

namespace testkit {

namespace {

[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string("FakeKernelNode: ") + what + ": " + std::strerror(errno));
}

} // namespace

FakeKernelNode::FakeKernelNode(uint32_t serial)
{
    // The slave is held open so the line never hangs up between the host's opens.
    const RawPty pty = openRawPty("FakeKernelNode");
    char node[32];
    // Eight zero-padded uppercase hex digits: serial 0x1A2B gives "morvellan.00001A2B", 19 bytes
    // with the terminator, well inside the 32-byte buffer.
    std::snprintf(node, sizeof node, "morvellan.%08X", unsigned(serial));
    if (symlink(pty.slavePath.c_str(), m_dir.file(node).c_str()) != 0) {
        // The members are not set yet, so the destructor would not close these descriptors; they
        // are closed here before throwing.
        close(pty.slave);
        close(pty.master);
        fail("link");
    }
    m_master = pty.master;
    m_slave = pty.slave;
    mvlusb_SetDeviceDirectoryForTesting(m_dir.path().c_str());
}

FakeKernelNode::~FakeKernelNode()
{
    mvlusb_SetDeviceDirectoryForTesting(nullptr);
    if (m_slave >= 0)
        close(m_slave);
    if (m_master >= 0)
        close(m_master);
}

void FakeKernelNode::send(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
        // An interrupted write adds nothing and is retried; any other error throws.
        if (n < 0 && errno != EINTR)
            fail("write");
        done += n > 0 ? size_t(n) : 0;
    }
}

std::string FakeKernelNode::receive(size_t n, int timeoutMs)
{
    std::string got;
    // One deadline covers the whole call, so several partial reads together wait at most
    // timeoutMs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{m_master, POLLIN, 0};
        // A time-out or poll error ends the call with what arrived so far, so a result shorter
        // than n means the host sent no more in time.
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
            break;
        char buf[4096];
        const size_t want = n - got.size() < sizeof buf ? n - got.size() : sizeof buf;
        const ssize_t r = read(m_master, buf, want);
        // End of file or a read error also ends the call.
        if (r <= 0)
            break;
        got.append(buf, size_t(r));
    }
    return got;
}

void FakeKernelNode::hangUp()
{
    if (m_master >= 0)
        close(m_master);
    // Setting -1 keeps the destructor from closing these descriptors a second time.
    m_master = -1;
    if (m_slave >= 0)
        close(m_slave);
    m_slave = -1;
}

} // namespace testkit
