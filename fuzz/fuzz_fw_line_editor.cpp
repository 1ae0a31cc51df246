// The framework's line editor fed arbitrary key bytes. The first byte picks a plain or an
// escape-sequence terminal and whether prompts and messages are redrawn between lines.
// Beyond "no crash": a finished line holds only printable characters and no more of them
// than keys were typed so far, and the output count matches what was written.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "acpCommandLine.h"
#include "acpString.h"

namespace {

class KeyScript : public acpCommandLine {
public:
    KeyScript(bool plain, const uint8_t* data, size_t size) : acpCommandLine(plain), m_data(data), m_size(size) {}

    int nextRawChar() override
    {
        if (m_next >= m_size) {
            return -1;
        }
        return static_cast<signed char>(m_data[m_next++]);
    }
    void outputRawChar(char) override { ++m_written; }
    void outputRawChars(const char*, unsigned int count) override { m_written += count; }

    bool exhausted() const { return m_next >= m_size; }
    size_t consumed() const { return m_next; }
    uint64_t written() const { return m_written; }
    uint64_t counted() const { return mOutputCount; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_next = 0;
    uint64_t m_written = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0];
    KeyScript editor((mode & 1) != 0, data + 1, size - 1);
    acpString line;
    size_t lines = 0;
    while (!editor.exhausted()) {
        if (editor.nextLine(line)) {
            const std::string text = line.text();
            // Every character was typed once, in this line or in one recalled from the history.
            if (text.size() > editor.consumed()) {
                std::abort();
            }
            for (char c : text) {
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
                    std::abort();
                }
            }
            ++lines;
            if ((mode & 2) != 0) {
                editor.setPrompt(lines % 2 != 0 ? "longer prompt> " : "$ ");
                editor.displayLine(acpString("message"), static_cast<eColor>(lines % 7));
            }
        }
    }
    if (editor.written() != editor.counted()) {
        std::abort();
    }
    return 0;
}
