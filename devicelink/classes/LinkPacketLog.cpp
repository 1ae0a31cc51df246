// Link: the link's packet log, drained to a text file by a logger thread.

#include "Link.h"
#include "LinkImpl.h"
#include "aFile.h"
#include "aLink.h"
#include "aTime.h"

namespace Quorvane {
namespace Morvellan {

namespace {

constexpr uint32_t kRecordBytes = 64;
constexpr uint64_t kIdleMs = 5;
constexpr uint8_t kToDevice = 1;
constexpr uint8_t kMarker = 3;
constexpr uint8_t kStartMarker[] = "START"; // with its terminating zero: 6 bytes

// The logger's drain step: one record per call, as one text line.
void readDebugBuffer(aFile file, uint32_t source)
{
    uint8_t bytes[kRecordBytes];
    int direction = 0;
    uint32_t length = sizeof(bytes);
    if (aLink_PacketDebug_Read(static_cast<int32_t>(source), &direction, &length, bytes) != aErrNone) {
        aTime_MSSleep(kIdleMs);
        return;
    }
    aFile_Printf(file, "%d %s ", static_cast<int>(length), direction == kToDevice ? ">" : "<");
    for (uint32_t i = 0; i < length && i < sizeof(bytes); ++i) {
        if (direction == kMarker) {
            aFile_Printf(file, "%c", bytes[i]);
        } else {
            aFile_Printf(file, "0x%X ", bytes[i]);
        }
    }
    aFile_Printf(file, "\r\n");
}

} // namespace

aErr Link::enablePacketLog(const char* path)
{
    if (m_impl->linkId == 0) {
        return aErrConfiguration;
    }
    aErr err = aLink_PacketDebug_Enable(m_impl->linkId);
    if (err != aErrNone) {
        return err;
    }
    if (m_impl->logger != nullptr && m_impl->loggerLinkId != m_impl->linkId) {
        // Made for a link this Link has since left: it would drain nothing.
        aLogger_Destroy(&m_impl->logger);
    }
    if (m_impl->logger == nullptr) {
        m_impl->logger = aLogger_Create(static_cast<uint32_t>(m_impl->linkId), readDebugBuffer, path);
        if (m_impl->logger == nullptr) {
            // Capture stays on; there is just no file to write it to.
            return aErrNone;
        }
        m_impl->loggerLinkId = m_impl->linkId;
    }
    err = aLogger_Enable(m_impl->logger);
    if (err != aErrNone) {
        return err;
    }
    return aLink_PacketDebug_Write(m_impl->linkId, kMarker, sizeof(kStartMarker), kStartMarker);
}

aErr Link::disablePacketLog()
{
    if (m_impl->linkId == 0) {
        return aErrConfiguration;
    }
    aLink_PacketDebug_Disable(m_impl->linkId);
    return aLogger_Disable(m_impl->logger);
}

} // namespace Morvellan
} // namespace Quorvane
