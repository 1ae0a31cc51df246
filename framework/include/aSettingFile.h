// Key/value settings of a host program: read once from a text file in the working directory
// (file area 3), changeable in memory, queried with typed getters that fall back on the
// caller's default. Nothing is ever written back to the file.
//
// File format: one setting a line, "key value" or "key = value"; LF, CR LF and CR end a line.
// Leading blanks are skipped, a line whose first other character is '#' is a comment, and a
// line without a value is ignored. The value runs to the end of the line less its trailing
// blanks, at most 163 characters. The first line of a key wins. Only the first 255
// characters of a line are read. A key of 48 characters or more is refused.
//
// The calling convention is the function layer's (aIO.h).
#ifndef aMORVELLAN2_ASETTINGFILE_H
#define aMORVELLAN2_ASETTINGFILE_H

#include "aErr.h"
#include "aMorvellan2Export.h"

class acpString;
template <class T>
class acpList;

// A settings file, made by aSettingFile_Create and freed by aSettingFile_Destroy.
typedef void* aSettingFile;

// Reads the named file of the working directory. A file that cannot be opened is no error:
// the settings are then empty. aErrParam for a bad reference, a null name or a null out;
// aErrMemory when the settings cannot be allocated.
aMV2_API bool aSettingFile_Create(void* ref, const char* name, aSettingFile* settings, aErr* err);

// Frees the settings and every value in them.
aMV2_API bool aSettingFile_Destroy(void* ref, aSettingFile settings, aErr* err);

// The getters: a missing key stores the default and succeeds; a present one is converted,
// and a value that does not convert gives the converter's code with *value unchanged.
// aErrParam for a bad reference or settings file, or a null key or out.
//
// aUtil_ParseInt: decimal, or hexadecimal after an 'x'; the 32 bits are kept as they are, so
// "0xFFFFFFFF" reads back as -1 and a value written as "0x%08X" gives the same bits. A decimal
// value past an int is refused (aErrParam).
aMV2_API bool aSettingFile_GetInt(void* ref, aSettingFile settings, const char* key, int* value,
                                  int defaultValue, aErr* err);
// Decimal, or hexadecimal after "0x" as the int getter reads it; blanks may lead. aErrParam
// for a sign, text after the number, no digit, or a value past an unsigned long.
aMV2_API bool aSettingFile_GetULong(void* ref, aSettingFile settings, const char* key, unsigned long* value,
                                    unsigned long defaultValue, aErr* err);
// aUtil_ParseFloat.
aMV2_API bool aSettingFile_GetFloat(void* ref, aSettingFile settings, const char* key, float* value,
                                    float defaultValue, aErr* err);
// The stored text itself (or the default pointer): it belongs to the settings and stays
// valid until the key is set again, a "-config" option replaces the settings, or they are
// destroyed.
aMV2_API bool aSettingFile_GetString(void* ref, aSettingFile settings, const char* key, char** value,
                                     const char* defaultValue, aErr* err);
// Dotted decimal by aUtil_UInt32FromIP4Address, in host order.
aMV2_API bool aSettingFile_GetIP4Address(void* ref, aSettingFile settings, const char* key, unsigned int* value,
                                         unsigned int defaultValue, aErr* err);
// "true" and "false"; any other text gives the default.
aMV2_API bool aSettingFile_GetBool(void* ref, aSettingFile settings, const char* key, bool* value,
                                   bool defaultValue, aErr* err);

// Adds the key or replaces its value, in memory only. aErrParam for a null key or value or a
// key of 48 characters or more; aErrRange for a value of 164 characters or more.
aMV2_API bool aSettingFile_SetKey(void* ref, aSettingFile settings, const char* key, const char* value,
                                  aErr* err);

// Separates a command line (argv[0], the program, is never looked at) into options and plain
// arguments, and returns the number of plain arguments (0 for fewer than two arguments, a bad
// reference or a settings pointer that is no settings file).
// With settings: every "-config" comes first, in order: the next argument, when there is one
// not beginning with '-', names a file of the working directory whose settings replace all
// the settings had (without it they are simply emptied). Then, in order, "-name value" sets
// the key name to value when the name has two characters or more and the value does not
// begin with '-'; otherwise "-name" sets it to "true" (one-letter options are always flags).
// Any other argument is plain: counted and, with a list, appended to it as a new acpString.
// A value, file name or plain argument of two characters or more that begins and ends with
// '"' loses both.
aMV2_API int aArguments_Separate(void* ref, void* settings, acpList<acpString>* list, int argc,
                                 const char** argv);

#endif
