#include "PrivateNetwork.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DiscoveryTurn.h"
#include "ProcessRunner.h"

namespace testkit {

namespace {

// Any private address will do: nothing of the host's is reachable from the namespace. It shows
// in what the tests compare, so it is the same in every run.
constexpr const char* kAddress = "10.77.0.2";

// The interface up, its address, and a route for the discovery groups (a plain send to
// 232.2.2.2 needs one; the host's own default route is not there). No default route: a name
// server of the host stays unreachable at once rather than after its time-out.
constexpr const char* kSetUp = "ip link set lo up"
                               " && ip link add eth0 type veth peer name eth0peer"
                               " && ip addr add 10.77.0.2/24 dev eth0"
                               " && ip link set eth0peer up && ip link set eth0 up"
                               " && ip route add 224.0.0.0/4 dev eth0";

std::string failure(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

} // namespace

PrivateNetwork::PrivateNetwork()
{
    if (enter() && ownTurn() && setUpInterfaces()) {
        in_addr address{};
        inet_pton(AF_INET, kAddress, &address);
        mAddress = address.s_addr;
    }
}

bool PrivateNetwork::enter()
{
    mHomeNetwork = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    mHomeMounts = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (mHomeNetwork < 0 || mHomeMounts < 0) {
        mError = failure("cannot open this thread's namespaces");
    } else if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        // Only this thread moves: network and mount namespaces are per-thread properties.
        mError = failure("no private network: unshare(CLONE_NEWNET | CLONE_NEWNS)") + " (needs root)";
    } else {
        return true;
    }
    for (int* fd : {&mHomeNetwork, &mHomeMounts}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    return false;
}

bool PrivateNetwork::ownTurn()
{
    // Nothing mounted here may reach the host's mount table.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        mError = failure("cannot make the private mounts private");
        return false;
    }
    // The lock's path must be there to bind over. A discovery would make it just so (it is
    // never removed); something else at the path is not ours to touch.
    int host = ::open(kDiscoveryTurnPath, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (host >= 0) {
        // Made here: open to every user's discovery, as a discovery makes it.
        (void)::fchmod(host, 0666);
    } else if (errno == EEXIST) {
        host = ::open(kDiscoveryTurnPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (host < 0) {
        mError = failure(std::string("cannot open the discovery lock ") + kDiscoveryTurnPath);
        return false;
    }
    struct stat lock {};
    const bool plain = ::fstat(host, &lock) == 0 && S_ISREG(lock.st_mode);
    ::close(host);
    if (!plain) {
        mError = std::string("the discovery lock ") + kDiscoveryTurnPath + " is not a plain file";
        return false;
    }
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/turn-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        mError = failure("cannot make a directory for the private discovery lock");
        return false;
    }
    mTurnDirectory = pattern;
    const std::string own = mTurnDirectory + "/turn.lock";
    const int fd = ::open(own.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        mError = failure("cannot make the private discovery lock");
        return false;
    }
    (void)::fchmod(fd, 0666);
    ::close(fd);
    if (::mount(own.c_str(), kDiscoveryTurnPath, nullptr, MS_BIND, nullptr) != 0) {
        mError = failure(std::string("cannot bind the private discovery lock over ") + kDiscoveryTurnPath);
        return false;
    }
    return true;
}

bool PrivateNetwork::setUpInterfaces()
{
    // The shell is started from this thread and so runs in the new namespaces.
    ProcessOptions options;
    options.merged = true;
    options.timeoutMs = 10000;
    const ProcessResult setUp = runProcess({"/bin/sh", "-c", kSetUp}, options);
    if (setUp.exitCode != 0) {
        mError = "cannot set up the private network's interfaces (is iproute2 there?): " + setUp.out;
        return false;
    }
    return true;
}

PrivateNetwork::~PrivateNetwork()
{
    if (mHomeNetwork >= 0) {
        // Threads started meanwhile share this thread's filesystem attributes, and a thread that
        // shares them cannot change its mount namespace: it takes a copy of its own first.
        if (::unshare(CLONE_FS) != 0 || ::setns(mHomeMounts, CLONE_NEWNS) != 0 ||
            ::setns(mHomeNetwork, CLONE_NEWNET) != 0) {
            // Every later test on this thread would judge a host that is not this one.
            std::fprintf(stderr, "PrivateNetwork: cannot go back to the host's network: %s\n", std::strerror(errno));
            std::abort();
        }
        ::close(mHomeMounts);
        ::close(mHomeNetwork);
    }
    if (!mTurnDirectory.empty()) {
        ::unlink((mTurnDirectory + "/turn.lock").c_str());
        ::rmdir(mTurnDirectory.c_str());
    }
}

} // namespace testkit
