// What the TCP stream looks up about the system, reachable by its tests (not for hosts).
#ifndef aMORVELLAN2_ASTREAMSOCKETINTERNAL_H
#define aMORVELLAN2_ASTREAMSOCKETINTERNAL_H

// The protocol number of the named protocol from the system's protocol database, as the level
// of its socket options; TCP's own number when the database does not know the name or is
// missing (a bare container has no /etc/protocols), so the stream's options still apply.
int aStreamSocketInternal_ProtocolLevel(const char* name);

#endif
