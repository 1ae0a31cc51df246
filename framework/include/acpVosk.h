// One connection to a module network. startLinkThread reads the settings, opens the link
// stream, takes an aVosk reference for it and starts the link thread "vosk", which sends what
// other threads post, answers heartbeats and collects every other received packet into the
// inbound list. Callers on other threads post packets (sendPacket, sendPackets) and take
// replies out of the inbound list (getPacket, peekPacket, awaitPacket); a packet taken out is
// the caller's, who deletes it.
//
// Errors are thrown as acpException (code and text) or returned as an aErr, as each method
// says. Waits are bounded by their time and count elapsed milliseconds across the restart of
// the tick count.
#ifndef aMORVELLAN2_ACPVOSK_H
#define aMORVELLAN2_ACPVOSK_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "aErr.h"
#include "aIOTime.h"
#include "aMorvellan2Export.h"
#include "aPacket.h"
#include "aSettingFile.h"
#include "aStream.h"
#include "aVosk.h"
#include "acpList.h"
#include "acpMutex.h"
#include "acpPacket.h"
#include "acpRunable.h"
#include "acpString.h"
#include "acpThread.h"

// What one kind of waiter on a device connection has learnt of watching for what it awaits
// before it sleeps: the watch it may spend (us), the waits that slept at once since it last
// watched, after how many of those it tries a whole watch again, and how long replies took
// (a running mean, ns) when it watched and when it slept, with the waits counted for the
// occasional sleep among watches.
struct acpVoskWatchLearnt {
    std::atomic<uint32_t> us;
    std::atomic<uint32_t> unwatched;
    std::atomic<uint32_t> probeEvery;
    std::atomic<uint32_t> watchedNs;
    std::atomic<uint32_t> sleptNs;
    std::atomic<uint32_t> waits;
};

class aMV2_API acpVosk : acpRunable {
public:
    // How to reach a module; filled by module discovery.
    class aMV2_API linkspec {
    public:
        enum transport { USB = 1, IP = 2 };

        // The transport; serial number, module, router and USB id zero.
        explicit linkspec(transport how);

        transport type;
        uint32_t serialNumber;
        uint32_t moduleAddress;
        uint32_t routerAddress;
        uint32_t usbId;
        // As aUtil_FormatIP4Address takes it.
        uint32_t ipAddress;
        uint16_t ipPort;
    };

    // Accepts a wanted packet. Note the order: data before length.
    typedef bool (*packetFilter)(uint8_t address, const uint8_t* data, uint8_t length, const void* ref);
    typedef aErr (*heartbeatCallback)(bool flag, void* ref);
    typedef aErr (*notifyCallback)(const uint8_t* data, uint8_t length, void* ref);

    // Nothing is opened until startLinkThread.
    acpVosk();
    // Stops and deletes the thread, then releases everything. Never throws: failures are
    // written to standard error. When the thread would not stop, what it may still touch
    // (the reference, the lock, the inbound packets) stays allocated.
    virtual ~acpVosk();

    // The link thread's body: 0 after a stop, else the code that ended it.
    virtual int run();
    // settings: an aSettingFile ("name", "timeout" and the stream's keys), not owned; it must
    // outlive the connection. Throws (aErrConfiguration, "attempt to restart link thread")
    // on a second call, (aErrTimeout, "timeout waiting for thread start") when the thread
    // did not run within the "timeout"; returns aErrParam for null settings (nothing taken)
    // and the codes of the settings, the stream and the link layer.
    virtual aErr startLinkThread(void* settings);

    // True as soon as a heartbeat younger than the heartbeat window is seen, looking every
    // 10 ms until ms have passed (0: once). False while no heartbeat was seen at all.
    bool isConnected(unsigned long ms);
    // Called for every heartbeat inside the receive that met it: on the link thread, or on
    // the thread writing to a tunnelled relay stream (such a write receives first). One at a
    // time, in the order the packets came. It may post and take packets and wait for them
    // (such a wait reads nothing itself and ends empty-handed unless the packet is in
    // already: the receive it holds up is the one that would bring it), set callbacks, log
    // and ask isConnected; calls that need the link thread or its receive answer aErrBusy
    // at once there (loadSlot, unloadSlot, createSerialStream, and the link layer's, see
    // aVosk.h). None of these waits for anything the callback holds up.
    void setHeartbeatCallback(heartbeatCallback callback, void* ref);
    // Called for every notification packet, as the heartbeat callback. Set before the start,
    // it is handed to the link layer at the start.
    aErr setNotifyCmdCallback(notifyCallback callback, void* ref);
    static aErr cbHeartbeat(bool flag, void* connection);

