// What the two servers make of a failed accept.
#ifndef aMORVELLAN2_ASOCKETACCEPTINTERNAL_H
#define aMORVELLAN2_ASOCKETACCEPTINTERNAL_H

#include <errno.h>

// Failures that say nothing about the listening socket, so the next client may well be taken:
// an interrupted or empty accept, a client gone before it was taken, its network gone, or the
// process or system short of descriptors or memory for a moment.
inline bool aSocketInternal_AcceptMayPass(int error)
{
    switch (error) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case ENONET:
    case EOPNOTSUPP:
        return true;
    default:
        return false;
    }
}

#endif
