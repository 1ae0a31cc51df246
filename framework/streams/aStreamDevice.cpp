// The node-directory seam and the descriptor accessor shared by the device streams.
#include <string>

#include "aStreamDeviceInternal.h"
#include "aStreamInternal.h"

namespace {

constexpr const char* kDefaultNodeDirectory = "/dev";

// Held in a function so the seam is usable from any static initialiser.
std::string& nodeDirectory()
{
    static std::string directory = kDefaultNodeDirectory;
    return directory;
}

}  // namespace

void aStreamInternal_SetNodeDirectory(const char* directory)
{
    nodeDirectory() = directory == nullptr || *directory == '\0' ? kDefaultNodeDirectory : directory;
}

const char* aStreamInternal_NodeDirectory()
{
    return nodeDirectory().c_str();
}

int aStreamInternal_Descriptor(aStream stream)
{
    // Each back end answers -1 for a stream that is not its own, so the first other answer
    // is the stream's descriptor.
    int descriptor = aStreamSerialInternal_Descriptor(stream);
    if (descriptor < 0) {
        descriptor = aStreamUSBInternal_Descriptor(stream);
    }
    if (descriptor < 0) {
        descriptor = aStreamSocketInternal_Descriptor(stream);
    }
    return descriptor;
}

aErr aStreamInternal_ReadReady(aStream stream, unsigned char* into, size_t max, size_t* got)
{
    if (!aStreamInternal_IsValid(stream) || into == nullptr || max == 0 || got == nullptr) {
        return aErrParam;
    }
    *got = 0;
    if (stream->pushCount == 0) {
        const aErr code = aStreamSocketInternal_ReadReady(stream, into, max, got);
        if (code != aErrMode) {
            return code;
        }
    }
    aErr code = aErrNone;
    aStream_Read(stream->reference, stream, into, 1, &code);
    if (code == aErrNone) {
        *got = 1;
    }
    return code;
}
