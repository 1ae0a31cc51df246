// The node-directory seam and the descriptor accessor shared by the device streams.
#include <string>

#include "aStreamDeviceInternal.h"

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
