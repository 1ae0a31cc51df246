// A model of the i.MX boot ROM's serial download side, for the updater's loader
// transports. Behind fake_hidapi it speaks reports: commands arrive as report 1, file
// data as report 2, and every answer is report 3 (the 4-byte security state) followed,
// where the command has one, by report 4 (64 bytes). Over a pty it speaks the serial
// form: 16-byte command frames and raw data in, the security state and the reply
// bytes out, no report IDs. It knows the status, read-register, write-file and jump
// commands, keeps what was written, and calls a hook on a jump. Fault hooks: silence,
// other status words, cut replies, an answer in the middle of a file's data, and bytes
// nobody asked for. Thread-safe; the pty side stops within a bounded time.
#ifndef TESTKIT_IMXROMPEER_H
#define TESTKIT_IMXROMPEER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_hidapi.h"

namespace testkit {

class ImxRomPeer : public fakehid::Peer {
public:
    // Security states the ROM reports first in every answer.
    static constexpr uint32_t HAB_OPEN = 0x56787856;
    static constexpr uint32_t HAB_CLOSED = 0x12343412;
    // Reply word of a completed file write.
    static constexpr uint32_t FILE_COMPLETE = 0x88888888;
    // Reply word of the status command when all is well.
    static constexpr uint32_t STATUS_OK = 0xF0F0F0F0;

    static constexpr uint16_t READ_REGISTER = 0x0101;
    static constexpr uint16_t WRITE_FILE = 0x0404;
    static constexpr uint16_t ERROR_STATUS = 0x0505;
    static constexpr uint16_t JUMP_ADDRESS = 0x0B0B;

    // One command as the ROM parsed it (the 16-byte frame, big-endian fields).
    struct Command {
        uint16_t type = 0;
        uint32_t address = 0;
        uint8_t format = 0;
        uint32_t count = 0;
        uint32_t data = 0;
    };

    // One write-file command and the data it received.
    struct File {
        uint32_t address = 0;
        uint32_t count = 0;
        std::vector<uint8_t> data;
        bool complete = false;
    };

    ImxRomPeer();
    ~ImxRomPeer() override;
    ImxRomPeer(const ImxRomPeer&) = delete;
    ImxRomPeer& operator=(const ImxRomPeer&) = delete;

    // Switches to the serial form and serves it on a new pty; returns the slave's path,
    // which stays raw and open here so the line never hangs up between host opens.
    // Throws std::runtime_error when the pty cannot be set up.
    std::string openPty();

    // The chip.
    void setRegister(uint32_t address, uint32_t value);
    void setHabState(uint32_t state);
    // What the status command answers (STATUS_OK by default).
    void setStatusWord(uint32_t word);
    // What a completed file write answers (FILE_COMPLETE by default).
    void setFileCompleteWord(uint32_t word);
    // Called with the entry address on every jump, outside the ROM's lock, from the
    // thread that delivered the command.
    void setJumpHook(std::function<void(uint32_t address)> hook);
    // Report 3 arrives as a whole 65-byte packet, as a read over libusb delivers it.
    void setPaddedStatusReport(bool padded);

    // Faults.
    // Takes everything and answers nothing.
    void setSilent(bool silent);
    // The next `count` answers (-1: all) to commands of that type (0: any) lose their
    // last `cut` bytes: over HID the last report of the answer is cut, over the pty the
    // answer's bytes. A file's answers count as answers to its write-file command.
    void setShortReplies(size_t cut, int count = -1, uint16_t command = 0);
    // During each file's data, once this many bytes have come in, the ROM answers the
    // security state and the status word before the file is complete (0: never).
    void setAnswerDuringData(size_t afterBytes);
    // Sends bytes now, unasked: one report over HID, raw over the pty.
    void sendUnsolicited(const std::vector<uint8_t>& bytes);

    // What it saw.
    std::vector<Command> commands() const;
    std::vector<File> files() const;
    std::vector<uint32_t> jumps() const;
    // Waits at most timeoutMs for a jump; true once there has been one.
    bool waitForJump(int timeoutMs) const;

    // fakehid::Peer: the host side of the HID reports.
    int hostWrote(const uint8_t* data, size_t length) override;
    int hostRead(uint8_t* data, size_t length, int timeoutMs) override;

private:
    // Everything under m_mutex. Each returns the jump addresses whose hooks are due.
    void takeCommand(const uint8_t* frame, std::vector<uint32_t>& jumped);
    size_t takeData(const uint8_t* data, size_t length);
    void takeSerial(const uint8_t* data, size_t length, std::vector<uint32_t>& jumped);
    // Queues the security state and, when hasReply, the reply bytes, answering a
    // command of type command.
    void answer(uint16_t command, bool hasReply, const std::vector<uint8_t>& reply);
    void runJumpHooks(const std::vector<uint32_t>& jumped);
    void ptyLoop();

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_serial = false;
    uint32_t m_hab = HAB_OPEN;
    uint32_t m_statusWord = STATUS_OK;
    uint32_t m_completeWord = FILE_COMPLETE;
    std::map<uint32_t, uint32_t> m_registers;
    std::function<void(uint32_t)> m_jumpHook;
    bool m_paddedStatus = false;
    bool m_silent = false;
    size_t m_shortCut = 0;
    int m_shortCount = 0;
    uint16_t m_shortCommand = 0;
    size_t m_answerDuringData = 0;

    std::vector<Command> m_commands;
    std::vector<File> m_files;
    std::vector<uint32_t> m_jumps;
    // The file whose data is coming in, when m_receiving.
    bool m_receiving = false;
    bool m_spokeDuringData = false;
    // A serial command frame being gathered.
    std::vector<uint8_t> m_frame;

    // Answers not yet taken: reports (HID) or byte runs (pty).
    std::deque<std::vector<uint8_t>> m_outbox;

    int m_master = -1;
    int m_slave = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_pty;
};

} // namespace testkit

#endif
