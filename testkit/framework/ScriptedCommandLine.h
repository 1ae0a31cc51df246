// A line editor over a key script: nextRawChar plays the script's bytes one at a time (then
// -1, nothing available, until more is added) and every byte written is recorded, so a
// test sees exactly the escape sequences a terminal would get.
#ifndef TESTKIT_FW_SCRIPTEDCOMMANDLINE_H
#define TESTKIT_FW_SCRIPTEDCOMMANDLINE_H

#include <string>

#include "acpCommandLine.h"

namespace testkit::fw {

class ScriptedCommandLine : public acpCommandLine {
public:
    explicit ScriptedCommandLine(bool plain, std::string keys = {})
        : acpCommandLine(plain), m_keys(std::move(keys)) {}

    int nextRawChar() override
    {
        if (m_next >= m_keys.size()) {
            return -1;
        }
        return static_cast<signed char>(m_keys[m_next++]);
    }
    void outputRawChar(char c) override { m_output += c; }
    void outputRawChars(const char* bytes, unsigned int count) override { m_output.append(bytes, count); }

    // More keys, played after the ones left.
    void type(const std::string& keys) { m_keys += keys; }
    // Everything written, and forgets it.
    std::string takeOutput()
    {
        std::string out;
        out.swap(m_output);
        return out;
    }
    const std::string& output() const { return m_output; }
    uint64_t outputCount() const { return mOutputCount; }
    unsigned int historyCount() const { return mHistory.count(); }
    void setColorEnabled(bool enabled) { mColorEnabled = enabled; }
    void setPromptColor(eColor c) { mPromptColor = c; }

private:
    std::string m_keys;
    size_t m_next = 0;
    std::string m_output;
};

}  // namespace testkit::fw

#endif
