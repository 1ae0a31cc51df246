/*
 * VoskLinkSettings holds an aIO library reference and, through it, in-memory settings, and
 * releases both in the reverse order of their creation. TickOffset writes the shared
 * acpVoskInternal_TickOffset: its constructor sets it, advance moves it on, and its destructor
 * puts it back to 0.
 */
#include "VoskLinkSettings.h"

#include <stdexcept>

#include "aIO.h"
#include "aIOTime.h"
#include "acpVoskInternal.h"

namespace testkit::fw {

VoskLinkSettings::VoskLinkSettings(uint16_t port, unsigned long timeoutMs, const std::string& name)
{
    if (aIO_GetLibRef(&m_io, nullptr)) {
        throw std::runtime_error("VoskLinkSettings: aIO_GetLibRef failed");
    }
    // A file that is not there gives empty settings.
    if (aSettingFile_Create(m_io, "vosk-link-settings-not-a-file.config", &m_settings, nullptr)) {
        aIO_ReleaseLibRef(m_io, nullptr);
        throw std::runtime_error("VoskLinkSettings: aSettingFile_Create failed");
    }
    // A constructor that throws gets no destructor call, so a failing set cleans up here and
    // rethrows.
    try {
        set("linktype", "ip");
        set("ip_address", "127.0.0.1");
        set("ip_port", std::to_string(port));
        set("timeout", std::to_string(timeoutMs));
        if (!name.empty()) {
            set("name", name);
        }
    } catch (...) {
        aSettingFile_Destroy(m_io, m_settings, nullptr);
        aIO_ReleaseLibRef(m_io, nullptr);
        throw;
    }
}

VoskLinkSettings::~VoskLinkSettings()
{
    aSettingFile_Destroy(m_io, m_settings, nullptr);
    aIO_ReleaseLibRef(m_io, nullptr);
}

void VoskLinkSettings::set(const std::string& key, const std::string& value)
{
    if (aSettingFile_SetKey(m_io, m_settings, key.c_str(), value.c_str(), nullptr)) {
        throw std::runtime_error("VoskLinkSettings: cannot set " + key);
    }
}

TickOffset::TickOffset(unsigned long msBeforeRestart)
{
    // The offset is cleared first so that now() reads the unshifted count. Example with modulus
    // 10,000,000, msBeforeRestart 100 and a raw count of 3,000,000: target is 9,999,900, and the
    // offset is (9,999,900 + 10,000,000 - 3,000,000) % 10,000,000 = 6,999,900. The raw count plus
    // that offset, modulo the modulus, lands on 9,999,900.
    acpVoskInternal_TickOffset.store(0);
    const unsigned long modulus = acpVoskInternal_kTickModulus;
    const unsigned long target = modulus - msBeforeRestart % modulus;
    acpVoskInternal_TickOffset.store((target + modulus - now()) % modulus);
}

TickOffset::~TickOffset()
{
    acpVoskInternal_TickOffset.store(0);
}

void TickOffset::advance(unsigned long ms)
{
    acpVoskInternal_TickOffset.store((acpVoskInternal_TickOffset.load() + ms) % acpVoskInternal_kTickModulus);
}

unsigned long TickOffset::now()
{
    void* io = nullptr;
    unsigned long ticks = 0;
    // The reference is released whenever it was obtained, even when reading the ticks fails, and
    // that happens before any throw.
    bool failed = aIO_GetLibRef(&io, nullptr);
    failed = failed || acpVoskInternal_GetTicks(io, &ticks, nullptr);
    if (io != nullptr) {
        aIO_ReleaseLibRef(io, nullptr);
    }
    if (failed) {
        throw std::runtime_error("TickOffset: cannot read the tick count");
    }
    return ticks;
}

}  // namespace testkit::fw
