// What a test finds on disk: a file's bytes, a directory's names, a whole tree.
#ifndef TESTKIT_FILECONTENTS_H
#define TESTKIT_FILECONTENTS_H

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace testkit {

// Every byte of the file; empty when it cannot be read.
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names in a directory, sorted.
inline std::vector<std::string> listDirectory(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Every file and directory below root, by path relative to it, with its content ("<dir>"
// for a directory); empty when root does not exist.
inline std::map<std::string, std::string> snapshot(const std::string& root)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    std::error_code ec;
    if (!fs::exists(root, ec)) {
        return tree;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        tree[relative] = entry.is_directory() ? "<dir>" : readFile(entry.path().string());
    }
    return tree;
}

} // namespace testkit

#endif
