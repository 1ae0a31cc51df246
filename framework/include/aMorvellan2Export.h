// What the library shows its hosts. The library is compiled with hidden visibility, so a
// function or class is reachable from a host only when it carries this mark (and the
// linker's version script names it as well).
#ifndef aMORVELLAN2_EXPORT_H
#define aMORVELLAN2_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define aMV2_API __attribute__((visibility("default")))
#else
#define aMV2_API
#endif

#endif
