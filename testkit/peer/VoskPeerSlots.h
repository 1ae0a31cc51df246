// The module peer's stores: TEA file slots, the store-slot command (4) and the STORE entity's
// enable and disable, answered from per-address state. It installs its handlers on a
// VoskPeer (commands 0x04 to 0x09 and 0x4D) and keeps them working after it goes.
//
//   testkit::VoskPeer peer(4);
//   testkit::VoskSlotStore slots(peer);
//   slots.setTeaSlot(4, 1, {1, 2, 3});          // [0x05, 1] then [0x07]... reads 1, 2, 3
//   slots.setTeaChunk(3);                       // bytes per [0x06, ...] answer (0..7)
//   slots.setStoreSlot(4, 0, 2, bytes, 512);    // store 0, slot 2, capacity 512
//
// TEA exchange (one open slot per address): [0x05, slot] -> [0x05, slot]; [0x07] ->
// [0x06, up to chunk bytes] or [0x08] at the end; [0x06, bytes] collected; [0x09] ->
// [0x09, sum of the bytes moved since the open]; [0x08] closes (the bytes written become the
// slot's content).
// Store-slot command: [4, 1|2, store, slot] -> [4, sub, store, slot, BE16]; [4, 3|4, store,
// slot] -> [4, sub, store, slot, handle]; [4, 6, h] -> [4, 6, h, up to 5 bytes]; [4, 7, h,
// bytes] -> [4, 7, h, chunk sum]; [4, 8, h] -> [4, 8, h, sum of the bytes moved]. An unknown
// slot or handle: the error answer with code 3.
// STORE: [0x4D, 0x81|0x82, store|0x20, slot] -> [0x4D, 0xC1|0xC2, store].
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "VoskPeer.h"

namespace testkit {

class VoskSlotStore {
public:
    using Bytes = std::vector<uint8_t>;

    // What the module's answer to [0x09] carries.
    enum class SumFault { None, Wrong, Missing };

    explicit VoskSlotStore(VoskPeer& peer);

    // TEA slots.
    void setTeaSlot(uint8_t address, uint8_t slot, Bytes content);
    // The slot's content (what the last closed write left), empty for an unknown slot.
    Bytes teaSlot(uint8_t address, uint8_t slot) const;
    // The bytes of every [0x06, ...] the host sent since the last open, in order.
    Bytes teaWritten(uint8_t address) const;
    // [0x08] packets received for the address.
    size_t teaCloses(uint8_t address) const;
    // Data bytes per read answer (0..7; 0 answers [0x06] without data, over and over).
    void setTeaChunk(size_t bytes);
    // The first n reads after each open are answered [0x06] without data.
    void setTeaEmptyAnswers(size_t n);
    // The open is answered [0x80, code] instead.
    void setTeaOpenMessage(std::optional<uint8_t> code);
    // Reads after the first n of an open are answered [0x80, code].
    void setTeaReadMessage(std::optional<uint8_t> code, size_t afterReads = 0);
    // [0x80, code] goes out just before every check answer.
    void setTeaCheckMessage(std::optional<uint8_t> code);
    void setTeaSumFault(SumFault fault);

    // Store slots.
    void setStoreSlot(uint8_t address, uint8_t store, uint8_t slot, Bytes content, uint16_t capacity);
    Bytes storeSlot(uint8_t address, uint8_t store, uint8_t slot) const;
    // Answers to this sub-code are error answers with the code; shortAnswer drops the byte
    // that carries it.
    void setStoreError(uint8_t sub, uint8_t code, bool shortAnswer = false);
    // Chunk write answers / close answers carry a sum one off.
    void setStoreChunkSumWrong(bool wrong);
    void setStoreCloseSumWrong(bool wrong);

    // STORE enable (true) / disable (false) answers carry this error code (bit 7 set on the
    // store byte); shortAnswer leaves the code out.
    void setEnableError(std::optional<uint8_t> code, bool shortAnswer = false);
    // The enabled state of a slot, unset until the host enabled or disabled it.
    std::optional<bool> enabled(uint8_t address, uint8_t store, uint8_t slot) const;

    // The first n requests of this command (for command 4: of this sub-code) go unanswered.
    void dropFirst(uint8_t command, size_t n, uint8_t sub = 0);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace testkit
