// Names mapped to values that the table owns. Each value has a release procedure (or none:
// then the allocator's free releases it) called when the value is replaced or the table
// destroyed.
#ifndef aMORVELLAN2_ASYMBOLTABLE_H
#define aMORVELLAN2_ASYMBOLTABLE_H

#include "aErr.h"
#include "aMorvellan2Export.h"

struct aSymbolTableRecord;
typedef aSymbolTableRecord* aSymbolTable;

// Releases a value; context is the one given with the value.
typedef aErr (*aSymbolReleaseProc)(void* value, void* context);

aMV2_API bool aSymbolTable_Create(void* ref, aSymbolTable* table, aErr* err);
aMV2_API bool aSymbolTable_Insert(void* ref, aSymbolTable table, const char* name, void* value,
                                  aSymbolReleaseProc release, void* context, aErr* err);
aMV2_API bool aSymbolTable_Find(void* ref, aSymbolTable table, const char* name, void** value, aErr* err);
aMV2_API bool aSymbolTable_Set(void* ref, aSymbolTable table, const char* name, void* value,
                               aSymbolReleaseProc release, void* context, aErr* err);
aMV2_API bool aSymbolTable_Destroy(void* ref, aSymbolTable table, aErr* err);

#endif
