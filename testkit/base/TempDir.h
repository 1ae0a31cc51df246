// A fresh directory under /tmp for one test, removed with everything in it afterwards.
#ifndef TESTKIT_TEMPDIR_H
#define TESTKIT_TEMPDIR_H

#include <string>

namespace testkit {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // path()/name
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    // Writes a file under the directory and returns its path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string m_path;
};

} // namespace testkit

#endif
