// acpString::format with format texts from the input, each conversion given an argument of
// the type it reads, and formatCurrency on any double and symbol. Checked beyond "no crash":
// a bad conversion throws aErrParam and keeps the old text; d, u, x, X, c and s without a
// width write what snprintf writes; a currency text starts with its symbol.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acpException.h"
#include "acpString.h"

namespace {

// Takes bytes off the front of the input.
struct Input {
    const uint8_t* data;
    size_t size;

    uint64_t number()
    {
        uint64_t value = 0;
        for (int i = 0; i < 8 && size > 0; ++i, ++data, --size) {
            value = value << 8 | *data;
        }
        return value;
    }
    std::string text(size_t most)
    {
        size_t n = size > 0 ? *data % (most + 1) : 0;
        if (size > 0) {
            ++data;
            --size;
        }
        n = n < size ? n : size;
        std::string out(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
        return out.substr(0, std::strlen(out.c_str()));
    }
};

// The conversion a piece ends with, found the way the formatter reads it: '%', then '0'
// and digits, then '.' and digits, then the character. Returns that character (0 for the
// end of the text) and whether a width was given.
char conversionOf(const std::string& piece, size_t percent, bool* width)
{
    size_t i = percent + 1;
    *width = false;
    if (i < piece.size() && piece[i] == '0') {
        *width = true;
        ++i;
        while (i < piece.size() && piece[i] >= '0' && piece[i] <= '9') {
            ++i;
        }
    }
    if (i < piece.size() && piece[i] == '.') {
        ++i;
        while (i < piece.size() && piece[i] >= '0' && piece[i] <= '9') {
            ++i;
        }
    }
    return i < piece.size() ? piece[i] : '\0';
}

void checkOne(const std::string& piece, Input& in)
{
    const size_t percent = piece.find('%');
    acpString s("old text");
    bool width = false;
    const char conversion = percent == std::string::npos ? 'n' : conversionOf(piece, percent, &width);
    const uint64_t bits = in.number();
    const std::string arg = in.text(40);
    char expected[512];
    expected[0] = '\0';
    bool compare = !width && piece.size() < 200;
    try {
        switch (conversion) {
        case 'd':
        case 'c':
            s.format(piece.c_str(), static_cast<int>(bits));
            std::snprintf(expected, sizeof(expected), piece.c_str(), static_cast<int>(bits));
            break;
        case 'u':
        case 'x':
        case 'X':
            s.format(piece.c_str(), static_cast<unsigned int>(bits));
            std::snprintf(expected, sizeof(expected), piece.c_str(), static_cast<unsigned int>(bits));
            break;
        case 's':
            s.format(piece.c_str(), arg.c_str());
            std::snprintf(expected, sizeof(expected), piece.c_str(), arg.c_str());
            break;
        case 'q':
        case 'r':
            s.format(piece.c_str(), (bits & 1) != 0 ? nullptr : arg.c_str());
            compare = false;
            break;
        case 'f': {
            double value;
            std::memcpy(&value, &bits, sizeof(value));
            s.format(piece.c_str(), value);
            compare = false;
            break;
        }
        default:
            // '%', plain text or a bad conversion: no argument is read.
            s.format(piece.c_str());
            compare = false;
            break;
        }
    } catch (acpException& e) {
        if (e.code != aErrParam || std::strcmp(s.text(), "old text") != 0) {
            std::abort();
        }
        return;
    }
    // A precision means something else to snprintf.
    if (compare && piece.find('.', percent) == std::string::npos && std::strcmp(expected, s.text()) != 0) {
        std::fprintf(stderr, "format \"%s\": \"%s\", snprintf: \"%s\"\n", piece.c_str(), s.text(), expected);
        std::abort();
    }
    if (std::strlen(s.text()) > s.length()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in{data, size};
    const std::string format = in.text(64);
    // One conversion per call, so each gets an argument of its own type.
    size_t start = 0;
    while (start < format.size()) {
        size_t percent = format.find('%', start);
        size_t end = format.size();
        if (percent != std::string::npos) {
            size_t next = format.find('%', percent + (format.compare(percent, 2, "%%") == 0 ? 2 : 1));
            end = next == std::string::npos ? format.size() : next;
        }
        checkOne(format.substr(start, end - start), in);
        start = end;
    }

    const uint64_t bits = in.number();
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    const std::string symbol = in.text(8);
    acpString money;
    money.formatCurrency(value, symbol.c_str());
    if (std::strncmp(money.text(), symbol.c_str(), symbol.size()) != 0) {
        std::abort();
    }
    return 0;
}
