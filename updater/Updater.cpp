#include "Updater.h"

Updater::Updater(const std::string& url, const std::string& storeDirectory, UpdaterDisplayInterface& display)
    : m_url(url), m_storeDirectory(storeDirectory), m_display(display)
{
}

void Updater::notAvailable()
{
    m_display.message(UpdaterDisplayInterface::Error, "This command is not available yet");
}

bool Updater::Update_Firmware(uint32_t, uint32_t, const std::string&, uint8_t, uint32_t, bool)
{
    notAvailable();
    return false;
}

uint32_t Updater::Download_Firmware(uint32_t, const std::string&, bool, bool)
{
    notAvailable();
    return 0;
}

BuildList Updater::Get_BuildList(uint32_t)
{
    notAvailable();
    return {};
}

DeviceList Updater::Discover_Devices(int)
{
    notAvailable();
    return {};
}

DeviceList Updater::Discover_MVLNetwork_Devices(uint32_t, int)
{
    notAvailable();
    return {};
}

bool Updater::Get_Fingerprint(Fingerprint&, const std::string&, uint32_t, const std::string&, int, bool)
{
    notAvailable();
    return false;
}

bool Updater::Recover_Firmware(const std::string&, uint32_t, int, uint32_t, const std::string&, bool)
{
    (void)m_chipKind;
    notAvailable();
    return false;
}
