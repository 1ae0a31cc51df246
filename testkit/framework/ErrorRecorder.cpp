/*
 * Keeps every report passed to record, in order, and hands the list back whole, as codes only, or
 * as text with one line per report. record is a plain function, so it can serve as a C callback
 * that finds its recorder again through the context pointer.
 */
#include "ErrorRecorder.h"

#include <sstream>

namespace testkit::fw {

bool ErrorRecorder::Report::operator==(const Report& other) const
{
    return code == other.code && line == other.line && column == other.column && severity == other.severity &&
           file == other.file && detail == other.detail;
}

std::vector<uint32_t> ErrorRecorder::codes() const
{
    std::vector<uint32_t> out;
    for (const Report& r : m_reports) {
        out.push_back(r.code);
    }
    return out;
}

std::string ErrorRecorder::text() const
{
    std::ostringstream out;
    for (const Report& r : m_reports) {
        PrintTo(r, &out);
        out << '\n';
    }
    return out.str();
}

aErr ErrorRecorder::record(uint32_t code, uint32_t line, uint32_t column, uint32_t severity,
                           const char* const* texts, void* context)
{
    // The context must be the pointer from context() of a recorder that is still alive.
    auto* self = static_cast<ErrorRecorder*>(context);
    Report r{code, line, column, severity, "(null)", "(null)"};
    // A null texts array or a null entry leaves "(null)"; when texts is given, its first two
    // entries are both read.
    if (texts != nullptr) {
        if (texts[0] != nullptr) {
            r.file = texts[0];
        }
        if (texts[1] != nullptr) {
            r.detail = texts[1];
        }
    }
    self->m_reports.push_back(r);
    // Always answers aErrNone, whatever the report.
    return aErrNone;
}

void PrintTo(const ErrorRecorder::Report& r, std::ostream* os)
{
    *os << "code " << r.code << " (" << r.line << ':' << r.column << ") severity " << r.severity << " file \""
        << r.file << "\" detail \"" << r.detail << '"';
}

}  // namespace testkit::fw
