/*
 * Simulates the module's file and store slots for any number of peer addresses. The constructor
 * registers handlers for the TEA commands, the store-slot command and the STORE enable command,
 * and each handler answers from a State that the handlers and the public methods share behind one
 * mutex. The TEA handler keeps one session per address: an open resets it, and reads, writes,
 * checks and closes advance it. The store-slot handler hands out numbered handles that later
 * reads, writes and closes refer to. Setters preload contents or inject faults, and getters read
 * back what the host wrote or enabled.
 */
#include "VoskPeerSlots.h"

#include <algorithm>
#include <utility>

namespace testkit {

namespace {

using Packets = std::vector<PeerPacket>;

// Command bytes of the exchanges; kUnknown is the error code for an unknown slot or handle, and
// kStoreChunk caps the data bytes in one store-slot read answer.
constexpr uint8_t kSlotCommand = 0x04;
constexpr uint8_t kTeaOpen = 0x05;
constexpr uint8_t kTeaData = 0x06;
constexpr uint8_t kTeaRead = 0x07;
constexpr uint8_t kTeaClose = 0x08;
constexpr uint8_t kTeaCheck = 0x09;
constexpr uint8_t kStore = 0x4D;
constexpr uint8_t kUnknown = 3;
constexpr size_t kStoreChunk = 5;

// The byte sum of bytes[from...], as the module checks a chunk.
uint8_t sumOf(const std::vector<uint8_t>& bytes, size_t from)
{
    uint8_t sum = 0;
    for (size_t i = from; i < bytes.size(); ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    return sum;
}

} // namespace

// The handler methods run with the mutex held, which is why dropLocked takes no lock of its own.
struct VoskSlotStore::State {
    struct TeaOpen {
        uint8_t slot = 0;
        size_t position = 0;
        size_t reads = 0;
        uint8_t sum = 0;
        Bytes written;
        size_t closes = 0;
    };
    struct StoreSlot {
        Bytes content;
        uint16_t capacity = 0;
    };
    struct Handle {
        std::tuple<uint8_t, uint8_t, uint8_t> key;
        bool writing = false;
        size_t position = 0;
        uint8_t sum = 0;
        Bytes written;
    };
    struct StoreError {
        uint8_t code = 0;
        bool shortAnswer = false;
    };

    mutable std::mutex mutex;
    std::map<std::pair<uint8_t, uint8_t>, Bytes> tea;
    std::map<uint8_t, TeaOpen> teaOpen;
    size_t teaChunk = 7;
    size_t teaEmpty = 0;
    std::optional<uint8_t> teaOpenMessage;
    std::optional<uint8_t> teaReadMessage;
    size_t teaReadMessageAfter = 0;
    std::optional<uint8_t> teaCheckMessage;
    SumFault sumFault = SumFault::None;

    std::map<std::tuple<uint8_t, uint8_t, uint8_t>, StoreSlot> stores;
    std::map<uint8_t, Handle> handles;
    uint8_t nextHandle = 1;
    std::map<uint8_t, StoreError> storeErrors;
    bool chunkSumWrong = false;
    bool closeSumWrong = false;

    std::optional<uint8_t> enableError;
    bool enableShort = false;
    std::map<std::tuple<uint8_t, uint8_t, uint8_t>, bool> enabledSlots;

    std::map<std::pair<uint8_t, uint8_t>, size_t> dropped;

    // True when this request is one of the first n to go unanswered.
    bool dropLocked(uint8_t command, uint8_t sub)
    {
        auto found = dropped.find({command, sub});
        if (found == dropped.end() || found->second == 0) {
            return false;
        }
        --found->second;
        return true;
    }

