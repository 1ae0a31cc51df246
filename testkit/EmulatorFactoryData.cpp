// Factory data of an emulated module (command 94): one block of bytes per selector,
// read and written in transfers that a closing request with the byte count ends. The
// count must match what went across; a written block is kept only then.
#include "EmulatorModule.h"

#include <algorithm>
#include <stdexcept>

#include "aError.h"

namespace testkit {

namespace {

constexpr uint8_t kFactory = 94;
// Layout of the control byte: low nibble is the selector, 0x10 writes, 0x20 closes, 0x40 starts a
// new transfer.
constexpr uint8_t kWriting = 0x10;
constexpr uint8_t kClosing = 0x20;
constexpr uint8_t kFirst = 0x40;
// 26 data bytes plus command and selector fill a 28-byte packet.
constexpr size_t kReadChunk = 26;

} // namespace

std::vector<EmulatorPacket> EmulatorModule::factory(const Bytes& request)
{
    const auto fail = [&](aErr code) { return Replies{reply(errorReply(request, static_cast<uint8_t>(code)))}; };
    if (request.size() < 2)
        return fail(aErrShortCommand);
    const uint8_t control = request[1];
    const uint8_t selector = control & 0x0F;
    using Mode = FactoryTransfer::Mode;
    std::lock_guard<std::mutex> lock(m_mutex);
    FactoryTransfer& transfer = m_factoryTransfer;

    // The closing bit takes precedence over the writing and first bits.
    if ((control & kClosing) != 0) {
        if (request.size() != 4)
            return fail(aErrParam);
        // The count is big-endian: bytes 0x01 0x04 give 260.
        const size_t count = static_cast<size_t>(request[2]) << 8 | request[3];
        // The transfer is cleared before the count is checked, so a mismatched close still ends it
        // and discards what was written.
        FactoryTransfer ended = std::move(transfer);
        transfer = FactoryTransfer{};
        // A write is checked against bytes received, a read against bytes sent; with no transfer
        // under way only a count of 0 passes.
        const size_t moved = ended.mode == Mode::Write ? ended.bytes.size() : ended.mode == Mode::Read ? ended.offset : 0;
        if (count != moved)
            return fail(aErrSize);
        if (ended.mode == Mode::Write)
            m_factory[ended.selector] = std::move(ended.bytes);
        return {reply({kFactory, 0})};
    }

    if ((control & kWriting) != 0) {
        // A first chunk always restarts, dropping any unfinished transfer; later chunks must
        // continue a write with the same selector.
        if ((control & kFirst) != 0)
            transfer = FactoryTransfer{Mode::Write, selector, 0, {}};
        else if (transfer.mode != Mode::Write || transfer.selector != selector)
            return fail(aErrParam);
        // On overrun the whole write so far is discarded, not just this chunk.
        if (transfer.bytes.size() + (request.size() - 2) > kMaxFactoryData) {
            transfer = FactoryTransfer{};
            return fail(aErrOverrun);
        }
        transfer.bytes.insert(transfer.bytes.end(), request.begin() + 2, request.end());
        return {reply({kFactory, selector})};
    }

    if (request.size() != 2)
        return fail(aErrParam);
    // A read works on a copy taken at its start, so the block cannot change under a read in
    // progress.
    if ((control & kFirst) != 0)
        transfer = FactoryTransfer{Mode::Read, selector, 0, m_factory[selector]};
    else if (transfer.mode != Mode::Read || transfer.selector != selector)
        return fail(aErrParam);
    // A reply shorter than a full packet tells the host the block is complete.
    const size_t n = std::min(kReadChunk, transfer.bytes.size() - transfer.offset);
    Bytes data = {kFactory, selector};
    const auto from = transfer.bytes.begin() + static_cast<std::ptrdiff_t>(transfer.offset);
    data.insert(data.end(), from, from + static_cast<std::ptrdiff_t>(n));
    transfer.offset += n;
    return {reply(std::move(data))};
}

std::vector<uint8_t> EmulatorModule::factoryData(uint8_t selector) const
{
    // Checked before locking, since the array's size does not change.
    if (selector >= m_factory.size())
        throw std::invalid_argument("EmulatorModule: factory data selectors are 0..15");
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_factory[selector];
}

void EmulatorModule::setFactoryData(uint8_t selector, std::vector<uint8_t> data)
{
    if (selector >= m_factory.size())
        throw std::invalid_argument("EmulatorModule: factory data selectors are 0..15");
    if (data.size() > kMaxFactoryData)
        throw std::length_error("EmulatorModule: factory data too long");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_factory[selector] = std::move(data);
}

} // namespace testkit
