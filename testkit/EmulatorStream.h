// An aStream wired straight to an emulator, for the link layer without a transport:
// get takes the emulator's next output byte, waiting at most readWaitMs for one, and
// answers aErrNotReady when none came; put and write feed the host's bytes to it.
// The stream shares ownership of the emulator, so whoever destroys the stream (a link
// owns its stream and destroys it) never destroys the emulator under the test's feet.
#pragma once

#include <memory>

#include "Emulator.h"
#include "aStream.h"

namespace testkit {

// Null when the stream cannot be made (emulator null, or no memory).
aStream createEmulatorStream(std::shared_ptr<Emulator> emulator, int readWaitMs = 10);

} // namespace testkit
