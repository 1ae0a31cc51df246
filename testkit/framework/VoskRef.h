// A link reference (aVosk) for the life of a test, released at the end, and short-hands for
// the packets tests make and look at.
#ifndef TESTKIT_FW_VOSKREF_H
#define TESTKIT_FW_VOSKREF_H

#include <stdexcept>
#include <string>

#include "aPacket.h"
#include "aVosk.h"

namespace testkit::fw {

class VoskRef {
public:
    explicit VoskRef(const char* name = "")
    {
        if (aVosk_GetNamedLibRef(&m_ref, name, nullptr)) {
            throw std::runtime_error("VoskRef: aVosk_GetNamedLibRef failed");
        }
    }
    ~VoskRef()
    {
        if (m_ref != nullptr) {
            aVosk_ReleaseLibRef(m_ref, nullptr);
        }
    }
    VoskRef(const VoskRef&) = delete;
    VoskRef& operator=(const VoskRef&) = delete;

    aVosk* get() const { return m_ref; }
    operator aVosk*() const { return m_ref; }
    // Releases now; the code of the release.
    aErr release()
    {
        aErr code = aErrNone;
        aVosk_ReleaseLibRef(m_ref, &code);
        m_ref = nullptr;
        return code;
    }

    // A packet to address with the given data bytes; throws when it cannot be made.
    aPacket* packet(unsigned char address, const std::string& data) const
    {
        aPacket* made = nullptr;
        if (aPacket_Create(m_ref, address, static_cast<uint8_t>(data.size()),
                           reinterpret_cast<const uint8_t*>(data.data()), &made, nullptr)) {
            throw std::runtime_error("VoskRef: aPacket_Create failed");
        }
        return made;
    }

    // The packet's wire form: address, length, data.
    std::string wire(const aPacket* packet) const
    {
        uint8_t address = 0;
        uint8_t length = 0;
        uint8_t data[8] = {};
        if (aPacket_GetData(m_ref, packet, &address, &length, data) != 0) {
            return "<dead packet>";
        }
        std::string bytes;
        bytes += static_cast<char>(address);
        bytes += static_cast<char>(length);
        bytes.append(reinterpret_cast<const char*>(data), length);
        return bytes;
    }

private:
    aVosk* m_ref = nullptr;
};

}  // namespace testkit::fw

#endif
