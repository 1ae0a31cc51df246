// Form data: the exact bytes of both encodings for fields, files, binary data and hostile
// names; the boundary as the C library's rand() gives it after srand(9), without touching the
// host's own rand() sequence; and running out of memory anywhere along the way.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ErrName.h"
#include "FailAllocations.h"
#include "acpException.h"
#include "acpFormData.h"
#include "acpTypedData.h"

namespace {

using namespace std::string_literals;
using testkit::fw::FailAllocations;

// A part as a test writes it; null pointers stay null on the way in.
struct Field {
    const char* name;
    const char* filename;
    std::string data;
    const char* type;
    bool plain;  // added through addPart(name, value)
    const char* value;
};

Field plain(const char* name, const char* value)
{
    return {name, nullptr, "", nullptr, true, value};
}

Field file(const char* name, const char* filename, std::string data, const char* type)
{
    return {name, filename, std::move(data), type, false, nullptr};
}

void fill(acpFormData& form, const std::vector<Field>& fields)
{
    for (const Field& field : fields) {
        if (field.plain) {
            form.addPart(field.name, field.value);
        } else {
            form.addPart(field.name, field.filename, field.data.data(), field.data.size(), field.type);
        }
    }
}

struct Body {
    std::string bytes;
    std::string type;
};

Body read(acpTypedData* typed)
{
    std::unique_ptr<acpTypedData> owned(typed);
    void* data = nullptr;
    size_t length = 0;
    owned->getData(&data, &length);
    Body body{std::string(static_cast<const char*>(data), length), owned->getType().text()};
    // What the client sends as a text body must end in its NUL.
    EXPECT_EQ(static_cast<const char*>(data)[length], '\0');
    return body;
}

// The first n boundaries as the platform's own generator makes them, one after the other in
// its sequence after seed 9. The test's rand() is the host's: seeding it here is the test's
// own business.
std::vector<std::string> platformBoundaries(size_t n)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    srand(9);
    std::vector<std::string> boundaries;
    for (size_t k = 0; k < n; ++k) {
        std::string boundary(27, '-');
        for (int i = 0; i < 41; ++i) {
            boundary += letters[rand() % 62];
        }
        boundaries.push_back(boundary);
    }
    return boundaries;
}

std::string platformBoundary()
{
    return platformBoundaries(1)[0];
}

// Occurrences of text in bytes.
size_t occurrences(const std::string& bytes, const std::string& text)
{
    size_t count = 0;
    for (size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1)) {
        ++count;
    }
    return count;
}

TEST(acpFormData, BoundaryIsThePlatformsAfterSeedNineAndLeavesTheHostsSequenceAlone)
{
    const std::string expected = platformBoundary();
    ASSERT_EQ(expected.size(), 68u);

    srand(12345);
    const int first = rand();
    const int second = rand();
    const int third = rand();
    srand(12345);
    EXPECT_EQ(rand(), first);

    acpFormData form;
    acpString once("x");
    form.getPartBoundary(once);
    EXPECT_EQ(std::string(once.text()), "x" + expected);
    form.addPart("a", "1");
    const Body body = read(form.getTypedDataAsMultipart());
    EXPECT_EQ(body.type, "multipart/form-data; boundary=" + expected);
    EXPECT_EQ(read(form.getTypedDataAsMultipart()).bytes, body.bytes);

    EXPECT_EQ(rand(), second);
    EXPECT_EQ(rand(), third);
}

TEST(acpFormData, URLEncodesByteByByte)
{
    struct Case {
        std::string text;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"AZaz09", "AZaz09"},
        {"!'(),-._", "!'(),-._"},
        {"x y", "x+y"},
        {"~*", "%7E%2A"},
        {"\xE9", "%E9"},
        {"a&b=c%d+e", "a%26b%3Dc%25d%2Be"},
        {"/?:@#[]", "%2F%3F%3A%40%23%5B%5D"},
        {"\r\n\t\x01\x7F\xFF", "%0D%0A%09%01%7F%FF"},
    };
    acpFormData form;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        acpString out("pre:");
        form.formURLEncode(c.text.c_str(), out);
        EXPECT_EQ(std::string(out.text()), std::string("pre:") + c.encoded);
    }
    acpString out("kept");
    form.formURLEncode(nullptr, out);
    EXPECT_STREQ(out.text(), "kept");

    // Long texts are encoded whole.
    const std::string spaces(100000, ' ');
    acpString many;
    form.formURLEncode(spaces.c_str(), many);
    EXPECT_EQ(std::string(many.text()), std::string(100000, '+'));
}

