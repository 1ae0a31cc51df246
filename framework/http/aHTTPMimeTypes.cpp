#include "aHTTPRequest.h"
#include "aHTTPRequestInternal.h"

const aHTTPMimeType aHTTPMimeTypes[] = {
    {0, "text/html", "html"},
    {1, "text/css", "css"},
    {2, "text/javascript", "js"},
    {3, "image/jpeg", "jpg"},
    {0, nullptr, nullptr},
};

const char* aHTTPMimeTypesInternal_Text(uint32_t id)
{
    // A type the table does not know is answered as its first row rather than read past it.
    constexpr uint32_t kRows = sizeof aHTTPMimeTypes / sizeof aHTTPMimeTypes[0] - 1;
    return aHTTPMimeTypes[id < kRows ? id : 0].type;
}
