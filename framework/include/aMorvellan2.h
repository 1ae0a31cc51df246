// Everything the aMorvellan2 library offers its hosts.
#ifndef aMORVELLAN2_H
#define aMORVELLAN2_H

#include "aMorvellan2Export.h"
#include "aErr.h"
#include "aIO.h"
#include "acpException.h"

#endif
