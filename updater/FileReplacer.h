// Replaces a stored file as a whole: the new content goes to a temporary file in the same
// directory and is renamed over the old one only once all of it is safely written, so a
// failure at any point leaves the old file (or no file) under the name, never a torn one.
#ifndef UPDATER_FILEREPLACER_H
#define UPDATER_FILEREPLACER_H

#include <cstddef>
#include <cstdio>
#include <string>

class FileReplacer {
public:
    // How many characters the temporary file's name has beyond the target's at most:
    // "." before it, ".tmp.", the process id and "." and a counter (10 digits each) after.
    static constexpr size_t TEMPORARY_NAME_EXTRA = 1 + 5 + 10 + 1 + 10;

    explicit FileReplacer(std::string path);
    // Removes the temporary file unless Commit succeeded.
    ~FileReplacer();
    FileReplacer(const FileReplacer&) = delete;
    FileReplacer& operator=(const FileReplacer&) = delete;

    // Creates the temporary file, locked until Commit or the discard, after removing the
    // leftovers of ended runs in the directory (those nobody holds locked). False when the
    // target exists but is no regular file, or when no temporary file can be made there.
    bool Open();
    // Appends bytes; false when they were not all written (or the file is not open).
    bool Write(const void* data, size_t size);
    bool Write(const std::string& text) { return Write(text.data(), text.size()); }
    // Flushes, syncs and closes the temporary file, then renames it over the target.
    // False when any step fails; the temporary file is then removed.
    bool Commit();

    const std::string& Path() const { return m_path; }
    // errno of the first failure, 0 when none.
    int Error() const { return m_error; }
    // True when the failure came from Open.
    bool OpenFailed() const { return m_openFailed; }

private:
    void fail(int error);
    void discard();
    void unlock();

    std::string m_path;
    std::string m_temp;
    FILE* m_file = nullptr;
    int m_lock = -1; // holds the temporary file's lock from its creation to the rename
    int m_error = 0;
    bool m_openFailed = false;
    bool m_committed = false;
};

#endif