    Packets tea_(const PeerPacket& request)
    {
        std::lock_guard<std::mutex> hold(mutex);
        const uint8_t command = request.data[0];
        // Drops count per command with sub 0 and happen before any state changes, so a dropped
        // open leaves the previous session in place.
        if (dropLocked(command, 0)) {
            return {};
        }
        const uint8_t at = request.address;
        auto reply = [at](Bytes data) { return Packets{PeerPacket{at, std::move(data)}}; };
        // operator[] creates a session on an address's first TEA packet of any kind, so teaWritten
        // and teaCloses see it from then on.
        TeaOpen& open = teaOpen[at];
        switch (command) {
        case kTeaOpen: {
            if (request.data.size() < 2) {
                return {};
            }
            // An open refused with a message leaves the old session, with its read count and sum,
            // untouched; a real open resets everything but the close count.
            if (teaOpenMessage) {
                return reply({VoskPeer::kMsg, *teaOpenMessage});
            }
            const size_t closes = open.closes;
            open = TeaOpen{};
            open.slot = request.data[1];
            open.closes = closes;
            return reply({kTeaOpen, request.data[1]});
        }
        case kTeaRead: {
            // Reads are counted before any check, so with afterReads 2 the first two reads answer
            // normally and the third onward answer [0x80, code]; the message takes precedence over
            // empty answers.
            ++open.reads;
            if (teaReadMessage && open.reads > teaReadMessageAfter) {
                return reply({VoskPeer::kMsg, *teaReadMessage});
            }
            if (open.reads <= teaEmpty) {
                return reply({kTeaData});
            }
            // operator[] creates an empty entry for an unknown slot, so reading it answers [0x08]
            // at once.
            const Bytes& content = tea[{at, open.slot}];
            if (open.position >= content.size()) {
                return reply({kTeaClose});
            }
            Bytes data{kTeaData};
            // With content {1, 2, 3, 4, 5} and chunk 3, reads answer [0x06, 1, 2, 3], then [0x06,
            // 4, 5], then [0x08]; each byte sent is added to the session sum.
            const size_t n = std::min(teaChunk, content.size() - open.position);
            for (size_t i = 0; i < n; ++i) {
                const uint8_t byte = content[open.position++];
                data.push_back(byte);
                open.sum = static_cast<uint8_t>(open.sum + byte);
            }
            return reply(std::move(data));
        }
        case kTeaData:
            // Written bytes get no answer and join the same sum as read bytes, so the check covers
            // both directions since the open.
            for (size_t i = 1; i < request.data.size(); ++i) {
                open.written.push_back(request.data[i]);
                open.sum = static_cast<uint8_t>(open.sum + request.data[i]);
            }
            return {};
        case kTeaCheck: {
            Packets out;
            if (teaCheckMessage) {
                out.push_back(PeerPacket{at, {VoskPeer::kMsg, *teaCheckMessage}});
            }
            // A check does not reset the sum, so repeated checks report the running total; Wrong
            // adds 1 modulo 256, so 0xFF becomes 0x00.
            switch (sumFault) {
            case SumFault::None:
                out.push_back(PeerPacket{at, {kTeaCheck, open.sum}});
                break;
            case SumFault::Wrong:
                out.push_back(PeerPacket{at, {kTeaCheck, static_cast<uint8_t>(open.sum + 1)}});
                break;
            case SumFault::Missing:
                out.push_back(PeerPacket{at, {kTeaCheck}});
                break;
            }
            return out;
        }
        case kTeaClose:
            ++open.closes;
            // A close with nothing written leaves the slot as it was, so a read session never
            // empties it; the session stays, so teaWritten still reports its bytes until the next
            // open.
            if (!open.written.empty()) {
                tea[{at, open.slot}] = open.written;
            }
            return {};
        default:
            return {};
        }
    }

