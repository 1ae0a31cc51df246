// The one file of the library that sees the device link library's sleep. Its header declares
// that library's own aErr (a signed enumeration of the same name as ours), so this file
// includes nothing of ours that defines aErr, and nothing else of the library includes the
// header. Only this file has the link library's folder on its include path (not its layer
// folders, whose headers share names with ours), so the header is named with its layer.
#include "aOSSleep.h"

#include "base/aTime.h"

void aOSInternal_MSSleep(uint64_t ms)
{
    // The routine always answers success.
    (void)osMSSleep(ms);
}
