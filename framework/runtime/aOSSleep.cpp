// The one file of the library that sees the device link library's sleep. Its header declares
// that library's own aErr (a signed enumeration of the same name as ours), so this file
// includes nothing of ours that defines aErr, and nothing else of the library includes the
// header. It is reached by path: the library is built without the link library on its
// include path.
#include "aOSSleep.h"

#include "../../devicelink/common/aTime.h"

void aOSInternal_MSSleep(uint64_t ms)
{
    // The routine always answers success.
    (void)osMSSleep(ms);
}
