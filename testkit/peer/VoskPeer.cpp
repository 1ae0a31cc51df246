/*
 * Models the device side of a module link on top of PeerEngine: VoskPeer keeps VoskModule objects
 * by address and, for each of the ten modelled command bytes, registers a handler that finds the
 * module at the request's address and lets it answer. Each VoskModule holds its values, 1 KiB
 * memory, clock, VM runs, kills and capabilities under its own mutex, so test code may change them
 * while the engine's threads call handle(). Replies carry the module's own address, and faults
 * come back as the two data bytes [0x80, code]. Unasked packets go through sendFrom into the
 * engine's queue, with address 0 meaning firstAddress().
 */
#include "VoskPeer.h"

#include <algorithm>
#include <stdexcept>

namespace testkit {

namespace {

constexpr uint8_t kMemRd = 0x0F;
constexpr uint8_t kMemWr = 0x10;
constexpr uint8_t kValGet = 0x11;
constexpr uint8_t kValSet = 0x12;
constexpr uint8_t kValSav = 0x13;
constexpr uint8_t kVmRun = 0x15;
constexpr uint8_t kVmKill = 0x16;
constexpr uint8_t kDebug = 0x17;
constexpr uint8_t kCap = 0x49;
constexpr uint8_t kClock = 0x53;
// The constructor hooks up and model() accepts only the bytes listed here, so a command case in
// handle() that is missing from this list is never reached.
constexpr std::array<uint8_t, 10> kModelCommands = {kMemRd, kMemWr, kValGet, kValSet, kValSav,
                                                     kVmRun, kVmKill, kDebug, kCap,   kClock};

// Message codes a module answers with.
constexpr uint8_t kMemReadTooLong = 6;
constexpr uint8_t kMemAddressError = 7;
constexpr uint8_t kInvalidCommand = 8;
constexpr uint8_t kCmdIndexError = 10;
constexpr uint8_t kCmdTooShort = 27;

// The most bytes one MEM_RD reply carries besides its command byte.
constexpr size_t kMaxMemRead = VoskPeer::kMaxData - 1;

// Even and non-zero: 4 passes, while 5 and 0 fail.
bool validAddress(uint8_t address)
{
    return address != 0 && (address & 1) == 0;
}

} // namespace

void VoskModule::setVal(uint8_t index, uint32_t value, uint8_t width)
{
    // Width is checked before locking, so a bad width throws and leaves the map as it was; VAL_GET
    // uses the width to decide how many value bytes follow the index.
    if (width != 1 && width != 2 && width != 4)
        throw std::invalid_argument("VoskModule: a value is 1, 2 or 4 bytes wide");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vals[index] = Val{value, width};
}

void VoskModule::clearVal(uint8_t index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vals.erase(index);
}

std::optional<uint32_t> VoskModule::val(uint8_t index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_vals.find(index);
    if (found == m_vals.end())
        return std::nullopt;
    return found->second.value;
}

void VoskModule::setSerialNumber(uint32_t serial)
{
    // Splits the serial into two 2-byte values: 0x00012345 gives VAL 11 = 0x0001 and VAL 12 =
    // 0x2345.
    setVal(kSerialHigh, serial >> 16, 2);
    setVal(kSerialLow, serial & 0xFFFF, 2);
}

size_t VoskModule::valSaves() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_valSaves;
}

void VoskModule::setMemory(uint16_t location, const std::vector<uint8_t>& bytes)
{
    // The sum is taken in size_t, so location 1020 with 5 bytes gives 1025 > 1024 and throws
    // before anything is copied.
    if (location + bytes.size() > kMemorySize)
        throw std::out_of_range("VoskModule: the bytes do not fit in the memory");
    std::lock_guard<std::mutex> lock(m_mutex);
    std::copy(bytes.begin(), bytes.end(), m_memory.begin() + location);
}

std::vector<uint8_t> VoskModule::memory(uint16_t location, size_t count) const
{
    if (location + count > kMemorySize)
        throw std::out_of_range("VoskModule: the range is not in the memory");
    std::lock_guard<std::mutex> lock(m_mutex);
    // The check above keeps location + count within the array, so the end iterator stays in range.
    return {m_memory.begin() + location, m_memory.begin() + location + static_cast<std::ptrdiff_t>(count)};
}

