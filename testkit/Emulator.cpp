/*
 * Joins the protocol engine to emulated modules. These are the emulator's own module at the
 * options' address, plus modules added behind it and kept in an address map guarded by
 * m_modulesMutex. The constructor registers one handler for each command in
 * EmulatorModule::kCommands. Each handler finds the module at the request's address through
 * moduleAt and passes the request to it, or gives no reply if no module sits there. Modules push
 * unasked packets into the engine's queue, and the own module can ask the engine to drop the
 * connection or hold replies for the host's return. The engine calls back here for error replies
 * and for the option byte that fault rules match.
 */
#include "Emulator.h"

#include <algorithm>
#include <stdexcept>

namespace testkit {

Emulator::Emulator() : Emulator(Options{}) {}

Emulator::Emulator(const Options& options)
    : PeerEngine(PeerFraming{kMaxData, true}, options.address), m_options(options)
{
    if (options.address == 0 || (options.address & 1) != 0)
        throw std::invalid_argument("Emulator: the module address must be even and non-zero");
    // The bus lookup gives the own module's I2C requests access to the modules behind. It reads
    // m_behind directly rather than calling moduleAt, so the own address is never found on its own
    // bus.
    m_self = std::make_shared<EmulatorModule>(
        options, [this](std::vector<Packet> packets) { queueUnasked(packets); },
        [this](uint8_t address) -> std::shared_ptr<EmulatorModule> {
            std::lock_guard<std::mutex> lock(m_modulesMutex);
            const auto found = m_behind.find(address);
            return found == m_behind.end() ? nullptr : found->second;
        },
        [this](bool drop, std::vector<Packet> onReturn) {
            // On drop the engine ends the connection and keeps onReturn for later; otherwise the
            // packets go to sendOnReturn without a drop.
            drop ? dropConnection(std::move(onReturn)) : sendOnReturn(std::move(onReturn));
        });
    // Registered in the constructor, so a later onCommand for the same byte replaces the model's
    // handler.
    for (uint8_t command : EmulatorModule::kCommands)
        onCommand(command, model(command));
}

std::vector<uint8_t> Emulator::errorReply(const Packet& request, uint8_t code) const
{
    return EmulatorModule::errorReply(request.data, code);
}

std::optional<uint8_t> Emulator::faultOption(const Packet& request) const
{
    if (request.data.size() < 2)
        return std::nullopt;
    const uint8_t command = request.data[0];
    const uint8_t second = request.data[1];
    // Example: command 3 with second byte 0x49 yields 9, so one fault rule on option 9 covers get
    // and set; command 94 with 0x53 yields selector 3.
    return static_cast<uint8_t>(command == 3 || command == 93 ? second & 0x3F
                                : command == 94              ? second & 0x0F
                                                             : second);
}

Emulator::Handler Emulator::model(uint8_t command)
{
    const auto& commands = EmulatorModule::kCommands;
    if (std::find(commands.begin(), commands.end(), command) == commands.end())
        return {};
    // The handler captures this rather than a module, so a module added behind later is found when
    // its request arrives.
    return [this](const Packet& request) -> std::vector<Packet> {
        const std::shared_ptr<EmulatorModule> module = moduleAt(request.address);
        return module ? module->handle(request) : std::vector<Packet>{};
    };
}

std::shared_ptr<EmulatorModule> Emulator::moduleAt(uint8_t address) const
{
    // The own address is checked without the lock, since m_self is only set in the constructor.
    if (address == m_options.address)
        return m_self;
    std::lock_guard<std::mutex> lock(m_modulesMutex);
    const auto found = m_behind.find(address);
    return found == m_behind.end() ? nullptr : found->second;
}

EmulatorModule& Emulator::addModuleBehind(uint8_t address, Options options)
{
    if (address == 0 || (address & 1) != 0 || address == m_options.address)
        throw std::invalid_argument("Emulator: a module behind needs an even, non-zero address of its own");
    options.address = address;
    if (options.router == 0)
        options.router = m_options.address;
    // A module on the bus cannot end the host's connection to the router: what it would
    // say once the host is back it says at once.
    auto module = std::make_shared<EmulatorModule>(
        options, [this](std::vector<Packet> packets) { queueUnasked(packets); }, EmulatorModule::BusLookup{},
        [this](bool, std::vector<Packet> onReturn) { queueUnasked(onReturn); });
    // A duplicate address throws after the module was built; that module is then discarded unused.
    std::lock_guard<std::mutex> lock(m_modulesMutex);
    if (!m_behind.emplace(address, module).second)
        throw std::invalid_argument("Emulator: the address already has a module behind");
    // The reference stays valid because the map never erases entries and holds the module until
    // the emulator is destroyed.
    return *module;
}

EmulatorModule* Emulator::moduleBehind(uint8_t address) const
{
    std::lock_guard<std::mutex> lock(m_modulesMutex);
    const auto found = m_behind.find(address);
    return found == m_behind.end() ? nullptr : found->second.get();
}

void Emulator::injectStreamSample(const StreamSample& sample, uint8_t address)
{
    // Address 0 means the own module; a nonzero address is sent as given, whether or not a module
    // sits there.
    injectPacket(Packet{address != 0 ? address : m_options.address, EmulatorModule::samplePacket(sample)});
}

} // namespace testkit
