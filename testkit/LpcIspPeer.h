// An NXP LPC17xx UART in-system-programming boot loader behind a pseudo-terminal: the
// slave side is the path a host opens as its serial port. It answers the autobaud
// handshake ("?", "Synchronized", the crystal), echoes while echo is on, and runs the
// commands unlock (I 46625), prepare, erase, write to RAM (uuencoded lines with a
// checksum after every 20 lines, RESEND on a mismatch), copy RAM to flash, go, read
// memory, part ID, boot code version and device serial number, over a model of the
// chip's 512 KB flash (30 sectors, prepare before erase or copy, copying only clears
// bits) and 32 KB of RAM at 0x10000000.
//
// Like the chip, it stays synchronised once the handshake is done: a second "?" is just
// part of the next command line. resetToBootLoader() stands for pressing reset with the
// boot pin held.
//
// One thread serves the pty; every method may be called from any thread. The destructor
// stops the thread within a bounded time.
#ifndef TESTKIT_LPCISPPEER_H
#define TESTKIT_LPCISPPEER_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <termios.h>

#include "RawPty.h"

namespace testkit {

class LpcIspPeer {
public:
    static constexpr uint32_t kFlashSize = 0x80000;
    static constexpr uint32_t kRamStart = 0x10000000;
    static constexpr uint32_t kRamSize = 0x8000;
    static constexpr uint32_t kUnlockCode = 46625;
    static constexpr int kSectorCount = 30;
    static constexpr int kLinesPerChecksum = 20;

    // The sector holding a flash address, -1 outside the flash.
    static int sectorOf(uint32_t address);
    static uint32_t sectorStart(int sector);
    static uint32_t sectorSize(int sector);

    // Every line the loader took in from "?" on, in order, its CR LF removed: the
    // handshake, commands, a write's data and checksum lines, and the host's OK or
    // RESEND after each block of a read.
    enum class Kind { Sync, Command, Data, Checksum, Reply };
    struct Line {
        Kind kind;
        std::string text;
    };

    // Throws std::runtime_error when the pty cannot be set up.
    LpcIspPeer();
    ~LpcIspPeer();
    LpcIspPeer(const LpcIspPeer&) = delete;
    LpcIspPeer& operator=(const LpcIspPeer&) = delete;

    // The slave's path (/dev/pts/N), raw.
    const std::string& slavePath() const { return m_pty.slavePath(); }

    // What the chip reports.
    void setDeviceId(const std::array<uint32_t, 4>& words);
    void setPartId(uint32_t id);
    void setBootCodeVersion(uint32_t major, uint32_t minor);

    // Fault hooks.
    // Takes in everything and answers nothing, not even an echo.
    void setSilent(bool silent);
    // Sends text (line ends included) in place of an answer. Keys: a command letter
    // ("P", "N", ...), which then has no effect; "?" for the answer to the autobaud
    // character, "Synchronized" and "crystal" for the two handshake lines (the handshake
    // still advances); "checksum" for the answer to a write checksum (the write ends).
    void setReply(const std::string& key, const std::string& text);
    // The command answers this return code and has no effect.
    void setCommandError(char command, int code);
    void clearReplies();
    // The next n write checksums are answered RESEND even when they are right.
    void resendChecksums(int n);
    // Of the data lines of writes from now on, the n after the first `after` arrive with
    // one byte changed, as by line noise.
    void corruptDataLines(int n, int after = 0);
    // The next n checksums of a read are sent one too high.
    void corruptReadChecksums(int n);

    // Memory.
    void setFlash(uint32_t address, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> flash() const;
    // n bytes of RAM from address (which must lie in RAM with the n bytes).
    std::vector<uint8_t> ram(uint32_t address, size_t n) const;

    // As after a reset into the boot loader: not synchronised, echo on, locked, nothing
    // prepared, not running, no pending input. Memory, settings and hooks stay.
    void resetToBootLoader();

    // Observation.
    std::vector<Line> lines() const;
    std::vector<std::string> commands() const;
    // Waits up to timeoutMs for at least n command lines; true when they came.
    bool waitForCommands(size_t n, int timeoutMs) const;
    // Waits up to timeoutMs until nothing has come in for quietMs, so what a host sent
    // last (an answer it does not wait on) is taken in before the port is reopened.
    bool waitForQuiet(int quietMs, int timeoutMs) const;
    bool synchronised() const;
    bool echo() const;
    bool unlocked() const;
    std::set<int> prepared() const;
    uint32_t crystalKHz() const;
    // The address of the last go command, once one ran.
    std::optional<uint32_t> startedAt() const;
    int resendsSent() const;
    // The rate the host set on its end of the line.
    speed_t hostSpeed() const;

private:
    enum class State { Autobaud, SyncLine, Crystal, Command, WriteData, ReadWait, Running };

    void serve();
    void flushOutput();
    void takeByte(char c);
    void takeLine(const std::string& line);
    void command(const std::string& line);
    void writeDataLine(const std::string& line);
    void writeChecksum(const std::string& line);
    void sendReadBlock();
    void readAnswer(const std::string& line);
    void reply(const std::string& text);
    void code(int value);
    // Sends the text set for key, if any; true when it did.
    bool replaced(const std::string& key);
    bool inRam(uint32_t address, uint32_t count) const;
    uint8_t* memory(uint32_t address);

    ServedPty m_pty; // the slave held open so the master never sees a hang-up between host opens
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::string m_output; // waiting to go out on the master
    State m_state = State::Autobaud;
    std::string m_lineBuffer;
    bool m_echo = true;
    bool m_unlocked = false;
    bool m_silent = false;
    std::set<int> m_prepared;
    std::vector<uint8_t> m_flash;
    std::vector<uint8_t> m_ram;
    std::array<uint32_t, 4> m_deviceId = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
    uint32_t m_partId = 0x26013F37;
    uint32_t m_bootMajor = 4;
    uint32_t m_bootMinor = 1;
    uint32_t m_crystal = 0;
    std::optional<uint32_t> m_startedAt;
    std::map<std::string, std::string> m_replies;
    int m_forceResends = 0;
    int m_corruptLines = 0;
    int m_cleanLinesFirst = 0;
    int m_corruptReadSums = 0;
    int m_resendsSent = 0;
    std::vector<Line> m_lines;
    std::chrono::steady_clock::time_point m_lastInput = std::chrono::steady_clock::now();

    // The transfer under way (write or read).
    uint32_t m_transferAddress = 0;
    uint32_t m_transferCount = 0;
    uint32_t m_blockStart = 0; // offset of the first byte since the last checksum
    uint32_t m_position = 0;   // offset of the next byte
    int m_blockLines = 0;
    bool m_blockBad = false;
};

} // namespace testkit

#endif
