/*
 * Reports this library's own version and decodes or builds 32-bit packed version words in two
 * layouts. The legacy layout puts the major in the top four bits, the minor in the next four and
 * the patch in the low 24. The newer layout sets the top byte to 0x2F and gives the major, minor
 * and patch one byte each below it. aVersion_IsLegacyFormat chooses the layout for every parser.
 * The feature list is a heap string that must go back through aVersion_DestroyFeatureList.
 */
#include "aVersion.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr uint8_t kMajor = 2;
constexpr uint8_t kMinor = 10;
constexpr uint32_t kPatch = 6;

constexpr char kFeatureName[] = "VERSION";
constexpr char kFeatureDescription[] = "Version Query API";
// "VERSION - Version Query API" is 27 characters plus a terminator, 28 bytes, which fits in 29.
constexpr size_t kFeatureListSize = 29;
static_assert(sizeof kFeatureName - 1 + 3 + sizeof kFeatureDescription <= kFeatureListSize,
              "feature list must fit its buffer with the terminator");

}  // namespace

bool aVersion_IsLegacyFormat(uint32_t version)
{
    const uint32_t top = version >> 28;
    const uint32_t next = (version >> 24) & 0x0Fu;
    // 0x2A000006 has top 2 and next 0xA, so it is legacy (2.10.6). 0x2F030104 has next 0xF, so it
    // is new, and any top nibble of 3 or more is new too.
    return top < 2 || (top == 2 && next != 0x0Fu);
}

uint8_t aVersion_ParseMajor(uint32_t version)
{
    // For 0x2F020F03 in the new layout, the major is 2, the minor is 0x0F (15) and the patch is 3.
    return static_cast<uint8_t>(aVersion_IsLegacyFormat(version) ? version >> 28 : (version >> 16) & 0xFFu);
}

uint8_t aVersion_ParseMinor(uint32_t version)
{
    return static_cast<uint8_t>(aVersion_IsLegacyFormat(version) ? (version >> 24) & 0x0Fu
                                                                 : (version >> 8) & 0xFFu);
}

uint32_t aVersion_ParsePatch(uint32_t version)
{
    // A legacy patch has 24 bits, a new one only 8.
    return aVersion_IsLegacyFormat(version) ? version & 0x00FFFFFFu : version & 0xFFu;
}

int aVersion_ParseString(uint32_t version, char* buf, size_t size)
{
    // snprintf with a null buffer and size 0 writes nothing but still returns the length, so a
    // caller can size a buffer first.
    if (buf == nullptr) {
        size = 0;
    }
    return std::snprintf(buf, size, "%u.%u.%u", static_cast<unsigned>(aVersion_ParseMajor(version)),
                         static_cast<unsigned>(aVersion_ParseMinor(version)),
                         static_cast<unsigned>(aVersion_ParsePatch(version)));
}

uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch)
{
    // The legacy minor has four bits; a larger minor goes to the new layout rather than
    // losing its high bits. Major 2 with minor 15 would make the top byte 0x2F, which
    // marks the new layout, so 2.15 and later are new too.
    const bool legacy = major < 2 ? minor <= 0x0F : (major == 2 && minor < 15);
    // Pack(2, 10, 6) is legacy and gives 0x2A000006. Pack(1, 20, 0) has a minor above 15 and gives
    // 0x2F011400. Pack(3, 1, 4) gives 0x2F030104, which aVersion_ParseMajor reads back as 3.
    if (legacy) {
        return (static_cast<uint32_t>(major) << 28) | (static_cast<uint32_t>(minor & 0x0F) << 24) | patch;
    }
    return 0x2F000000u + (static_cast<uint32_t>(major) << 16) + (static_cast<uint32_t>(minor) << 8) + patch;
}

bool aVersion_IsAtLeastCompare(uint8_t aMajor, uint8_t aMinor, uint8_t aPatch,
                               uint8_t bMajor, uint8_t bMinor, uint8_t bPatch)
{
    // Compares major, then minor, then patch; equal triples count as at least.
    if (aMajor != bMajor) {
        return aMajor > bMajor;
    }
    if (aMinor != bMinor) {
        return aMinor > bMinor;
    }
    return aPatch >= bPatch;
}

uint8_t aVersion_GetMajor()
{
    return kMajor;
}

uint8_t aVersion_GetMinor()
{
    return kMinor;
}

uint32_t aVersion_GetPatch()
{
    return kPatch;
}

const char* aVersion_GetString()
{
    // Built on first use; a function-local static is initialised exactly once even when
    // several threads ask at the same time.
    static const struct Text {
        // "2.10.6" and its terminator take 7 of the 15 bytes.
        char buf[15];
        Text() { std::snprintf(buf, sizeof buf, "%u.%u.%u", unsigned{kMajor}, unsigned{kMinor}, unsigned{kPatch}); }
    } text;
    return text.buf;
}

bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch)
{
    // The patch is narrowed to 8 bits to match the compare's parameters.
    return aVersion_IsAtLeastCompare(kMajor, kMinor, static_cast<uint8_t>(kPatch), major, minor, patch);
}

bool aVersion_HasFeature(const char* name)
{
    // An exact, case-sensitive match against the single feature name.
    return name != nullptr && std::strcmp(name, kFeatureName) == 0;
}

char* aVersion_GetFeatureList()
{
    // The () zero-fills the array, so the buffer is terminated even before snprintf writes to it.
    char* list = new (std::nothrow) char[kFeatureListSize]();
    if (list != nullptr) {
        std::snprintf(list, kFeatureListSize, "%s - %s", kFeatureName, kFeatureDescription);
    }
    return list;
}

aErr aVersion_DestroyFeatureList(char** list)
{
    if (list == nullptr || *list == nullptr) {
        return aErrParam;
    }
    // delete[] matches the new[] in aVersion_GetFeatureList, so only a list from there may be
    // passed in.
    delete[] *list;
    *list = nullptr;
    return aErrNone;
}