    Packets slot_(const PeerPacket& request)
    {
        std::lock_guard<std::mutex> hold(mutex);
        // Length is checked before the drop count, so a packet shorter than three bytes never uses
        // up a drop.
        if (request.data.size() < 3) {
            return {};
        }
        const uint8_t sub = request.data[1];
        if (dropLocked(kSlotCommand, sub)) {
            return {};
        }
        const uint8_t at = request.address;
        auto reply = [at](Bytes data) { return Packets{PeerPacket{at, std::move(data)}}; };
        // The bytes an answer to this request starts with: the sub-code and what names the slot.
        const bool bySlot = sub >= 1 && sub <= 4;
        if (bySlot && request.data.size() < 4) {
            return {};
        }
        Bytes head{kSlotCommand, sub, request.data[2]};
        if (bySlot) {
            head.push_back(request.data[3]);
        }
        auto error = [&](uint8_t code, bool shortAnswer) {
            Bytes data = head;
            // Error answers flag the sub-code with bit 7, e.g. [4, 2, 0, 2] fails as [4, 0x82, 0,
            // 2, code].
            data[1] = static_cast<uint8_t>(sub | 0x80);
            if (!shortAnswer) {
                data.push_back(code);
            }
            return reply(std::move(data));
        };
        // A configured error for the sub-code is checked before any lookup, so it applies whether
        // or not the slot or handle exists, and no handle is created or changed.
        if (auto found = storeErrors.find(sub); found != storeErrors.end()) {
            return error(found->second.code, found->second.shortAnswer);
        }
        if (bySlot) {
            const auto key = std::make_tuple(at, request.data[2], request.data[3]);
            auto slot = stores.find(key);
            if (slot == stores.end()) {
                return error(kUnknown, false);
            }
            Bytes data = head;
            switch (sub) {
            case 1:
            case 2: {
                // Sub 1 answers the capacity and sub 2 the content length, big-endian: 512 gives
                // {0x02, 0x00}; a length above 65535 keeps only its low 16 bits.
                const uint16_t value =
                    sub == 1 ? slot->second.capacity : static_cast<uint16_t>(slot->second.content.size());
                data.push_back(static_cast<uint8_t>(value >> 8));
                data.push_back(static_cast<uint8_t>(value));
                return reply(std::move(data));
            }
            default: {
                // Handles run from 1 to 254: after 254 is handed out numbering restarts at 1, and
                // a number still in use is overwritten with a fresh handle.
                const uint8_t handle = nextHandle++;
                if (nextHandle == 255) {
                    nextHandle = 1;
                }
                Handle& made = handles[handle];
                made = Handle{};
                made.key = key;
                // Sub 3 opens for reading and sub 4 for writing; only a writing handle replaces
                // the content on close.
                made.writing = sub == 4;
                data.push_back(handle);
                return reply(std::move(data));
            }
            }
        }
        auto found = handles.find(request.data[2]);
        if (found == handles.end()) {
            return error(kUnknown, false);
        }
        Handle& handle = found->second;
        Bytes data = head;
        switch (sub) {
        case 6: {
            // Each read returns up to five bytes from the handle's position and adds them to its
            // sum; past the end the answer is the head alone.
            const Bytes& content = stores[handle.key].content;
            for (size_t i = 0; i < kStoreChunk && handle.position < content.size(); ++i) {
                const uint8_t byte = content[handle.position++];
                data.push_back(byte);
                handle.sum = static_cast<uint8_t>(handle.sum + byte);
            }
            return reply(std::move(data));
        }
        case 7: {
            // Data starts at byte 3. The answer carries this chunk's own sum, so {1, 2, 3} answers
            // 6, while the handle sum keeps the running total.
            handle.written.insert(handle.written.end(), request.data.begin() + 3, request.data.end());
            const uint8_t sum = sumOf(request.data, 3);
            handle.sum = static_cast<uint8_t>(handle.sum + sum);
            data.push_back(static_cast<uint8_t>(sum + (chunkSumWrong ? 1 : 0)));
            return reply(std::move(data));
        }
        case 8: {
            if (handle.writing) {
                // The written bytes replace the content whole, so a write handle closed without
                // chunks leaves the slot empty; the capacity is not consulted.
                stores[handle.key].content = handle.written;
            }
            data.push_back(static_cast<uint8_t>(handle.sum + (closeSumWrong ? 1 : 0)));
            handles.erase(found);
            return reply(std::move(data));
        }
        default:
            // Subs 5 and 9 and above get no answer, even with a known handle.
            return {};
        }
    }