TEST(acpFormData, URLEncodedBodies)
{
    struct Case {
        const char* what;
        std::vector<Field> fields;
        std::string body;
    } cases[] = {
        {"no parts", {}, "\r\n"},
        {"two fields", {plain("a", "1"), plain("b", "x y")}, "a=1&b=x+y\r\n"},
        {"null name and value", {plain(nullptr, nullptr), plain("n", "")}, "=&n=\r\n"},
        {"escaped name and value", {plain("x&y", "1=2\r\n")}, "x%26y=1%3D2%0D%0A\r\n"},
        {"a value read up to its first NUL", {file("f", "f.bin", "ab\0cd"s, "application/octet-stream")}, "f=ab\r\n"},
        {"null data", {file("d", nullptr, "", nullptr)}, "d=\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        acpFormData form;
        fill(form, c.fields);
        const Body body = read(form.getTypedDataAsURLEncoded());
        EXPECT_EQ(body.bytes, c.body);
        EXPECT_EQ(body.type, "application/x-www-form-urlencoded");
    }
}

TEST(acpFormData, MultipartBodies)
{
    const std::string b = platformBoundary();
    const std::string open = "--" + b + "\r\n";
    const std::string between = "\r\n--" + b + "\r\n";
    const std::string close = "\r\n--" + b + "--\r\n";
    auto disposition = [](const std::string& name, const std::string& rest) {
        return "Content-Disposition: form-data; name=\"" + name + "\"" + rest + "\r\n";
    };
    struct Case {
        const char* what;
        std::vector<Field> fields;
        std::string body;
    } cases[] = {
        {"no parts", {}, "--" + b + "--\r\n"},
        {"one field", {plain("a", "1")},
         open + disposition("a", "") + "Content-Type: text/plain\r\n\r\n1" + close},
        {"a field and a binary file", {plain("a", "x y"), file("up", "f.bin", "\0\r\n--\xFF"s, "application/octet-stream")},
         open + disposition("a", "") + "Content-Type: text/plain\r\n\r\nx y" + between +
             disposition("up", "; filename=\"f.bin\"") + "Content-Type: application/octet-stream\r\n\r\n" +
             "\0\r\n--\xFF"s + close},
        {"quotes and line ends in names", {file("a\"b\r\nX: y", "c\"\n.txt", "v", "text/plain")},
         open + disposition("a%22b%0D%0AX: y", "; filename=\"c%22%0A.txt\"") + "Content-Type: text/plain\r\n\r\nv" +
             close},
        {"null name, value, file name and type; empty file name", {plain(nullptr, nullptr), file("e", "", "", nullptr)},
         open + disposition("", "") + "Content-Type: text/plain\r\n\r\n" + between + disposition("e", "") +
             "Content-Type: \r\n\r\n" + close},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        acpFormData form;
        fill(form, c.fields);
        const Body body = read(form.getTypedDataAsMultipart());
        EXPECT_EQ(body.bytes, c.body);
        EXPECT_EQ(body.type, "multipart/form-data; boundary=" + b);
    }
}

TEST(acpFormData, APartNeverHoldsItsBodysBoundary)
{
    const std::vector<std::string> b = platformBoundaries(4);
    // Texts the fields point into.
    const std::string closing = b[0] + "--";
    const std::string longerRun = "----" + b[0];
    const std::string bracketed = "<" + b[0] + ">";
    const std::string lastLetterCut = b[0].substr(0, 67);
    const std::string dashShort = b[0].substr(1);
    struct Case {
        const char* what;
        std::vector<Field> fields;
        // Which boundary of the sequence the body takes.
        size_t chosen;
    } cases[] = {
        {"the first in a file's data", {plain("a", "1"), file("up", "m.txt", "x\r\n--" + b[0] + "\r\ny", "text/plain")}, 1},
        {"the first in a field's value", {plain("v", closing.c_str())}, 1},
        {"the first after a longer run of '-'", {plain("v", longerRun.c_str())}, 1},
        {"the first in a file name", {file("up", b[0].c_str(), "z", "text/plain")}, 1},
        {"the first in a name and the second in a type", {file(b[0].c_str(), nullptr, "z", b[1].c_str())}, 2},
        {"the first three, one to a part",
         {plain("a", b[2].c_str()), plain("b", bracketed.c_str()), plain("c", b[1].c_str())}, 3},
        // Near misses keep today's boundary.
        {"the first without its last letter", {plain("v", lastLetterCut.c_str())}, 0},
        {"the first with one '-' too few", {plain("v", dashShort.c_str())}, 0},
        {"the second only", {plain("v", b[1].c_str())}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        acpFormData form;
        fill(form, c.fields);
        const Body body = read(form.getTypedDataAsMultipart());
        const std::string& boundary = b[c.chosen];
        EXPECT_EQ(body.type, "multipart/form-data; boundary=" + boundary);
        // Only the delimiters hold it: one before each part and the closing one.
        EXPECT_EQ(occurrences(body.bytes, boundary), c.fields.size() + 1);
        EXPECT_EQ(body.bytes.substr(0, 2 + boundary.size() + 2), "--" + boundary + "\r\n");
        EXPECT_EQ(body.bytes.substr(body.bytes.size() - boundary.size() - 8), "\r\n--" + boundary + "--\r\n");
    }

    // A file holding the first thousand boundaries of the sequence, out of order.
    const std::vector<std::string> many = platformBoundaries(1001);
    std::string held;
    for (size_t i = 0; i < 1000; ++i) {
        held += many[(i * 7) % 1000] + "\r\n";
    }
    acpFormData crowded;
    crowded.addPart("f", "f.txt", held.data(), held.size(), "text/plain");
    EXPECT_EQ(read(crowded.getTypedDataAsMultipart()).type, "multipart/form-data; boundary=" + many[1000]);

    // A body of this library sent on as a file of another: the outer body's parts come apart.
    acpFormData inner;
    inner.addPart("a", "1");
    const Body nested = read(inner.getTypedDataAsMultipart());
    acpFormData outer;
    outer.addPart("note", "n");
    outer.addPart("upload", "form.txt", nested.bytes.data(), nested.bytes.size(), nested.type.c_str());
    const Body body = read(outer.getTypedDataAsMultipart());
    EXPECT_EQ(body.type, "multipart/form-data; boundary=" + b[1]);
    const std::string between = "\r\n--" + b[1] + "\r\n";
    EXPECT_EQ(body.bytes, "--" + b[1] + "\r\nContent-Disposition: form-data; name=\"note\"\r\nContent-Type: text/plain\r\n\r\nn" +
                              between + "Content-Disposition: form-data; name=\"upload\"; filename=\"form.txt\"\r\n" +
                              "Content-Type: " + nested.type + "\r\n\r\n" + nested.bytes + "\r\n--" + b[1] + "--\r\n");
    // Asked again, the form draws the same boundary again.
    EXPECT_EQ(read(outer.getTypedDataAsMultipart()).bytes, body.bytes);
    acpString first;
    outer.getPartBoundary(first);
    EXPECT_EQ(std::string(first.text()), b[0]);
}

TEST(acpFormData, PartsHoldCopiesOfTheirData)
{
    acpFormData form;
    std::string value = "first";
    char bytes[] = {'a', 'b'};
    form.addPart("v", value.c_str());
    form.addPart("f", "f", bytes, sizeof bytes, "t");
    value.assign("XXXXX");
    bytes[0] = 'Z';
    EXPECT_EQ(read(form.getTypedDataAsURLEncoded()).bytes, "v=first&f=ab\r\n");
}

// Every allocation along the way, failed in turn: each failure is an acpException with code
// aErrMemory, the form stays as it was, and nothing leaks (the sanitizer build checks that).
TEST(acpFormData, RunningOutOfMemoryThrowsAndKeepsTheForm)
{
    acpFormData form;
    form.addPart("kept", "1");
    constexpr const char* kCopy = "allocating CGI binary data";
    struct Step {
        const char* what;
        std::function<void()> run;
        // The message of the first failure, when it is the step's own copy of the bytes.
        const char* first;
    } steps[] = {
        {"adding a field", [&] { form.addPart("n", "v"); }, kCopy},
        {"adding a file", [&] { form.addPart("f", "f.bin", "abc", 3, "application/octet-stream"); }, kCopy},
        {"multipart body", [&] { delete form.getTypedDataAsMultipart(); }, nullptr},
        {"URL-encoded body", [&] { delete form.getTypedDataAsURLEncoded(); }, nullptr},
        {"encoding", [&] {
             acpString out;
             form.formURLEncode("a b", out);
         }, nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::string before = read(form.getTypedDataAsURLEncoded()).bytes;
        bool done = false;
        for (unsigned long skip = 0; skip < 40 && !done; ++skip) {
            SCOPED_TRACE(skip);
            try {
                FailAllocations fail(skip);
                step.run();
                done = true;
            } catch (const acpException& e) {
                EXPECT_EQ(e.code, aErrMemory);
                if (skip == 0 && step.first != nullptr) {
                    EXPECT_STREQ(e.message, step.first);
                }
                EXPECT_EQ(read(form.getTypedDataAsURLEncoded()).bytes, before);
            }
        }
        EXPECT_TRUE(done);
    }
    // The parts the failures left out are not there; those that went through are.
    EXPECT_EQ(read(form.getTypedDataAsURLEncoded()).bytes, "kept=1&n=v&f=abc\r\n");
}

}  // namespace