void VoskModule::setLocked(bool locked)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_locked = locked;
}

void VoskModule::setClock(const Clock& clock)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clock = clock;
}

VoskModule::Clock VoskModule::clock() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clock;
}

void VoskModule::setNextProcess(uint8_t process)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nextProcess = process;
}

std::vector<VoskModule::VmRun> VoskModule::vmRuns() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_runs;
}

std::vector<uint8_t> VoskModule::killed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_killed;
}

void VoskModule::setCapVersion(std::optional<uint8_t> version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_capVersion = version;
}

void VoskModule::setCapability(uint8_t what, uint8_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_capabilities[what] = value;
}

// Year 12 bits, month 4, day 5, hour 5, minute 6, most significant first, then the second.
std::array<uint8_t, 5> VoskModule::packClock(const Clock& c)
{
    // Each field is masked to its width, so out-of-range values lose their high bits instead of
    // spilling into the next field; 2024-01-01 00:00 gives 0x7E810800, sent as 7E 81 08 00 and
    // then the second.
    const uint64_t bits = (uint64_t{c.year & 0xFFFu} << 20) | (uint64_t{c.month & 0xFu} << 16) |
                          (uint64_t{c.day & 0x1Fu} << 11) | (uint64_t{c.hour & 0x1Fu} << 6) | (c.minute & 0x3Fu);
    return {static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
            static_cast<uint8_t>(bits), c.second};
}

VoskModule::Clock VoskModule::unpackClock(const uint8_t* b)
{
    // Reads four big-endian bytes and then b[4], so b must point at five bytes; 7E 81 08 00
    // unpacks to year 0x7E8 = 2024, month 1, day 1.
    const uint32_t bits = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    Clock c;
    c.year = static_cast<uint16_t>(bits >> 20);
    c.month = static_cast<uint8_t>((bits >> 16) & 0xF);
    c.day = static_cast<uint8_t>((bits >> 11) & 0x1F);
    c.hour = static_cast<uint8_t>((bits >> 6) & 0x1F);
    c.minute = static_cast<uint8_t>(bits & 0x3F);
    c.second = b[4];
    return c;
}

