// A library reference for the life of a test, released at the end.
#ifndef TESTKIT_FW_LIBREF_H
#define TESTKIT_FW_LIBREF_H

#include <stdexcept>

#include "aIO.h"

namespace testkit::fw {

class LibRef {
public:
    LibRef()
    {
        if (aIO_GetLibRef(&m_ref, nullptr)) {
            throw std::runtime_error("LibRef: aIO_GetLibRef failed");
        }
    }
    ~LibRef() { aIO_ReleaseLibRef(m_ref, nullptr); }
    LibRef(const LibRef&) = delete;
    LibRef& operator=(const LibRef&) = delete;

    void* get() const { return m_ref; }
    operator void*() const { return m_ref; }

private:
    void* m_ref = nullptr;
};

}  // namespace testkit::fw

#endif
