// The linkSpec record: heap life cycle and its byte layout, which travels unchanged in
// the sharing servers' discovery answers.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "aLinkSpec.h"

namespace {

// Reads the record as raw bytes, padding included, and reports whether every byte from offset to
// the end is zero; an offset at or past the record's size checks nothing and gives true.
bool allZeroFrom(const linkSpec* spec, size_t offset)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(spec);
    for (size_t i = offset; i < sizeof *spec; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(aLinkSpecTest, CreateGivesAWhollyZeroedRecordOfTheType)
{
    for (linkType type : {USB, TCPIP, SERIAL, AETHER}) {
        linkSpec* spec = aLinkSpec_Create(type);
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->type, type);
        // Every byte after the type, the far end of the path included.
        EXPECT_TRUE(allZeroFrom(spec, sizeof spec->type)) << "type " << type;
        EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
    }
}

TEST(aLinkSpecTest, CopyTakesAllOfTheRecordAndIsIndependent)
{
    linkSpec* original = aLinkSpec_Create(SERIAL);
    ASSERT_NE(original, nullptr);
    original->serialNumber = 0xCAFEF00D;
    original->address = 115200;
    // The last byte of path keeps the zero that Create wrote, so the string stays terminated.
    std::memset(original->path, 'p', sizeof original->path - 1); // runs to byte 126

    linkSpec* copy = aLinkSpec_Copy(original);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy, original);
    // The whole record, padding included, must match byte for byte.
    EXPECT_EQ(std::memcmp(copy, original, sizeof(linkSpec)), 0);

    // A change to the original after copying must not show in the copy.
    original->path[0] = 'q';
    EXPECT_EQ(copy->path[0], 'p');
    EXPECT_EQ(aLinkSpec_Copy(nullptr), nullptr);

    aLinkSpec_Destroy(&original);
    aLinkSpec_Destroy(&copy);
}

TEST(aLinkSpecTest, DestroyNullsThePointerAndRefusesNothing)
{
    linkSpec* spec = aLinkSpec_Create(USB);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
    EXPECT_EQ(spec, nullptr);
    // A pointer already nulled by a destroy is refused, not freed twice.
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrParam);
    EXPECT_EQ(aLinkSpec_Destroy(nullptr), aErrParam);
}

TEST(aLinkSpecTest, FieldsSitWhereTheWireRecordHasThem)
{
    struct Field {
        const char* name;
        size_t offset;
        size_t expected;
    };
    const Field fields[] = {
        {"type", offsetof(linkSpec, type), 0},
        {"serialNumber", offsetof(linkSpec, serialNumber), 4},
        {"module", offsetof(linkSpec, module), 8},
        {"router", offsetof(linkSpec, router), 12},
        {"routerSerialNumber", offsetof(linkSpec, routerSerialNumber), 16},
        {"model", offsetof(linkSpec, model), 20},
        {"address", offsetof(linkSpec, address), 24},
        {"port", offsetof(linkSpec, port), 28},
        {"path", offsetof(linkSpec, path), 28},
    };
    for (const Field& field : fields) {
        EXPECT_EQ(field.offset, field.expected) << field.name;
    }
}

} // namespace
