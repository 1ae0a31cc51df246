// A device model that speaks the device packet protocol from the device's side, for
// tests of the link layer and of everything built on it.
//
//   auto emu = std::make_shared<testkit::Emulator>();            // module address 2
//   testkit::EmulatorTcpListener tcp(*emu);      // or EmulatorPty(*emu).slavePath(),
//   int id = aLink_CreateTCPIP(tcp.address(), tcp.port());   // or createEmulatorStream(emu)
//   auto on = emu->waitForPacket(testkit::Emulator::kindIs(testkit::Emulator::Kind::ForceRoute), 1000);
//   emu->sendHeartbeat(1);
//   emu->waitForCount(testkit::Emulator::kindIs(testkit::Emulator::Kind::HeartbeatAnswer), 1, 1000);
//
// Out of the box it answers as a module does (EmulatorModule.h lists every request and
// reply): the system entity (3), store slots (4), I2C (8), echo (23), entity queries and
// the build query (73, 0x49), streams (93), factory data (94) and the firmware upgrade
// (95, 0x5F: emu->device().upgrade(), see EmulatorUpgrade.h). Its state is the module's:
//
//   emu->device().setValue(testkit::EmulatorModule::kSerialNumber, 0x1234);
//   emu->device().setBytes(testkit::EmulatorModule::kName, {'a', 'b'});
//   emu->device().value(testkit::EmulatorModule::kRouteToMe);      // what the host set
//
// Routing: modules added behind it sit on its I2C bus at their own even addresses and
// answer, through the same connection, every request addressed to them:
//
//   emu->addModuleBehind(4, {.serial = 0x100});                    // router: this emulator
//
// Scripted replies: onCommand(command, handler) replaces the model for that command byte
// (for every address); model(command) gives the model's own handler back, to wrap it:
//
//   auto system = emu->model(3);                  // no answer to a get of the serial number
//   emu->onCommand(3, [system](const testkit::Emulator::Packet& request) {
//       const bool serialGet = request.data.size() > 1 && request.data[1] == (0x40 | 9);
//       return serialGet ? std::vector<testkit::Emulator::Packet>{} : system(request);
//   });
//
// Fault hooks (address 0 = every module; the most recently set rule of a kind wins):
// setSilent() for everything, setCommandSilent() per command, setError() / setCommandError()
// for the command's own error reply with a chosen code, setReplyResize() to cut or pad
// replies; injectPacket(), injectStreamSample() and inject() send at any time.
//
// Bytes from the host go in through hostWrote(); bytes for the host wait in a queue that
// hostRead() empties (the FakeUsbPipe interface, so a fake USB device can carry it too).
// Framing, the sync answer, records, fault hooks and dropped connections are its protocol
// engine's (PeerEngine.h), with packets of up to 28 data bytes and forced routing.
// Every public function is thread-safe.
//
// Lifetime: front ends (EmulatorTcpListener, EmulatorPty) hold a reference and must be
// destroyed before the emulator (declare the emulator first). A stream made by
// createEmulatorStream shares ownership instead, since the link that owns the stream
// destroys it whenever it likes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "EmulatorModule.h"
#include "EmulatorPacket.h"
#include "FakeUsbPipe.h"
#include "PeerEngine.h"

namespace testkit {

class Emulator : public FakeUsbPipe, public PeerEngine {
public:
    // The emulator's own module: its address, serial number, model, version and build.
    using Options = EmulatorModule::Options;
    // One packet as on the wire: [address][data.size()][data...]; data[0] is the command.
    using Packet = EmulatorPacket;
    using StreamSample = EmulatorModule::StreamSample;

    // The most data bytes a packet of this protocol carries.
    static constexpr size_t kMaxData = 28;

    Emulator();
    // Throws std::invalid_argument for an odd or zero address.
    explicit Emulator(const Options& options);

    const Options& options() const { return m_options; }

    // The host side.
    void hostWrote(const uint8_t* data, size_t n) override { PeerEngine::hostWrote(data, n); }
    size_t hostRead(uint8_t* buf, size_t max, int timeoutMs) override
    {
        return PeerEngine::hostRead(buf, max, timeoutMs);
    }

    // Scripted requests: onCommand(command, handler) replaces the handler for this command
    // byte (the model's included); an empty handler removes it (requests without a handler
    // get no reply). The model's handler for a command byte (empty for commands it does not
    // answer) answers for the module at the request's address and stays silent for an
    // address where no module sits.
    Handler model(uint8_t command);

    // The emulator's own module.
    EmulatorModule& device() { return *m_self; }
    const EmulatorModule& device() const { return *m_self; }
    // Adds a module behind this one (on its I2C bus); options.address is set to address
    // and a router of 0 becomes this emulator's address. Throws std::invalid_argument for
    // an odd or zero address, this emulator's own or one already taken. Modules stay
    // until the emulator goes.
    EmulatorModule& addModuleBehind(uint8_t address, Options options = {});
    // The module behind at that address, or null.
    EmulatorModule* moduleBehind(uint8_t address) const;

    // Queues one stream sample, unasked; a sample's address of 0 is the emulator's own.
    // (sendHeartbeat, inject and injectPacket are the engine's; packets are cut to 28 data
    // bytes.)
    void injectStreamSample(const StreamSample& sample, uint8_t address = 0);

    // Faults (the engine's): setSilent, setCommandSilent, setError / setCommandError (the
    // command's own error reply; the option is compared without the get/set bits for
    // commands 3 and 93, the selector for 94, else the second byte), setReplyResize,
    // clearFaults, setReplyDelay, dropConnection, sendOnReturn.

protected:
    std::vector<uint8_t> errorReply(const Packet& request, uint8_t code) const override;
    std::optional<uint8_t> faultOption(const Packet& request) const override;

private:
    std::shared_ptr<EmulatorModule> moduleAt(uint8_t address) const;

    const Options m_options;

    mutable std::mutex m_modulesMutex;
    std::shared_ptr<EmulatorModule> m_self;
    std::map<uint8_t, std::shared_ptr<EmulatorModule>> m_behind;
};

} // namespace testkit
