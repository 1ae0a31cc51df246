// Hash nodes made by the library in storage of its own (not for hosts).
#ifndef aMORVELLAN2_ACPHASHINTERNAL_H
#define aMORVELLAN2_ACPHASHINTERNAL_H

#include "acpHash.h"

// Puts node (its key and value set, its links free) into hash where add would put a node of
// its key, and balances the same way. When the key is there already, the tree is left as it
// is and the node holding it is returned; else null.
acpHashNode* acpHashInternal_Insert(acpHash* hash, acpHashNode* node);

#endif
