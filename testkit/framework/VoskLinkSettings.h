// Settings that point a device connection (acpVosk) at a peer on 127.0.0.1, and a shift of
// the tick count the connections read, to test their waits across its restart.
#ifndef TESTKIT_FW_VOSKLINKSETTINGS_H
#define TESTKIT_FW_VOSKLINKSETTINGS_H

#include <cstdint>
#include <string>

#include "aSettingFile.h"

namespace testkit::fw {

// In-memory settings: linktype "ip", ip_address 127.0.0.1, ip_port port, "timeout" (ms; short,
// so a wait that fails ends soon) and, when not empty, "name". Throws std::runtime_error when
// they cannot be made.
class VoskLinkSettings {
public:
    explicit VoskLinkSettings(uint16_t port, unsigned long timeoutMs = 300, const std::string& name = "");
    ~VoskLinkSettings();
    VoskLinkSettings(const VoskLinkSettings&) = delete;
    VoskLinkSettings& operator=(const VoskLinkSettings&) = delete;

    // Adds or replaces a key; throws when the settings refuse it.
    void set(const std::string& key, const std::string& value);
    aSettingFile get() const { return m_settings; }
    void* io() const { return m_io; }

private:
    void* m_io = nullptr;
    aSettingFile m_settings = nullptr;
};

// While it lives, the tick count every connection reads is moved by an offset; puts it
// msBeforeRestart milliseconds before the count restarts at 10,000,000 (give or take the
// milliseconds a test then spends). Only one at a time.
class TickOffset {
public:
    explicit TickOffset(unsigned long msBeforeRestart);
    ~TickOffset();
    TickOffset(const TickOffset&) = delete;
    TickOffset& operator=(const TickOffset&) = delete;

    // Moves the count on by ms (time passing at once, for waits measured on it).
    void advance(unsigned long ms);
    // The count as the connections read it now.
    static unsigned long now();
};

}  // namespace testkit::fw

#endif
