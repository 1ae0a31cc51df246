// The store-slot commands' answer filter (the connection's packetFilter form), apart from
// the connection so tests reach it without a module.
#ifndef aMORVELLAN2_ACPVOSKSLOTSINTERNAL_H
#define aMORVELLAN2_ACPVOSKSLOTSINTERNAL_H

#include <stdint.h>

// Command 4's sub-codes; an answer with bit 7 of its sub-code set is an error answer.
constexpr uint8_t acpVoskSlot_kCommand = 0x04;
constexpr uint8_t acpVoskSlot_kCapacity = 1;
constexpr uint8_t acpVoskSlot_kSize = 2;
constexpr uint8_t acpVoskSlot_kOpenRead = 3;
constexpr uint8_t acpVoskSlot_kOpenWrite = 4;
constexpr uint8_t acpVoskSlot_kRead = 6;
constexpr uint8_t acpVoskSlot_kWrite = 7;
constexpr uint8_t acpVoskSlot_kClose = 8;
constexpr uint8_t acpVoskSlot_kErrorBit = 0x80;
// The STORE entity's enable and disable requests and their answers.
constexpr uint8_t acpVoskSlot_kStoreEntity = 0x4D;
constexpr uint8_t acpVoskSlot_kEnable = 0x81;
constexpr uint8_t acpVoskSlot_kDisable = 0x82;
constexpr uint8_t acpVoskSlot_kEnabled = 0xC1;
constexpr uint8_t acpVoskSlot_kDisabled = 0xC2;

// A request as the slot filter compares answers with it: its data bytes and their count.
struct acpVoskSlot_Request {
    uint8_t data[8];
    uint8_t length;
};

// Command 4 answers of length 4 or more to the request (its sub-code with or without bit 7;
// sub-codes 1-4 also by store and slot, 5-8 by handle). Any address.
bool acpVoskSlot_SlotFilter(uint8_t address, const uint8_t* data, uint8_t length, const void* request);

#endif
