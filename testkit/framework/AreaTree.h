// A file-area tree for one test: a temporary root holding a work directory and, beside it,
// every area directory (aUser, aSystem, ... aDocumentation). While the object lives the work
// directory is the process's working directory, so area-relative names resolve inside the
// tree; the previous working directory comes back and the tree goes when it ends.
//
// The working directory belongs to the whole process: a test holding an AreaTree must not
// run other threads that depend on it.
#ifndef TESTKIT_FW_AREATREE_H
#define TESTKIT_FW_AREATREE_H

#include <string>

#include "TempDir.h"

namespace testkit::fw {

class AreaTree {
public:
    AreaTree();
    ~AreaTree();
    AreaTree(const AreaTree&) = delete;
    AreaTree& operator=(const AreaTree&) = delete;

    // The temporary root (absolute): parent of the work and area directories.
    const std::string& root() const { return m_dir.path(); }
    // The working directory while the tree lives (absolute).
    std::string work() const { return root() + "/work"; }
    // Absolute path of name in the area, worked out on its own (not by the library) so tests
    // can check the library's paths against it. A relative name in the as-given area (11) is
    // taken from the work directory.
    std::string path(unsigned area, const std::string& name = "") const;

    // Writes a file (creating the directories above it) and returns its absolute path.
    std::string write(unsigned area, const std::string& name, const std::string& content) const;
    // The whole content of a file; throws when it cannot be read.
    std::string read(unsigned area, const std::string& name) const;

private:
    TempDir m_dir;
    std::string m_previous;
};

}  // namespace testkit::fw

#endif
