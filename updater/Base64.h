// Base64 text (the standard alphabet with '=' fill) for the BIRD files the update server
// sends inside its replies.
#ifndef UPDATER_BASE64_H
#define UPDATER_BASE64_H

#include <cstddef>

// Both return a malloc'ed buffer of *output_length bytes plus a terminating zero, which
// the caller frees, or null (with *output_length 0) on failure.

// Encodes length bytes; null only when memory runs out or the text would be too long.
char* base64_encode(const unsigned char* data, size_t length, size_t* output_length);

// Decodes text of a multiple of 4 characters, all from the alphabet or '='. Empty text
// gives an empty buffer; any other length or character gives null.
unsigned char* base64_decode(const char* text, size_t length, size_t* output_length);

#endif
