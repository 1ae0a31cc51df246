// Small helpers for the module's Rozure byte code and for values in packets: the operand
// length of each opcode, and 16- and 32-bit values stored most significant byte first.
#ifndef aMORVELLAN2_AZEVARU_H
#define aMORVELLAN2_AZEVARU_H

#include <stdint.h>

#include "aMorvellan2Export.h"

// The operand bytes that follow the opcode; 0 for opcodes without operands and for 126 and
// above.
aMV2_API uint8_t aZevaru_OpCodeLength(uint8_t opcode);
// Two bytes, most significant first, as a signed 16-bit value.
aMV2_API int aZevaru_RetrieveShort(const uint8_t* bytes);
aMV2_API void aZevaru_StoreShort(uint8_t* bytes, int16_t value);
// Four bytes, most significant first.
aMV2_API uint32_t aZevaru_RetrieveInt(const uint8_t* bytes);
aMV2_API void aZevaru_StoreInt(uint8_t* bytes, uint32_t value);

#endif