    // Posts the text for the debug log (nothing without a thread).
    void log(const acpString& text);
    // Throws (code, "insomniac") when sleeping fails.
    void sleep(unsigned long ms);
    // An aPacket of the connection's link layer, or null.
    aPacket* createPacket(uint8_t address, uint8_t length, const uint8_t* data);
    void destroyPacket(void* packet);
    void formatPacket(acpString& text, void* packet);

    // The packet is consumed: posted to the link thread, which sends it, or destroyed at
    // once without a thread. With a thread a null packet throws (aErrConfiguration,
    // "invalid packet").
    void sendPacket(void* packet);
    // The packets are consumed as sendPacket's, all in one write; the caller keeps its array.
    // No memory for the copy throws the bare aErr value aErrMemory; a null entry throws
    // acpException(aErrConfiguration, "invalid packet") after the others are given back.
    void sendPackets(void** packets, unsigned int count);

    // The oldest inbound packet, or null.
    acpPacket* getPacket();
    // The oldest inbound packet from that address (any address) whose data byte 0 is the
    // command, or null.
    acpPacket* peekPacket(uint8_t address, uint8_t command);
    acpPacket* peekPacket(uint8_t command);
    // Removes and deletes every inbound packet the filter accepts; how many (0 for null).
    uint8_t dropPackets(packetFilter filter, const void* ref);
    // Waits up to ms (the timeout field when not given) for the oldest inbound packet the
    // filter accepts (null: any); null when none came. Throws (code, "getting ticks") or
    // (code, "stalling") when the clock or the sleep fails.
    acpPacket* awaitPacket(packetFilter filter, const void* ref, unsigned int ms);
    acpPacket* awaitPacket(packetFilter filter, const void* ref);
    // The oldest packet from address with data byte 0 = command.
    acpPacket* awaitPacket(uint8_t address, uint8_t command, unsigned int ms);
    acpPacket* awaitPacket(uint8_t address, uint8_t command);
    // Within the timeout field: [command, sub, ...] (length 3 or more) from address, or the
    // error reply [0x80, 0x0A] from it; the caller tells them apart by data byte 0.
    acpPacket* awaitPacket(uint8_t address, uint8_t command, uint8_t sub);

    // Writes how to reach the module into settings ("usb_id", or "ip_port" and
    // "ip_address", then "linktype"); the first error.
    static aErr sSettingsFromLinkSpec(void* io, void* settings, const linkspec& spec);

