// A module's serial port as a tunnelled stream through a device connection: the port is
// configured by the module first, then the link layer makes the stream.
#include "acpException.h"
#include "acpVosk.h"
#include "acpVoskInternal.h"
#include "aVoskTunnelInternal.h"

namespace {

// The configuration answer's state byte for a port that is ready.
constexpr uint8_t kPortReady = 1;

}  // namespace

aErr acpVosk::createSerialStream(uint8_t address, uint8_t port, void*& stream)
{
    stream = nullptr;
    // Nothing is asked of the module for a stream that could not be made: the table covers
    // the even addresses 2..252, and the drain matches ports on their low 7 bits.
    if (port > 127 || aVoskTunnel_Entry(address) < 0) {
        return aErrParam;
    }
    if (mLink == nullptr || mThread == nullptr || acpVoskInternal_LinkEnded(this)) {
        return aErrConnection;
    }
    // On the link thread (a delegate) or in a callback of a relay write's drain: the answer
    // could only come through the receive that this very call holds up, and the link layer
    // refuses a stream made under its drain anyway.
    if (acpVoskInternal_OnReceivingThread(*this)) {
        return aErrBusy;
    }
    try {
        const uint8_t request[2] = {aVoskTunnel_kSerialConfig, port};
        aErr code = acpVoskInternal_Post(*this, address, sizeof request, request);
        if (code != aErrNone) {
            return code;
        }
        acpPacket* reply = awaitPacket(address, aVoskTunnel_kSerialConfig, port);
        if (reply == nullptr) {
            return aErrConfiguration;
        }
        // The error answer [0x80, 0x0A] and a short or unready answer alike.
        const bool ready = reply->getData()[0] == aVoskTunnel_kSerialConfig && reply->getLength() >= 4 &&
                           reply->getData()[2] == kPortReady;
        delete reply;
        if (!ready) {
            return aErrConfiguration;
        }
        aStream made = nullptr;
        if (aVosk_CreateSerialStream(mLink, address, port, &made, &code)) {
            return code;
        }
        stream = made;
        return aErrNone;
    } catch (const acpException& e) {
        return e.code;
    } catch (aErr code) {
        return code;
    }
}
