#include "aZevaru.h"

#include <array>

namespace {

// Operand lengths of the module's byte-code opcodes 0..125; an opcode absent from the list
// carries no operand.
constexpr std::array<uint8_t, 126> sMakeOpCodeLengths()
{
    std::array<uint8_t, 126> table{};
    struct Span {
        uint8_t first;
        uint8_t last;
        uint8_t length;
    };
    constexpr Span spans[] = {
        {2, 3, 1},    {4, 4, 2},     {5, 5, 4},     {6, 7, 1},     {17, 23, 2},
        {36, 41, 1},  {45, 45, 1},   {46, 46, 3},   {47, 47, 2},   {99, 111, 1},
        {112, 118, 3}, {119, 125, 4},
    };
    for (const Span& span : spans) {
        for (unsigned op = span.first; op <= span.last; ++op) {
            table[op] = span.length;
        }
    }
    return table;
}

constexpr std::array<uint8_t, 126> kOpCodeLengths = sMakeOpCodeLengths();

} // namespace

uint8_t aZevaru_OpCodeLength(uint8_t opcode)
{
    // Opcodes from 126 on are not part of the byte code; they carry nothing rather than
    // reading past the table.
    return opcode < kOpCodeLengths.size() ? kOpCodeLengths[opcode] : 0;
}

int aZevaru_RetrieveShort(const uint8_t* bytes)
{
    const uint16_t raw = static_cast<uint16_t>((static_cast<unsigned>(bytes[0]) << 8) | bytes[1]);
    return static_cast<int16_t>(raw);
}

void aZevaru_StoreShort(uint8_t* bytes, int16_t value)
{
    const uint16_t raw = static_cast<uint16_t>(value);
    bytes[0] = static_cast<uint8_t>(raw >> 8);
    bytes[1] = static_cast<uint8_t>(raw & 0xFF);
}

uint32_t aZevaru_RetrieveInt(const uint8_t* bytes)
{
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

void aZevaru_StoreInt(uint8_t* bytes, uint32_t value)
{
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}
