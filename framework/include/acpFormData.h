// Form fields and files, turned into the body of an HTTP request: "multipart/form-data" with a
// generated boundary, or "application/x-www-form-urlencoded".
//
// The boundary is made from a generator of the form's own that repeats the platform's rand()
// sequence after srand(9), so every body of every process carries the same boundary, and the
// host's own rand() sequence is left alone. Only when a part holds that boundary (its data,
// name, file name or type) does the body take another: the next of the same sequence that no
// part holds, so no part can end early or pose as more parts. In the multipart headers a '"', CR or LF of a name
// or file name is written %22, %0D, %0A, so no name can end its quotes or its header line.
#ifndef aMORVELLAN2_ACPFORMDATA_H
#define aMORVELLAN2_ACPFORMDATA_H

#include <stddef.h>
#include <stdint.h>

#include "aMorvellan2Export.h"
#include "acpList.h"
#include "acpString.h"
#include "acpTypedData.h"

class aMV2_API acpFormData {
public:
    // One field or file, in the order added; the form owns it.
    class aMV2_API Part {
    public:
        // Three empty texts, no data.
        Part();
        ~Part();

        // Through the library's allocator; null when it fails.
        static void* operator new(size_t size) noexcept;
        static void operator delete(void* block) noexcept;

        Part(const Part&) = delete;
        Part& operator=(const Part&) = delete;

        acpString name;
        // Empty for a plain field.
        acpString filename;
        acpString contentType;
        // Owned: length bytes and one NUL that is not counted. Null while empty.
        uint8_t* data;
        size_t length;
    };

    acpFormData();
    ~acpFormData();

    // A plain field: addPart(name, no file name, value, its length, "text/plain"). A null
    // name or value counts as "".
    void addPart(const char* name, const char* value);
    // Appends a part holding a copy of the data. A null name, file name or type counts as "";
    // null data as no bytes. No memory throws acpException(aErrMemory, "allocating CGI binary
    // data").
    void addPart(const char* name, const char* filename, const void* data, size_t length, const char* contentType);

    // A new body, owned by the caller, of type "multipart/form-data; boundary=..." (its
    // boundary: getPartBoundary's unless a part holds that one). A form without parts gives
    // just the closing delimiter.
    acpTypedData* getTypedDataAsMultipart() const;
    // A new body, owned by the caller, of type "application/x-www-form-urlencoded": name=value
    // pairs joined by '&', each value up to its first NUL, and a closing "\r\n".
    acpTypedData* getTypedDataAsURLEncoded() const;
    // Appends the 68-character boundary (27 '-' and 41 letters and digits) to out.
    void getPartBoundary(acpString& out) const;
    // Appends text to out with every byte but letters, digits and ! ' ( ) , - . _ written as
    // %XX (a space as '+'). A null text appends nothing.
    void formURLEncode(const char* text, acpString& out) const;

    acpFormData(const acpFormData&) = delete;
    acpFormData& operator=(const acpFormData&) = delete;

protected:
    acpList<Part> mParts;
};

#endif
