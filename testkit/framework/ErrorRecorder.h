// An error procedure for the tokenizer and the XML reader that only records: every report in
// order, with its code, position, severity, file name and detail text, so a test can compare
// the whole sequence of reports with what a piece of text should give.
#ifndef TESTKIT_FW_ERRORRECORDER_H
#define TESTKIT_FW_ERRORRECORDER_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "aErr.h"

namespace testkit::fw {

class ErrorRecorder {
public:
    struct Report {
        uint32_t code;
        uint32_t line;
        uint32_t column;
        uint32_t severity;
        std::string file;   // texts[0]; "(null)" when the procedure got none
        std::string detail; // texts[1]; "(null)" when the procedure got none

        bool operator==(const Report& other) const;
    };

    // The procedure (of the form aTokenizerErrProc) and the context to give with it.
    using Proc = aErr (*)(uint32_t code, uint32_t line, uint32_t column, uint32_t severity,
                          const char* const* texts, void* context);
    Proc proc() const { return &ErrorRecorder::record; }
    void* context() { return this; }

    const std::vector<Report>& reports() const { return m_reports; }
    // The codes of the reports, in order.
    std::vector<uint32_t> codes() const;
    // The reports as one text, one per line, for failure messages.
    std::string text() const;
    void clear() { m_reports.clear(); }

    static aErr record(uint32_t code, uint32_t line, uint32_t column, uint32_t severity,
                       const char* const* texts, void* context);

private:
    std::vector<Report> m_reports;
};

// "code 2 (3:1) severity 2 file \"a.h\" detail \"x\"", for gtest.
void PrintTo(const ErrorRecorder::Report& report, std::ostream* os);

}  // namespace testkit::fw

#endif
