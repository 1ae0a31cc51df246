// What the device connection keeps inside the library: the messages it posts to its link
// thread, its clock and the signal that the link thread has ended.
#ifndef aMORVELLAN2_ACPVOSKINTERNAL_H
#define aMORVELLAN2_ACPVOSKINTERNAL_H

#include <stdint.h>

#include <atomic>

#include "aErr.h"
#include "aPacket.h"
#include "aVosk.h"
#include "acpMessage.h"
#include "acpString.h"

class acpVosk;

// A line for the debug log, written on the link thread.
class acpLogMessage : public acpMessage {
public:
    acpLogMessage(aVosk* ref, const acpString& text);
    virtual ~acpLogMessage();
    // Failure throws acpException(code, "logging line").
    virtual void process();

private:
    aVosk* mRef;
    acpString mText;
};

// One packet to send on the link thread; the message owns it until it is sent, and destroys
// it when it is deleted unprocessed.
class acpSendPacketMessage : public acpMessage {
public:
    // A null packet throws acpException(aErrConfiguration, "invalid packet").
    acpSendPacketMessage(aVosk* ref, aPacket* packet);
    virtual ~acpSendPacketMessage();
    // Failure throws acpException(code, "sending packet").
    virtual void process();

private:
    aVosk* mRef;
    aPacket* mPacket;
};

// Several packets in one write; owns them and their array (library allocator) until sent.
class acpSendPacketsMessage : public acpMessage {
public:
    acpSendPacketsMessage(aVosk* ref, aPacket** packets, unsigned int count);
    virtual ~acpSendPacketsMessage();
    // Failure throws acpException(code, "sending packet").
    virtual void process();

private:
    aVosk* mRef;
    aPacket** mPackets;
    unsigned int mCount;
};

// Slot copies (acpVoskSlots.cpp): a whole stream copied into (load) or out of (unload) a TEA
// slot on the link thread, which owns the link. Whether processed or deleted unprocessed
// (aErrConnection then), the message leaves its result in the connection, sets the done flag
// and wakes the waiting caller through the arrival signal.
class acpSlotCopyMessage : public acpMessage {
protected:
    // The result starts as aErrConnection: what a message deleted unprocessed leaves. From
    // its making to its end, callers leave the link stream to the link thread.
    acpSlotCopyMessage(acpVosk* connection, aVosk* ref, aStream stream, uint8_t address, uint8_t slot);
    virtual ~acpSlotCopyMessage();

    acpVosk* mConnection;
    aVosk* mRef;
    // The load's source or the unload's target.
    aStream mStream;
    uint8_t mAddress;
    uint8_t mSlot;
    aErr mResult;
};

class acpLoadSlotMessage : public acpSlotCopyMessage {
public:
    acpLoadSlotMessage(acpVosk* connection, aVosk* ref, aStream source, uint8_t address, uint8_t slot);
    virtual ~acpLoadSlotMessage();
    virtual void process();
};

class acpUnloadSlotMessage : public acpSlotCopyMessage {
public:
    acpUnloadSlotMessage(acpVosk* connection, aVosk* ref, aStream target, uint8_t address, uint8_t slot);
    virtual ~acpUnloadSlotMessage();
    virtual void process();
};

// The tick count the connection's waits read: aIO_GetMSTicks moved on by the test offset,
// still modulo 10,000,000.
constexpr unsigned long acpVoskInternal_kTickModulus = 10000000ul;
bool acpVoskInternal_GetTicks(void* io, unsigned long* ticks, aErr* err);
// Milliseconds from start to now on that count, across its restart.
unsigned long acpVoskInternal_TicksSince(unsigned long start, unsigned long now);
// Added to every tick count the connections read; tests put it near the restart.
extern std::atomic<unsigned long> acpVoskInternal_TickOffset;

// True on the link thread, and inside a heartbeat or notification callback that a drain on
// another thread runs (a relay write's, which holds the link's drain meanwhile): what would
// wait there for the link thread or for its receive is refused at once.
bool acpVoskInternal_OnReceivingThread(const acpVosk& connection);

// True once the link thread of a started connection has left its loop: the link must not be
// used through the connection any more.
bool acpVoskInternal_LinkEnded(const acpVosk* connection);

// Makes the packet on the connection's link layer and queues it for the link thread: the
// packet layer's code when it cannot be made (never 0; nothing sent), else 0. What the queuing
// throws (acpException, std::bad_alloc) reaches the caller.
aErr acpVoskInternal_Post(acpVosk& connection, uint8_t address, uint8_t length, const uint8_t* data);

// The most packets the inbound list keeps; the oldest goes when one more comes.
constexpr unsigned int acpVoskInternal_kInboundLimit = 1024;

#endif
