// Form data in both encodings, with names, values, file names, types and binary data from the
// input (null pointers too). Checked beyond "no crash": the URL-encoded body holds only
// letters, digits, ! ' ( ) , - . _ + and %XX escapes between its '=' and '&' separators and
// decodes back to each name and value (up to its first NUL); the multipart body walks part by
// part with the lengths given (no name or file name can close its quotes or its header line)
// and ends in the closing delimiter.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FwFuzzInput.h"
#include "acpFormData.h"
#include "acpTypedData.h"

namespace {

struct Part {
    bool plain;
    bool nullName, nullFile, nullType, nullData;
    std::string name, file, type, data;
};

std::string text(FwFuzzInput& in, bool binary)
{
    const size_t n = in.byte() % 48;
    std::string out;
    for (size_t i = 0; i < n && in.size > 0; ++i) {
        const char c = static_cast<char>(in.byte());
        if (c != '\0' || binary) {
            out += c;
        }
    }
    return out;
}

std::string body(acpTypedData* typed)
{
    std::unique_ptr<acpTypedData> owned(typed);
    void* data = nullptr;
    size_t length = 0;
    owned->getData(&data, &length);
    return std::string(static_cast<const char*>(data), length);
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes one URL-encoded token; aborts on any byte the encoder must not have written.
std::string decode(const std::string& token)
{
    std::string out;
    for (size_t i = 0; i < token.size(); ++i) {
        const char c = token[i];
        if (c == '%') {
            if (i + 2 >= token.size()) {
                abort();
            }
            const int high = hexValue(token[i + 1]);
            const int low = hexValue(token[i + 2]);
            if (high < 0 || low < 0) {
                abort();
            }
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   std::strchr("!'(),-._", c) != nullptr) {
            out += c;
        } else {
            abort();
        }
    }
    return out;
}

void expectAt(const std::string& whole, size_t& at, const std::string& piece)
{
    if (whole.compare(at, piece.size(), piece) != 0) {
        abort();
    }
    at += piece.size();
}

// A quoted name as written: no quote, CR or LF left, and each escape of one where it was.
void expectQuoted(const std::string& whole, size_t& at, const std::string& name)
{
    std::string expected;
    for (char c : name) {
        if (c == '"') {
            expected += "%22";
        } else if (c == '\r') {
            expected += "%0D";
        } else if (c == '\n') {
            expected += "%0A";
        } else {
            expected += c;
        }
    }
    expectAt(whole, at, "\"" + expected + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FwFuzzInput in{data, size};
    std::vector<Part> parts;
    while (in.size > 0 && parts.size() < 32) {
        const uint8_t flags = in.byte();
        Part part{};
        part.plain = (flags & 1) != 0;
        part.nullName = (flags & 0x0E) == 0x0E;
        part.nullFile = (flags & 0x10) != 0;
        part.nullType = (flags & 0x60) == 0x60;
        part.nullData = (flags & 0x80) != 0 && (flags & 0x0E) == 0;
        part.name = text(in, false);
        part.data = text(in, !part.plain);
        if (!part.plain) {
            part.file = text(in, false);
            part.type = text(in, false);
        }
        parts.push_back(part);
    }

    acpFormData form;
    for (const Part& p : parts) {
        const char* name = p.nullName ? nullptr : p.name.c_str();
        if (p.plain) {
            form.addPart(name, p.nullData ? nullptr : p.data.c_str());
        } else {
            form.addPart(name, p.nullFile ? nullptr : p.file.c_str(), p.nullData ? nullptr : p.data.data(),
                         p.data.size(), p.nullType ? nullptr : p.type.c_str());
        }
    }

    // URL-encoded: name=value pairs, '&' between them, CR LF at the end.
    const std::string encoded = body(form.getTypedDataAsURLEncoded());
    if (encoded.size() < 2 || encoded.compare(encoded.size() - 2, 2, "\r\n") != 0) {
        abort();
    }
    const std::string pairs = encoded.substr(0, encoded.size() - 2);
    size_t at = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const size_t end = i + 1 < parts.size() ? pairs.find('&', at) : pairs.size();
        if (end == std::string::npos) {
            abort();
        }
        const std::string pair = pairs.substr(at, end - at);
        const size_t equals = pair.find('=');
        if (equals == std::string::npos) {
            abort();
        }
        const Part& p = parts[i];
        const std::string value = p.nullData ? "" : std::string(p.data.c_str());
        if (decode(pair.substr(0, equals)) != (p.nullName ? "" : p.name) || decode(pair.substr(equals + 1)) != value) {
            abort();
        }
        at = end + 1;
    }
    if (parts.empty() && !pairs.empty()) {
        abort();
    }

    // Multipart: walked part by part with the lengths given.
    acpString boundaryText;
    form.getPartBoundary(boundaryText);
    const std::string boundary = boundaryText.text();
    const std::string multipart = body(form.getTypedDataAsMultipart());
    at = 0;
    expectAt(multipart, at, "--" + boundary);
    if (parts.empty()) {
        expectAt(multipart, at, "--\r\n");
    } else {
        expectAt(multipart, at, "\r\n");
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        const Part& p = parts[i];
        expectAt(multipart, at, "Content-Disposition: form-data; name=");
        expectQuoted(multipart, at, p.nullName ? "" : p.name);
        if (!p.plain && !p.nullFile && !p.file.empty()) {
            expectAt(multipart, at, "; filename=");
            expectQuoted(multipart, at, p.file);
        }
        expectAt(multipart, at, "\r\nContent-Type: ");
        expectAt(multipart, at, p.plain ? "text/plain" : (p.nullType ? "" : p.type));
        expectAt(multipart, at, "\r\n\r\n");
        std::string bytes = p.nullData ? "" : p.data;
        if (p.plain) {
            bytes = bytes.c_str();
        }
        expectAt(multipart, at, bytes);
        expectAt(multipart, at, "\r\n--" + boundary + (i + 1 < parts.size() ? "\r\n" : "--\r\n"));
    }
    if (at != multipart.size()) {
        abort();
    }
    return 0;
}