std::vector<PeerPacket> VoskModule::handle(const PeerPacket& request)
{
    const std::vector<uint8_t>& d = request.data;
    // An empty packet has no command byte and gets no answer; this is decided without taking the
    // lock.
    if (d.empty())
        return {};
    // One lock covers the whole switch, so each request sees a consistent state, and vmRunLocked
    // relies on the lock already being held.
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (d[0]) {
    case kValGet: {
        if (d.size() < 2)
            return message(kCmdTooShort);
        const auto found = m_vals.find(d[1]);
        if (found == m_vals.end())
            return message(kCmdIndexError);
        std::vector<uint8_t> out{VoskPeer::kValReply, d[1]};
        // Bytes go out most significant first: with width 2 and value 0x1234, shift is 8 and then
        // 0, which pushes 0x12 and then 0x34.
        for (int shift = (found->second.width - 1) * 8; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(found->second.value >> shift));
        return reply(std::move(out));
    }
    case kValSet:
        if (d.size() < 3)
            return message(kCmdTooShort);
        // Stores one byte with width 1 and replaces any wider value, so a later VAL_GET answers
        // with a single value byte.
        m_vals[d[1]] = Val{d[2], 1};
        return {};
    case kValSav:
        ++m_valSaves;
        return {};
    case kMemRd: {
        if (d.size() < 4)
            return message(kCmdTooShort);
        // The address comes big-endian from d[1] and d[2]; n is capped at kMaxMemRead = 7 so that
        // the reply, with its command byte, fits in kMaxData = 8.
        const size_t at = (size_t{d[1]} << 8) | d[2];
        const size_t n = d[3];
        if (n > kMaxMemRead)
            return message(kMemReadTooLong);
        // Length is checked before address, so n = 9 at address 1020 answers MSG 6, while n = 5 at
        // 1020 answers MSG 7.
        if (at + n > kMemorySize)
            return message(kMemAddressError);
        std::vector<uint8_t> out{kMemRd};
        out.insert(out.end(), m_memory.begin() + static_cast<std::ptrdiff_t>(at),
                   m_memory.begin() + static_cast<std::ptrdiff_t>(at + n));
        return reply(std::move(out));
    }
    case kMemWr: {
        if (d.size() < 3)
            return message(kCmdTooShort);
        const size_t at = (size_t{d[1]} << 8) | d[2];
        // The whole span is checked before any byte is stored, so an overlong write changes
        // nothing; a request with no bytes after the address stores nothing.
        if (at + (d.size() - 3) > kMemorySize)
            return message(kMemAddressError);
        for (size_t i = 3; i < d.size(); ++i) {
            const size_t location = at + i - 3;
            // The lock skips only location 1023; the other bytes of the same write are still
            // stored.
            if (!(m_locked && location == kLockableLocation))
                m_memory[location] = d[i];
        }
        return {};
    }
    case kClock:
        // A bare CLOCK reads the clock; a longer request needs at least the five clock bytes, and
        // any bytes beyond them are ignored.
        if (d.size() == 1) {
            const auto packed = packClock(m_clock);
            std::vector<uint8_t> out{kClock};
            out.insert(out.end(), packed.begin(), packed.end());
            return reply(std::move(out));
        }
        if (d.size() < 6)
            return message(kCmdTooShort);
        // Sets the clock from d[1]..d[5] and acknowledges with only the command byte.
        m_clock = unpackClock(&d[1]);
        return reply({kClock});
    case kVmRun:
        return vmRunLocked(d);
    case kVmKill:
        if (d.size() < 2)
            return message(kCmdTooShort);
        m_killed.push_back(d[1]);
        return {};
    case kCap:
        if (d.size() == 1)
            return reply({kCap});
        // m_capVersion starts at 1, so MSG 8 comes back only after setCapVersion(std::nullopt).
        if (d[1] == 0xFF) {
            if (!m_capVersion)
                return message(kInvalidCommand);
            return reply({kCap, 0xFF, *m_capVersion});
        } else {
            const auto found = m_capabilities.find(d[1]);
            // A capability that was never set answers 0 rather than an error.
            return reply({kCap, found == m_capabilities.end() ? uint8_t{0} : found->second});
        }
    case kDebug:
        // Echoes the whole request, command byte included.
        return reply(d);
    default:
        // Any command without a case here gets no reply from the model.
        return {};
    }
}

// flags bit 0: a new process ([p, data], numbered here; with bit 2 too: [p, process, data],
// numbered by the host); otherwise [process, data] goes on with that process. Bit 1: the
// last chunk. Every chunk is answered [0x15, process].
std::vector<PeerPacket> VoskModule::vmRunLocked(const std::vector<uint8_t>& d)
{
    // Needs the command, the flags and at least one more byte: the program for a new process, or
    // the process number for a continuation.
    if (d.size() < 3)
        return message(kCmdTooShort);
    const uint8_t flags = d[1];
    const bool last = (flags & 0x02) != 0;
    uint8_t process = 0;
    size_t from = 0;
    if ((flags & 0x01) != 0) {
        const bool given = (flags & 0x04) != 0;
        if (given && d.size() < 4)
            return message(kCmdTooShort);
        // A number given by the host leaves the counter alone; the counter itself wraps from 255
        // to 0 because it is a uint8_t.
        process = given ? d[3] : m_nextProcess++;
        from = given ? 4 : 3;
        m_runs.push_back(VmRun{d[2], process, {}, false});
    } else {
        process = d[2];
        from = 3;
        // The search runs from the back, so the newest open run of that process receives the
        // chunk.
        const auto open = std::find_if(m_runs.rbegin(), m_runs.rend(),
                                       [&](const VmRun& run) { return run.process == process && !run.ended; });
        // A chunk for a process that never started is kept as a run of its own.
        if (open == m_runs.rend())
            m_runs.push_back(VmRun{0, process, {}, false});
    }
    // Both branches above leave an open run for this process, so run always points at a real
    // element here.
    const auto run = std::find_if(m_runs.rbegin(), m_runs.rend(),
                                  [&](const VmRun& r) { return r.process == process && !r.ended; });
    run->data.insert(run->data.end(), d.begin() + static_cast<std::ptrdiff_t>(from), d.end());
    // Once a chunk with bit 1 closes a run, a later continuation for the same process finds no
    // open run and starts a new one with program 0.
    run->ended = last;
    return reply({kVmRun, process});
}

