// A writable, null-terminated argv built from words, for driving a command line in process.
#ifndef TESTKIT_ARGV_H
#define TESTKIT_ARGV_H

#include <string>
#include <vector>

namespace testkit {

class Argv {
public:
    explicit Argv(std::vector<std::string> words) : m_words(std::move(words))
    {
        for (std::string& w : m_words) {
            m_pointers.push_back(w.data());
        }
        m_pointers.push_back(nullptr);
    }
    Argv(const Argv&) = delete;
    Argv& operator=(const Argv&) = delete;

    int argc() const { return static_cast<int>(m_words.size()); }
    char** argv() { return m_pointers.data(); }

private:
    std::vector<std::string> m_words;
    std::vector<char*> m_pointers;
};

} // namespace testkit

#endif
