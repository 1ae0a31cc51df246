#pragma once

#include "aError.h"

#include <cstddef>
#include <cstdint>

// A firmware version word comes in two layouts:
//   legacy: major in bits 28-31, minor in bits 24-27, patch in bits 0-23;
//   new:    top byte 0x2F (as packed here), major in bits 16-23, minor 8-15, patch 0-7.
// A word is legacy when it is below 0x20000000, or its top nibble is 2 and the next
// nibble is not 0xF; every other word is new.

bool aVersion_IsLegacyFormat(uint32_t version);
uint8_t aVersion_ParseMajor(uint32_t version);
uint8_t aVersion_ParseMinor(uint32_t version);
uint32_t aVersion_ParsePatch(uint32_t version);

// Writes "major.minor.patch" of the word into buf, bounded by size and always
// terminated when size is above 0. Returns the length of the whole text (as snprintf),
// so a result of size or more means it was cut short. A null buf writes nothing.
int aVersion_ParseString(uint32_t version, char* buf, size_t size);

// Packs a version into a word: the legacy layout where it fits (major 0 to 2 with a
// minor that fits four bits, 2.15 and later excepted since 0x2F marks the new layout),
// else the new layout.
uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);

// True when version a is at least version b.
bool aVersion_IsAtLeastCompare(uint8_t aMajor, uint8_t aMinor, uint8_t aPatch,
                               uint8_t bMajor, uint8_t bMinor, uint8_t bPatch);

// This library's own version.
uint8_t aVersion_GetMajor();
uint8_t aVersion_GetMinor();
uint32_t aVersion_GetPatch();

// "2.10.6"; the same constant text on every call.
const char* aVersion_GetString();

// True when this library's version is at least major.minor.patch.
bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);

// True only for the feature name "VERSION".
bool aVersion_HasFeature(const char* name);

// A newly allocated text listing the features with their descriptions; null when memory
// runs out. Free it with aVersion_DestroyFeatureList.
char* aVersion_GetFeatureList();

// Frees a list from aVersion_GetFeatureList and clears *list. aErrParam for a null list.
aErr aVersion_DestroyFeatureList(char** list);