VoskPeer::VoskPeer(uint8_t address) : PeerEngine(PeerFraming{kMaxData, false}, address)
{
    // The base engine is already built with this address when the check throws.
    if (!validAddress(address))
        throw std::invalid_argument("VoskPeer: the module address must be even and non-zero");
    m_modules.emplace(address, std::make_shared<VoskModule>(address));
    // Handlers look up the module by request address each time they run, so modules added later
    // are reached without registering again.
    for (uint8_t command : kModelCommands)
        onCommand(command, model(command));
}

VoskModule& VoskPeer::addModule(uint8_t address)
{
    if (!validAddress(address))
        throw std::invalid_argument("VoskPeer: a module needs an even, non-zero address");
    {
        std::lock_guard<std::mutex> lock(m_modulesMutex);
        // The duplicate check and the insert happen under the same lock; addAddress runs only
        // after that lock is released.
        if (m_modules.count(address) != 0)
            throw std::invalid_argument("VoskPeer: the address already has a module");
        m_modules.emplace(address, std::make_shared<VoskModule>(address));
    }
    addAddress(address);
    // Modules are never removed, so the returned reference stays valid for the life of the peer.
    return module(address);
}

VoskModule& VoskPeer::module(uint8_t address)
{
    // The shared_ptr copy keeps the module alive after m_modulesMutex is released.
    const std::shared_ptr<VoskModule> found = moduleAt(address);
    if (!found)
        throw std::out_of_range("VoskPeer: no module at that address");
    return *found;
}

std::shared_ptr<VoskModule> VoskPeer::moduleAt(uint8_t address) const
{
    std::lock_guard<std::mutex> lock(m_modulesMutex);
    const auto found = m_modules.find(address);
    return found == m_modules.end() ? nullptr : found->second;
}

VoskPeer::Handler VoskPeer::model(uint8_t command)
{
    // For a byte outside kModelCommands the result is an empty Handler.
    if (std::find(kModelCommands.begin(), kModelCommands.end(), command) == kModelCommands.end())
        return {};
    return [this](const Packet& request) -> std::vector<Packet> {
        // A request to an address with no module returns no packets, so nothing is answered.
        const std::shared_ptr<VoskModule> found = moduleAt(request.address);
        return found ? found->handle(request) : std::vector<Packet>{};
    };
}

void VoskPeer::sendFrom(uint8_t address, std::vector<uint8_t> data)
{
    // Address 0 resolves to firstAddress() at the moment of sending.
    queueUnasked({Packet{address != 0 ? address : firstAddress(), std::move(data)}});
}

void VoskPeer::sendNotify(const std::vector<uint8_t>& bytes, uint8_t address)
{
    std::vector<uint8_t> data{kNotify};
    data.insert(data.end(), bytes.begin(), bytes.end());
    sendFrom(address, std::move(data));
}

void VoskPeer::sendSerData(uint8_t port, const std::vector<uint8_t>& bytes, uint8_t address)
{
    // The port byte follows the command byte, and then the serial bytes.
    std::vector<uint8_t> data{kSerData, port};
    data.insert(data.end(), bytes.begin(), bytes.end());
    sendFrom(address, std::move(data));
}

void VoskPeer::sendSerToIic(const std::vector<uint8_t>& bytes, uint8_t address)
{
    std::vector<uint8_t> data{kSerToIic};
    data.insert(data.end(), bytes.begin(), bytes.end());
    sendFrom(address, std::move(data));
}

void VoskPeer::sendMessage(uint8_t code, uint8_t address)
{
    // The same two-byte shape that a module uses for its fault answers.
    sendFrom(address, {kMsg, code});
}

} // namespace testkit
