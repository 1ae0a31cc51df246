/*
 * Answers IPv4 address and name queries through the system resolver. AddressInfo owns a
 * getaddrinfo list restricted to IPv4 stream addresses and frees it when it leaves scope, so every
 * early return releases it. sHostOrder turns an entry's address into a host-order number.
 * Addresses cross to and from hosts as host-order integers, converted with ntohl and htonl only at
 * the socket structures.
 */
#include "aIONet.h"

#include "aIOInternal.h"
#include "acpString.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The loopback address in host byte order, the form sHostOrder returns.
constexpr unsigned int kLoopback = 0x7F000001u;

// Frees a resolver answer on every road out.
class AddressInfo {
public:
    AddressInfo() = default;
    ~AddressInfo()
    {
        if (m_list != nullptr) {
            ::freeaddrinfo(m_list);
        }
    }
    // Copying is refused so two objects never free the same list.
    AddressInfo(const AddressInfo&) = delete;
    AddressInfo& operator=(const AddressInfo&) = delete;

    // IPv4 stream addresses of the name; getaddrinfo's result code.
    int resolve(const char* name)
    {
        addrinfo hints {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        // On success m_list holds the answer for the destructor to free. The code is passed back
        // so callers can tell a missing name (EAI_NONAME) from other failures.
        return ::getaddrinfo(name, nullptr, &hints, &m_list);
    }
    const addrinfo* list() const { return m_list; }

private:
    addrinfo* m_list = nullptr;
};

unsigned int sHostOrder(const addrinfo* entry)
{
    // Callers check that the entry is AF_INET with a non-null address before calling.
    return ntohl(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
}

}  // namespace

bool aIO_GetIP4Address(void* ref, unsigned int* address, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || address == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    char name[257] = {};
    // Passing one byte less than the zeroed buffer keeps a final NUL even if the host name is cut
    // short.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return aIOInternal_Report(err, aErrIO);
    }
    AddressInfo info;
    if (info.resolve(name) != 0) {
        return aIOInternal_Report(err, aErrIO);
    }
    bool any = false;
    for (const addrinfo* entry = info.list(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) {
            continue;
        }
        any = true;
        const unsigned int found = sHostOrder(entry);
        // The first IPv4 address other than loopback wins. Loopback is returned only when it is
        // the sole kind found, and no IPv4 entry at all is aErrIO.
        if (found != kLoopback) {
            *address = found;
            return aIOInternal_Report(err, aErrNone);
        }
    }
    if (!any) {
        return aIOInternal_Report(err, aErrIO);
    }
    *address = kLoopback;
    return aIOInternal_Report(err, aErrNone);
}

bool aIO_GetNamedHostIP4Address(void* ref, unsigned int& address, const acpString& hostName,
                                aErr* err)
{
    if (!aIOInternal_IsValid(ref)) {
        return aIOInternal_Report(err, aErrParam);
    }
    AddressInfo info;
    const int result = info.resolve(hostName.text());
    // An unknown name is aErrNotFound. Any other resolver failure, and an answer with no IPv4
    // entry, give aErrAsyncReturn and leave address unchanged.
    if (result == EAI_NONAME) {
        return aIOInternal_Report(err, aErrNotFound);
    }
    if (result != 0) {
        return aIOInternal_Report(err, aErrAsyncReturn);
    }
    for (const addrinfo* entry = info.list(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
            address = sHostOrder(entry);
            return aIOInternal_Report(err, aErrNone);
        }
    }
    return aIOInternal_Report(err, aErrAsyncReturn);
}

bool aIO_GetIP4FQDomainName(void* ref, acpString& name, unsigned long address, aErr* err)
{
    // unsigned long may be wider than 32 bits, so values above the IPv4 range are refused before
    // the cast.
    if (!aIOInternal_IsValid(ref) || address > 0xFFFFFFFFul) {
        return aIOInternal_Report(err, aErrParam);
    }
    sockaddr_in socketAddress {};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_addr.s_addr = htonl(static_cast<uint32_t>(address));
    char host[1025] = {};
    // With flags 0, getnameinfo falls back to the numeric address text when no name is found, so
    // name may come back as dotted digits.
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress,
                      host, sizeof host, nullptr, 0, 0) != 0) {
        return aIOInternal_Report(err, aErrAsyncReturn);
    }
    name = host;
    return aIOInternal_Report(err, aErrNone);
}
