// The firmware-upgrade command (0x5F) of one emulated module: the application that takes
// a loader into RAM and starts it, the loader that takes firmware pieces, checks their
// byte sum and writes them to a flash model, and the reboot into the new firmware.
//
// Requests and replies, data bytes only (values big-endian):
//   0 INIT     [0x5F, 0]                       -> [0x5F, 0, load base BE32]
//   1 DATA     [0x5F, 1, 1..26 bytes]          -> [0x5F, 1, count taken]
//   2 LOAD     [0x5F, 2]                       -> [0x5F, 2]; the module is in its loader
//   3 PREPARE  [0x5F, 3, header, address BE32] -> [0x5F, 7, status, block size BE16]
//   4 SUM      [0x5F, 4]                       -> [0x5F, 7, status, sum BE32]
//   5 WRITE    [0x5F, 5, length BE16]          -> [0x5F, 7, status]
//   6 REBOOT   [0x5F, 6]                       -> none; the link drops, the module runs
//                                                 its application again
// A dropped TCP connection is one the host's socket stream takes up again at once by
// itself; a test that wants the host to see the device gone ends the front end. A module
// behind a routing module drops no link: what it would send on the host's return it
// sends at once.
// SUM covers the bytes taken since the last PREPARE, SUM or WRITE, that is exactly one
// block transfer of the host. WRITE stores the bytes taken since the last PREPARE or
// WRITE (their count must be the length) at the PREPARE address plus what this block
// already wrote; PREPARE starts a block again from its address. Status 1 means refused
// (a request too short, WRITE outside the loader or of another length, more than the
// model keeps).
//
// In the application, PREPARE starts a loader segment and DATA fills it: loader()
// shows what arrived. In the loader, writes() lists each WRITE and flash() reads the
// flash model back.
//
// Fault hooks count down per request (times < 0: every time, 0: lifted).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace testkit {

class EmulatorUpgrade {
public:
    static constexpr uint8_t kCommand = 0x5F;
    enum Option : uint8_t {
        kInit = 0,
        kData = 1,
        kLoad = 2,
        kPrepare = 3,
        kSum = 4,
        kWrite = 5,
        kReboot = 6,
        kReply = 7,
    };
    static constexpr uint32_t kDefaultLoadBase = 0x20000000;
    static constexpr uint16_t kDefaultBlockSize = 1024;
    // Room for what a host may send: the loader segments together, and one block.
    static constexpr size_t kMaxLoader = 1 << 20;
    static constexpr size_t kMaxBlock = 0xFFFF;
    static constexpr size_t kMaxSegments = 4096;
    // Flash bytes flash() reads at most at once, and the writes kept at most.
    static constexpr size_t kMaxRead = 64 << 20;

    enum class Mode { Application, Loader };
    // What LOAD does in the application.
    enum class LoadBehavior {
        Reply,         // answers and is in its loader
        DropThenReply, // drops the link and answers once the host is back, as a device
                       // whose loader comes up on a fresh connection
        ReplyAfterReconnect, // keeps the link but answers only on the host's next one
        Silent,        // no answer, stays in the application
    };

    struct Segment {
        uint32_t address = 0;
        uint8_t header = 0;
        std::vector<uint8_t> bytes;
        bool operator==(const Segment&) const = default;
    };

    // What one request does: the replies' data, whether the link drops, and what is
    // sent once the host is back on a fresh connection.
    struct Outcome {
        std::vector<std::vector<uint8_t>> replies;
        bool drop = false;
        std::vector<std::vector<uint8_t>> onReturn;
    };

    Outcome handle(const std::vector<uint8_t>& request);

    // Behaviour.
    void setLoadBase(uint32_t base);
    // 0 makes PREPARE answer a block size of 0.
    void setBlockSize(uint16_t size);
    void setLoadBehavior(LoadBehavior behavior);
    // false: REBOOT is ignored (the module stays in its loader and keeps the link).
    void setRebootDrops(bool drops);

    // Faults, each for the next `times` requests it applies to.
    // DATA answers one less than it got and takes nothing.
    void setWrongCount(int times = -1);
    // SUM answers a sum one higher than the bytes'.
    void setWrongSum(int times = -1);
    // PREPARE, SUM or WRITE answers with this status (and does nothing else).
    void setErrorStatus(uint8_t option, uint8_t status, int times = -1);
    // The reply to this option keeps only its first `length` data bytes.
    void setShortReply(uint8_t option, uint8_t length, int times = -1);
    void clearFaults();

    // State.
    Mode mode() const;
    std::vector<Segment> loader() const;
    std::vector<Segment> writes() const;
    // length bytes from address: 0xFF where nothing was written; std::length_error beyond
    // kMaxRead.
    std::vector<uint8_t> flash(uint32_t address, size_t length) const;
    // Requests received per option, and completed reboots.
    size_t requests(uint8_t option) const;
    size_t reboots() const;
    // Forgets the loader segments, the writes (the flash is blank again) and the counts;
    // the mode, the behaviour and the faults stay.
    void clearRecords();

private:
    struct Countdown {
        int times = 0;
        uint8_t value = 0;
        // True (and one less to go) when the fault applies to this request.
        bool take();
    };
    using Bytes = std::vector<uint8_t>;

    Bytes statusReply(uint8_t status) const;
    void resetBlockLocked();

    mutable std::mutex m_mutex;
    Mode m_mode = Mode::Application;
    uint32_t m_loadBase = kDefaultLoadBase;
    uint16_t m_blockSize = kDefaultBlockSize;
    LoadBehavior m_loadBehavior = LoadBehavior::Reply;
    bool m_rebootDrops = true;

    Countdown m_wrongCount;
    Countdown m_wrongSum;
    std::map<uint8_t, Countdown> m_errorStatus;
    std::map<uint8_t, Countdown> m_shortReply;

    // The block in progress.
    uint32_t m_address = 0;
    uint8_t m_header = 0;
    uint32_t m_written = 0;
    Bytes m_pending;
    uint32_t m_sum = 0;

    std::vector<Segment> m_loader;
    size_t m_loaderBytes = 0;
    std::vector<Segment> m_writes;
    size_t m_flashBytes = 0;
    std::map<uint8_t, size_t> m_requests;
    size_t m_reboots = 0;
};

} // namespace testkit
