// The I2C entity (command 8) of an emulated module and the module's side as a target on
// another module's bus. The bus of the emulator's own module carries the modules added
// behind it, each at its module address; the bus of a module behind is empty.
#include "EmulatorModule.h"

#include "aError.h"

namespace testkit {

namespace {

constexpr uint8_t kI2C = 8;
constexpr uint8_t kPullupAddress = 1;
constexpr uint8_t kMaxTransfer = 23;
constexpr uint8_t kMaxSpeed = 3;
constexpr uint8_t kFailed = 0x80;

} // namespace

std::vector<EmulatorPacket> EmulatorModule::i2c(const Bytes& request)
{
    const auto fail = [&](aErr code) { return Replies{reply(errorReply(request, static_cast<uint8_t>(code)))}; };
    if (request.size() < 3)
        return fail(aErrShortCommand);
    const uint8_t index = request[1];
    const uint8_t target = request[2];
    if (index != 0)
        return fail(aErrIndexRange);
    if (target == kPullupAddress && request.size() == 4) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pullup = request[3] != 0;
        return {reply({kI2C, index, target, request[3], 0})};
    }
    if (request.size() < 5)
        return fail(aErrShortCommand);
    const uint8_t length = request[3];
    if (request[4] > kMaxSpeed)
        return fail(aErrParam);
    const bool reading = (target & 1) != 0;
    if (reading ? request.size() != 5 : request.size() != 5u + length)
        return fail(aErrParam);
    if (length > kMaxTransfer)
        return fail(reading ? aErrSize : aErrParam);

    // Not under this module's lock: the target takes its own.
    const uint8_t address = target & 0xFE;
    const std::shared_ptr<EmulatorModule> module = m_bus ? m_bus(address) : nullptr;
    if (!module)
        return {reply({kI2C, index, target, 0, static_cast<uint8_t>(kFailed | aErrIO)})};
    if (reading) {
        Bytes data = {kI2C, index, target, length, 0};
        const Bytes bytes = module->i2cRead(length);
        data.insert(data.end(), bytes.begin(), bytes.end());
        return {reply(std::move(data))};
    }
    module->i2cWrite(Bytes(request.begin() + 5, request.end()));
    return {reply({kI2C, index, target, 0, 0})};
}

void EmulatorModule::i2cWrite(const Bytes& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (bytes.empty())
        return;
    m_registerPointer = bytes[0];
    for (size_t i = 1; i < bytes.size(); ++i)
        m_registers[m_registerPointer++] = bytes[i];
}

std::vector<uint8_t> EmulatorModule::i2cRead(size_t n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Bytes bytes;
    bytes.reserve(n);
    for (size_t i = 0; i < n; ++i)
        bytes.push_back(m_registers[m_registerPointer++]);
    return bytes;
}

std::array<uint8_t, 256> EmulatorModule::i2cRegisters() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_registers;
}

void EmulatorModule::setI2CRegisters(uint8_t first, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    uint8_t at = first;
    for (uint8_t b : bytes)
        m_registers[at++] = b;
}

std::optional<bool> EmulatorModule::pullup() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pullup;
}

} // namespace testkit
