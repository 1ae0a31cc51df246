#include "Serial_SDPLoader.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

std::chrono::milliseconds Serial_SDPLoader::testOnlySettleTime{1000};

struct PrivateSerial_SDPLoader {
    int fd = -1;
    std::string path;
    termios settings{};
};

namespace {

// Reply words start after the 4-byte security state.
constexpr size_t kStatusSize = 4;

void closeLine(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

Serial_SDPLoader::Serial_SDPLoader(const std::string& portPath) : m_private(std::make_unique<PrivateSerial_SDPLoader>())
{
    m_private->path = portPath;
}

Serial_SDPLoader::~Serial_SDPLoader()
{
    if (m_private->fd >= 0)
        tcflush(m_private->fd, TCIOFLUSH);
    closeLine(m_private->fd);
}

bool Serial_SDPLoader::init()
{
    PrivateSerial_SDPLoader& line = *m_private;
    if (line.fd >= 0)
        return true;
    line.fd = open(line.path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (line.fd < 0)
        return false;
    if (!isatty(line.fd) || tcgetattr(line.fd, &line.settings) != 0) {
        closeLine(line.fd);
        return false;
    }
    // Raw 8N1, modem lines ignored, no flow control. The control flags go first: the
    // speed lives in them on this system and would be wiped by the assignment.
    line.settings.c_iflag = 0;
    line.settings.c_oflag = 0;
    line.settings.c_lflag = 0;
    line.settings.c_cflag = CS8 | CREAD | CLOCAL;
    line.settings.c_cc[VMIN] = 0;
    line.settings.c_cc[VTIME] = 0;
    if (cfsetispeed(&line.settings, B115200) != 0 || cfsetospeed(&line.settings, B115200) != 0 ||
        tcsetattr(line.fd, TCSADRAIN, &line.settings) != 0) {
        closeLine(line.fd);
        return false;
    }
    std::this_thread::sleep_for(testOnlySettleTime);
    tcflush(line.fd, TCIOFLUSH);
    return true;
}

ssize_t Serial_SDPLoader::writeData(std::span<const uint8_t> bytes)
{
    const int fd = m_private->fd;
    if (fd < 0)
        return -1;
    if (bytes.empty())
        return 0;
    // A serial line carries no report IDs.
    const std::span<const uint8_t> wire = bytes.subspan(1);
    size_t sent = 0;
    int retries = 0;
    while (sent < wire.size()) {
        const ssize_t n = write(fd, wire.data() + sent, wire.size() - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (++retries > MAX_WRITE_RETRIES)
            return -1;
        std::this_thread::sleep_for(WRITE_RETRY_WAIT);
    }
    return static_cast<ssize_t>(sent);
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& out, int timeoutMs)
{
    const int fd = m_private->fd;
    if (fd < 0)
        return -1;
    if (timeoutMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    size_t count = 0;
    while (count < MAX_READ_BYTES) {
        uint8_t byte = 0;
        if (read(fd, &byte, 1) != 1)
            break;
        out.push_back(byte);
        ++count;
    }
    return static_cast<ssize_t>(count);
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned index, uint32_t& value) const
{
    if (index > MAX_WORD_INDEX || reply.size() < static_cast<size_t>(index) * 4 + 8)
        return false;
    const size_t at = kStatusSize + 4 * static_cast<size_t>(index);
    value |= static_cast<uint32_t>(reply[at]) | static_cast<uint32_t>(reply[at + 1]) << 8 |
             static_cast<uint32_t>(reply[at + 2]) << 16 | static_cast<uint32_t>(reply[at + 3]) << 24;
    return true;
}
