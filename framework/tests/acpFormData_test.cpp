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

// The boundary as the platform's own generator makes it. The test's rand() is the host's:
// seeding it here is the test's own business.
std::string platformBoundary()
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    srand(9);
    std::string boundary(27, '-');
    for (int i = 0; i < 41; ++i) {
        boundary += letters[rand() % 62];
    }
    return boundary;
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