    // Device commands: each sends one request to the module address and, for the reads,
    // waits (timeout field) for the reply and decodes it. No reply gives the value named.
    float A2D(uint8_t address, uint8_t index);
    bool A2D(uint8_t address, uint8_t index, uint8_t p3, uint16_t p4, uint32_t p5);
    float A2D_RD(uint8_t address, uint8_t index);
    bool CAP(uint8_t address);
    uint8_t CAP(uint8_t address, uint8_t what);
    int CTR_SET(uint8_t address, uint8_t index);
    void DAC_VAL(uint8_t address, uint8_t index, uint16_t value);
    bool DEBUG(uint8_t address, uint8_t* data, uint8_t n);
    uint8_t DIG_CFG(uint8_t address, uint8_t index);
    void DIG_CFG(uint8_t address, uint8_t index, uint8_t config);
    uint32_t DIG_IO(uint8_t address, uint8_t index);
    void DIG_IO(uint8_t address, uint8_t index, uint8_t value);
    void DIG_IO(uint8_t address, uint8_t index, uint32_t value);
    uint32_t DIO(uint8_t address, uint8_t index);
    void DIO(uint8_t address, uint8_t index, bool value);
    uint32_t DIO(uint8_t address, uint8_t index, uint32_t value);
    aErr I2C_RD(uint8_t address, uint8_t busAddress, uint8_t count, uint8_t* buffer);
    aErr I2C_RD(uint8_t address, uint8_t busAddress, uint8_t count, uint16_t value);
    void IIC_RD(uint8_t address, uint8_t busAddress, uint8_t count, uint8_t* buffer);
    uint32_t IR02_RD(uint8_t address, uint8_t index);
    void IRP_CFG(uint8_t address, uint8_t a, uint8_t b);
    void IRP_XMIT(uint8_t address, uint8_t index, uint16_t value);
    void MAP_CFG(uint8_t address, uint8_t a, uint8_t b);
    void MEM_RD(uint8_t address, uint16_t location, uint8_t count, uint8_t* buffer);
    void MEM_WR(uint8_t address, uint16_t location, const uint8_t* data, uint8_t count);
    uint16_t MO_CFG(uint8_t address, uint8_t index, uint8_t item);
    void MO_CFG(uint8_t address, uint8_t index, uint8_t item, uint8_t a, uint8_t b);
    void MO_CFG(uint8_t address, uint8_t index, uint8_t item, int16_t value);
    void MO_CFG(uint8_t address, uint8_t index, uint8_t item, float& value);
    int32_t MO_ENC32(uint8_t address, uint8_t index);
    void MO_ENC32(uint8_t address, uint8_t index, int32_t value);
    void MO_PEEK(uint8_t address, uint8_t index);
    void MO_SAV(uint8_t address, uint8_t index);
    uint16_t MO_SET(uint8_t address, uint8_t index);
    void MO_SET(uint8_t address, uint8_t index, uint16_t value);
    uint8_t PAD(uint8_t address, uint16_t location);
    aErr PAD(uint8_t address, uint16_t location, uint8_t count, uint8_t* data);
    uint8_t PAD_IO(uint8_t address, uint8_t index);
    void PAD_IO(uint8_t address, uint8_t index, uint16_t value);
    uint32_t PTIME_RD(uint8_t address, uint8_t index, bool wait);
    void RAW_INPUT(uint8_t address, uint8_t index, uint8_t value);
    void RAW_INPUT(uint8_t address, uint8_t index, uint16_t value);
    void RESET(uint8_t address);
    void RFLXE_CHK(uint8_t address, uint8_t a, uint8_t b);
    uint8_t SRV_ABS(uint8_t address, uint8_t index);
    void SRV_ABS(uint8_t address, uint8_t index, uint8_t value);
    uint8_t SRV_CFG(uint8_t address, uint8_t index);
    void SRV_CFG(uint8_t address, uint8_t index, uint8_t value);
    void SRV_LMT(uint8_t address, uint8_t index, uint8_t* low, uint8_t* high);
    void SRV_LMT(uint8_t address, uint8_t index, uint8_t low, uint8_t high);
    void SRV_SAV(uint8_t address);
    void SRV_STOP(uint8_t address, uint8_t index);
    bool CLOCK(uint8_t address, const aTime& time);
    bool CLOCK(uint8_t address, aTime* time);
    void TMR_SET(uint8_t address, uint8_t index, uint16_t value);
    uint32_t VAL_GET(uint8_t address, uint8_t index);
    void VAL_SAV(uint8_t address);
    void VAL_SET(uint8_t address, uint8_t index, uint8_t value);
    void VM_KILL(uint8_t address, uint8_t process);
    uint8_t VM_RUN(uint8_t address, uint8_t p, const uint8_t* data, uint8_t count);
    void VM_RUN(uint8_t address, uint8_t p, uint8_t process, const uint8_t* data, uint8_t count);

