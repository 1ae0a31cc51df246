/*
 * Sets up a temporary directory tree for a test, makes its work directory the current one for the
 * object's life, and restores the previous directory afterwards. path maps an area number to an
 * absolute location by its own fixed rules, and write and read both go through path.
 */
#include "AreaTree.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace testkit::fw {

namespace {

// Indexed by area number. The null slot at index 3 has no directory of its own, because that area
// resolves to the work directory (kWork).
const char* const kAreaDirectories[] = {
    "aUser", "aSystem", "aObject", nullptr, "aTest", "aInclude",
    "aSource", "aAsset", "aPlugin", "aSymonym", "aDocumentation",
};
constexpr unsigned kAsGiven = 11;
constexpr unsigned kWork = 3;

// Reads errno when called, so it must be built right after the failing system call.
std::runtime_error failure(const std::string& what)
{
    return std::runtime_error("AreaTree: " + what + ": " + std::strerror(errno));
}

}  // namespace

AreaTree::AreaTree()
{
    std::error_code error;
    std::filesystem::create_directory(work(), error);
    // Creation stops after the first error, and the error_code carries it to the single check
    // below instead of throwing partway through the loop.
    for (const char* directory : kAreaDirectories) {
        if (directory != nullptr && !error) {
            std::filesystem::create_directory(root() + "/" + directory, error);
        }
    }
    if (error) {
        throw std::runtime_error("AreaTree: creating the tree: " + error.message());
    }
    // The previous directory is saved before chdir so the destructor can return to it.
    char previous[4096];
    if (::getcwd(previous, sizeof previous) == nullptr) {
        throw failure("reading the working directory");
    }
    m_previous = previous;
    if (::chdir(work().c_str()) != 0) {
        throw failure("entering " + work());
    }
}

// Falls back to the filesystem root when the saved directory cannot be entered, so the process
// never stays inside the tree being deleted.
AreaTree::~AreaTree()
{
    // The tree is removed by the TempDir after this; leave it first.
    if (::chdir(m_previous.c_str()) != 0) {
        (void)::chdir("/");
    }
}

std::string AreaTree::path(unsigned area, const std::string& name) const
{
    // Example: area 11 with "a/b" gives work/a/b, while "/etc/x" comes back unchanged.
    if (area == kAsGiven) {
        return !name.empty() && name[0] == '/' ? name : work() + "/" + name;
    }
    if (area == kWork) {
        return work() + "/" + name;
    }
    // Every other area up to 10 lands in its named directory, e.g. area 0 gives root/aUser/name;
    // numbers above 11 fall through to the root itself.
    if (area < std::size(kAreaDirectories)) {
        return root() + "/" + kAreaDirectories[area] + "/" + name;
    }
    return root() + "/" + name;
}

std::string AreaTree::write(unsigned area, const std::string& name, const std::string& content) const
{
    const std::string target = path(area, name);
    // This overload throws std::filesystem::filesystem_error when a directory cannot be made.
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    std::ofstream out(target, std::ios::binary);
    out << content;
    // A failed open also shows up here, since flushing a stream that never opened fails.
    if (!out.flush()) {
        throw failure("writing " + target);
    }
    return target;
}

std::string AreaTree::read(unsigned area, const std::string& name) const
{
    const std::string source = path(area, name);
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        throw failure("reading " + source);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testkit::fw