    Packets store_(const PeerPacket& request)
    {
        std::lock_guard<std::mutex> hold(mutex);
        // Only enable (0x81) and disable (0x82) with at least four bytes are handled; anything
        // else is ignored without using up a drop.
        if (request.data.size() < 4 || (request.data[1] != 0x81 && request.data[1] != 0x82)) {
            return {};
        }
        if (dropLocked(kStore, 0)) {
            return {};
        }
        const bool enable = request.data[1] == 0x81;
        // The store is the low five bits: [0x4D, 0x81, 0x22, 5] enables store 2, slot 5 and
        // answers [0x4D, 0xC1, 2]. An error answer records nothing.
        const uint8_t store = request.data[2] & 0x1F;
        Bytes data{kStore, static_cast<uint8_t>(enable ? 0xC1 : 0xC2), store};
        if (enableError) {
            data[2] = static_cast<uint8_t>(store | 0x80);
            if (!enableShort) {
                data.push_back(*enableError);
            }
        } else {
            enabledSlots[{request.address, store, request.data[3]}] = enable;
        }
        return Packets{PeerPacket{request.address, std::move(data)}};
    }
};

VoskSlotStore::VoskSlotStore(VoskPeer& peer) : m_state(std::make_shared<State>())
{
    // The handlers share the state, so a request in flight outlives this object safely.
    std::shared_ptr<State> state = m_state;
    for (uint8_t command : {kTeaOpen, kTeaData, kTeaRead, kTeaClose, kTeaCheck}) {
        peer.onCommand(command, [state](const PeerPacket& request) { return state->tea_(request); });
    }
    peer.onCommand(kSlotCommand, [state](const PeerPacket& request) { return state->slot_(request); });
    peer.onCommand(kStore, [state](const PeerPacket& request) { return state->store_(request); });
}

void VoskSlotStore::setTeaSlot(uint8_t address, uint8_t slot, Bytes content)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    m_state->tea[{address, slot}] = std::move(content);
}

VoskSlotStore::Bytes VoskSlotStore::teaSlot(uint8_t address, uint8_t slot) const
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    auto found = m_state->tea.find({address, slot});
    return found != m_state->tea.end() ? found->second : Bytes{};
}

VoskSlotStore::Bytes VoskSlotStore::teaWritten(uint8_t address) const
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    auto found = m_state->teaOpen.find(address);
    return found != m_state->teaOpen.end() ? found->second.written : Bytes{};
}

size_t VoskSlotStore::teaCloses(uint8_t address) const
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    auto found = m_state->teaOpen.find(address);
    return found != m_state->teaOpen.end() ? found->second.closes : 0;
}

void VoskSlotStore::setTeaChunk(size_t bytes)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    // Clamped, so 10 becomes 7; 0 is kept.
    m_state->teaChunk = std::min<size_t>(bytes, 7);
}

void VoskSlotStore::setTeaEmptyAnswers(size_t n)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    m_state->teaEmpty = n;
}

void VoskSlotStore::setTeaOpenMessage(std::optional<uint8_t> code)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    m_state->teaOpenMessage = code;
}

void VoskSlotStore::setTeaReadMessage(std::optional<uint8_t> code, size_t afterReads)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    m_state->teaReadMessage = code;
    m_state->teaReadMessageAfter = afterReads;
}

void VoskSlotStore::setTeaCheckMessage(std::optional<uint8_t> code)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    m_state->teaCheckMessage = code;
}

void VoskSlotStore::setTeaSumFault(SumFault fault)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    m_state->sumFault = fault;
}

void VoskSlotStore::setStoreSlot(uint8_t address, uint8_t store, uint8_t slot, Bytes content, uint16_t capacity)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    // Replaces content and capacity together; open handles keep their positions against the new
    // content.
    m_state->stores[{address, store, slot}] = State::StoreSlot{std::move(content), capacity};
}

VoskSlotStore::Bytes VoskSlotStore::storeSlot(uint8_t address, uint8_t store, uint8_t slot) const
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    auto found = m_state->stores.find({address, store, slot});
    return found != m_state->stores.end() ? found->second.content : Bytes{};
}

void VoskSlotStore::setStoreError(uint8_t sub, uint8_t code, bool shortAnswer)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    m_state->storeErrors[sub] = State::StoreError{code, shortAnswer};
}

void VoskSlotStore::setStoreChunkSumWrong(bool wrong)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    m_state->chunkSumWrong = wrong;
}

void VoskSlotStore::setStoreCloseSumWrong(bool wrong)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    m_state->closeSumWrong = wrong;
}

void VoskSlotStore::setEnableError(std::optional<uint8_t> code, bool shortAnswer)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    m_state->enableError = code;
    m_state->enableShort = shortAnswer;
}

std::optional<bool> VoskSlotStore::enabled(uint8_t address, uint8_t store, uint8_t slot) const
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    auto found = m_state->enabledSlots.find({address, store, slot});
    if (found == m_state->enabledSlots.end()) {
        return std::nullopt;
    }
    return found->second;
}

void VoskSlotStore::dropFirst(uint8_t command, size_t n, uint8_t sub)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    // For commands other than 4 the sub collapses to 0, which is how tea_ and store_ look the
    // count up; a new call replaces any count left over.
    m_state->dropped[{command, command == kSlotCommand ? sub : uint8_t{0}}] = n;
}

} // namespace testkit