    // Store slots. loadSlot copies the stream (an aStream, read to its end) into the TEA slot,
    // unloadSlot the slot into the stream, both on the link thread while the caller waits;
    // the result is also left in mLoadResult / mUnloadResult. Copies on one connection run
    // one at a time. aErrConnection once the link thread has ended or never ran; aErrBusy,
    // nothing sent, when asked on the link thread itself (a delegate), which cannot wait for
    // itself. Without a started link, these and the four below throw (aErrConfiguration, text).
    aErr loadSlot(void* stream, uint8_t address, uint8_t slot);
    aErr unloadSlot(uint8_t address, uint8_t slot, void* stream);
    // The store-slot commands: capacity and size of a slot, a buffer written into it or read
    // out of it (count: the bytes read; aErrOverrun when the slot held more than size).
    aErr storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, uint16_t& capacity);
    aErr storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, uint16_t& size);
    aErr loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data, unsigned long length);
    aErr unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer, unsigned long size,
                         unsigned long* count);
    // The STORE entity's enable and disable of a slot: the module's code, aErrTimeout without
    // an answer. For a started connection only.
    aErr enableStoreSlot(uint8_t address, uint8_t store, uint8_t slot);
    aErr disableStoreSlot(uint8_t address, uint8_t store, uint8_t slot);

    // Configures serial port (0..127) of the module and makes a tunnelled stream for it
    // (aVosk_CreateSerialStream); stream is cleared first and set on success.
    // aErrConfiguration when the module did not make the port ready; aErrBusy, nothing sent,
    // on the link thread itself (a callback or delegate).
    aErr createSerialStream(uint8_t address, uint8_t port, void*& stream);

    // Finds modules reachable by that transport (aFindUSBModules, aFindTCPModules) and reports
    // each; false for another transport or a failed search.
    static bool sFindModules(void* io, linkspec::transport type, void (*callback)(linkspec& spec, void* ref),
                             void* ref);

    // Utilities beside the commands.
    uint32_t getSerialNumber(uint8_t address);
    bool eepromIsLocked(uint8_t address);
    uint32_t getSoftwareBuildNumber();
    void convertToMoto1Frequency(float& frequency, int8_t& high, int8_t& low);
    int convertFromMoto1Frequency(int16_t code);

    acpVosk(const acpVosk&) = delete;
    acpVosk& operator=(const acpVosk&) = delete;

    // Result of the last slot load / unload; aErrNotReady while one is under way (whether
    // it is over is mLoadDone / mUnloadDone: a real result can be aErrNotReady too).
    std::atomic<int32_t> mLoadResult;
    std::atomic<int32_t> mUnloadResult;
    // How long the link thread waits when a pass found nothing to do, in ms.
    uint64_t mIdleWait;
    // A heartbeat younger than this (ms) means connected.
    uint64_t mHeartbeatWindow;
    void* mIO;
    aVosk* mLink;
    aSettingFile mSettings;
    // Owned by mLink once set there; cleared when the thread ends.
    aStream mLinkStream;
    acpThread* mThread;
    std::atomic<bool> mRunning;
    // Guards mInbound only; never held while sleeping.
    acpMutex* mLock;
    acpList<acpPacket> mInbound;
    // Tick count of the last heartbeat; 0: none yet. Written by the link thread only.
    std::atomic<uint64_t> mLastHeartbeat;
    uint64_t mTimeout;
    heartbeatCallback mHeartbeatCallback;
    void* mHeartbeatRef;

    // A notification callback set before the start, handed over at the start.
    notifyCallback mNotifyCallback;
    void* mNotifyRef;
    // Set by the link thread as it leaves run; for the device layer, which must not use the
    // link once it is set.
    std::atomic<bool> mEnded;
    // Set when the destructor found a thread that would not stop: its reference, lock and
    // packets are left to it.
    bool mAbandoned;
    // Wakes the link thread's idle wait when a message is posted: the read end is polled
    // together with the link stream's descriptor. -1 while there is none.
    int mWakeRead;
    int mWakeWrite;
    // Counts packets added to the inbound list, so a waiting caller sleeps until the next
    // one rather than for its whole pause.
    std::mutex mArrivalMutex;
    std::condition_variable mArrival;
    std::atomic<uint64_t> mArrivals;
    // The link stream's readiness gave no packet: the next idle wait leaves the stream out,
    // so a closed peer (always readable) does not make the thread spin.
    bool mStreamQuiet;
    // When the link thread was last busy (monotonic ns): a reply usually follows a request
    // within microseconds, so for a moment after activity it looks again before sleeping.
    uint64_t mBusyAt;
    // Set by the destructor before it stops the thread: the idle wait goes back to its short
    // pause so the thread sees the stop at once.
    std::atomic<bool> mStopping;
    // Set by the link thread when a posted slot copy has set its result.
    std::atomic<bool> mLoadDone;
    std::atomic<bool> mUnloadDone;
    // Held by the caller for a whole slot copy, so copies on one connection take turns.
    std::mutex mSlotCopyLock;
    // Counts wake() calls. While the link thread looks around eagerly (mWatching) it watches
    // this count instead of the wake pipe, so a request posted then costs no pipe write and
    // read; a wake() that finds it not watching writes the pipe as before.
    std::atomic<uint64_t> mWakeups{0};
    std::atomic<bool> mWatching{false};
    // mWakeups as the link thread saw it before it last looked for a message.
    uint64_t mWakeupsSeen = 0;
    // No longer used: what the waiters learn of watching is in mThreadWatch and mAwaitWatch.
    std::atomic<bool> mThreadLookOff{false};
    std::atomic<uint32_t> mThreadUnlooked{0};
    std::atomic<bool> mAwaitLookOff{false};
    std::atomic<uint32_t> mAwaitUnlooked{0};

    // A caller writes its packets to the link stream itself, unless posts are still queued
    // ahead of them (mQueued: posted and not yet handled) or the link thread is handling
    // one (it holds mSendOrder meanwhile): then they are posted behind, so that the order
    // of a caller's packets holds.
    std::mutex mSendOrder;
    std::atomic<uint32_t> mQueued{0};
    // The code of a write that failed on a caller's thread: the link thread ends with it, as
    // after a failed write of its own (0: none).
    std::atomic<int32_t> mSendFailed{0};
    // Set while a caller awaiting a reply reads the link stream itself: the link thread
    // leaves the stream to it meanwhile.
    std::atomic<bool> mCallerReads{false};
    // Slot copies under way: they read the link stream on the link thread, so callers leave
    // it to them.
    std::atomic<uint32_t> mSlotCopies{0};
    // When a packet last went out and when one last came in (monotonic ns): a reply is
    // likely soon after a write, and is awaited while the write is the later.
    std::atomic<uint64_t> mWroteAt{0};
    std::atomic<uint64_t> mReadAt{0};
    // Held by whoever moves a packet from the link into the inbound list (the link thread, or
    // the caller reading the stream) until it is there, so that packets keep their order.
    std::mutex mInboundOrder;
    // What the link thread and the callers awaiting replies have learnt about watching.
    acpVoskWatchLearnt mThreadWatch;
    acpVoskWatchLearnt mAwaitWatch;
    // No longer used: the link thread's wait set leaves the stream out while a caller reads
    // it (mEpoll).
    std::atomic<uint64_t> mCallerTurnAt{0};
    // The link thread's wait set: the wake pipe always, the link stream's descriptor whenever
    // no caller reads the stream, so that input never waits for a timed look and a caller's
    // replies never wake the link thread. -1 without one (the thread then looks every idle
    // wait).
    int mEpoll = -1;
    // The descriptor in the set (-1: none). Under mWatchSet (taken after the link's drain
    // lock), which also guards every change of mCallerReads, so that the set and the flag
    // always agree.
    int mWatchedFd = -1;
    std::mutex mWatchSet;
    // Written by the link thread when it hands a packet over while a caller holds the stream:
    // that caller sleeps on the stream and on this, not on the arrivals (-1: none).
    int mTurnPoke = -1;
    // A timer in the link thread's wait set (-1: none, and then no thread keeps the stream
    // out of the set for a reply it expects). A thread that takes the stream out before it
    // writes its request arms it unless armed; when it expires the link thread puts the
    // stream back, so that input after a write that no await followed never waits for the
    // link thread's rest. Armed flag and time of the last such write under mWatchSet.
    // While a caller holds its turn and is not asleep on the stream (mCallerPolls), the timer
    // goes on expiring every kReserveNs: input the caller has left waiting (its core taken on
    // a busy machine) is then read by the link thread's next pass (mTakeOver, the link
    // thread's own).
    int mReserveTimer = -1;
    bool mReserveArmed = false;
    uint64_t mReservedAt = 0;
    bool mTakeOver = false;
    std::atomic<bool> mCallerPolls{false};

private:
    void addInbound(aPacket* packet);
    void idleWait();
    void wake();
    template <class Match>
    acpPacket* awaitMatch(Match match, unsigned int ms, unsigned long pause);
    template <class Match>
    acpPacket* takeMatch(Match match);
};

#endif
