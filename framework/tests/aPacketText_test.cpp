// The text form of packets and of device messages: every kind of command byte, cutting to
// the buffer's size, and the refusals that leave the buffer alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ErrName.h"
#include "VoskRef.h"
#include "aPacketInternal.h"

namespace {

using testkit::fw::VoskRef;

// Fills the buffer with '#' so unwritten bytes show, and checks that the call succeeds with
// aErrNone. It returns the text up to the first terminator, because constructing the string from
// c_str() stops the copy there.
std::string format(VoskRef& vosk, aPacket* packet, uint16_t size = 100)
{
    std::string buffer(size, '#');
    aErr code = aErrUnknown;
    EXPECT_FALSE(aPacket_Format(vosk, packet, buffer.data(), size, &code));
    EXPECT_EQ(code, aErrNone);
    return buffer.c_str();
}

// Host packets print '>' and module packets '<', followed by the address as two hex digits. Known
// commands print a name with their data bytes as arguments, and others print the raw bytes joined
// by commas. Message 0x80 prints the text for its code.
TEST(aPacket_Format, PrintsEachKindOfCommand)
{
    VoskRef vosk;
    struct Case {
        uint8_t address;
        std::string data;
        bool fromModule;
        const char* text;
    } cases[] = {
        {4, "\x04\x07\x10", false, "> 04:cmdSLOT(07, 10)"},
        {4, "", false, "> 04:"},
        {0xFE, std::string("\x00\x05", 2), true, "< FE:cmdHB(05)"},
        {4, "\x11", false, "> 04:cmdVAL_GET()"},
        {4, "\x41\x01", false, "> 04:cmd(01)"},
        {4, "\x57", false, "> 04:cmd()"},
        {4, "\x56\xAA", false, "> 04:cmdMOTION(AA)"},
        {4, "\x58\x01", false, "> 04:58, 01"},
        {4, "\x7F", false, "> 04:7F"},
        {4, "\x84\x01\x02", true, "< 04:84, 01, 02"},
        {4, std::string("\xFF\x00", 2), false, "> 04:FF, 00"},
        {4, "\x80\x08\x05", true, "< 04:cmdMSG(\"invalid command\", 05)"},
        {4, "\x80", true, "< 04:cmdMSG(\"\")"},
        {4, "\x80\x28", true, "< 04:cmdMSG(\"unknown message\")"},
        {4, "\x80\x23\x01\x02\x03\x04\x05\x06", true, "< 04:cmdMSG(\"store media error\", 01, 02, 03, 04, 05, 06)"},
        {4, "\x81\x01\x02", true, "< 04:cmdMEM_VAL(01, 02)"},
        {4, "\x82\x01", true, "< 04:cmdVAL(01)"},
        {4, "\x83", true, "< 04:cmdCACHE_DATA()"},
        {2, "\x4B\x01\x02\x03\x04\x05\x06\x07", false, "> 02:cmdSER_DATA(01, 02, 03, 04, 05, 06, 07)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        aPacket* packet = vosk.packet(c.address, c.data);
        if (c.fromModule) {
            // The module flag in state is what turns '>' into '<'.
            packet->state = aPacketInternal_kModule;
        }
        EXPECT_EQ(format(vosk, packet), c.text);
        aPacket_Destroy(vosk, packet, nullptr);
    }
}

TEST(aPacket_Format, CutsToTheBufferAndRefusesWhereItCannotWrite)
{
    VoskRef vosk;
    aPacket* packet = vosk.packet(4, "\x04\x07\x10");
    // A size of 10 leaves room for nine characters and the terminator; size 1 holds only the
    // terminator.
    EXPECT_EQ(format(vosk, packet, 10), "> 04:cmdS");
    EXPECT_EQ(format(vosk, packet, 1), "");
    // The byte after the terminator is never touched.
    char fenced[12];
    std::memset(fenced, '#', sizeof(fenced));
    EXPECT_FALSE(aPacket_Format(vosk, packet, fenced, 10, nullptr));
    EXPECT_EQ(fenced[9], '\0');
    EXPECT_EQ(fenced[10], '#');

    // Each refusal must return true with aErrParam and leave all 12 bytes as '#'. code starts at
    // aErrNone so the refusal has to write it.
    struct Refusal {
        const char* what;
        aVosk* ref;
        aPacket* packet;
        bool buffer;
        uint16_t size;
    } refusals[] = {
        {"bad reference", nullptr, packet, true, 12},
        {"null packet", vosk, nullptr, true, 12},
        {"null buffer", vosk, packet, false, 12},
        {"size 0", vosk, packet, true, 0},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        std::memset(fenced, '#', sizeof(fenced));
        aErr code = aErrNone;
        EXPECT_TRUE(aPacket_Format(r.ref, r.packet, r.buffer ? fenced : nullptr, r.size, &code));
        EXPECT_EQ(code, aErrParam);
        EXPECT_EQ(std::string(fenced, sizeof(fenced)), std::string(sizeof(fenced), '#'));
    }
    aPacket_Destroy(vosk, packet, nullptr);
    std::memset(fenced, '#', sizeof(fenced));
    // Once the record has been given back, formatting it fails and writes nothing.
    EXPECT_TRUE(aPacket_Format(vosk, packet, fenced, 12, nullptr));
    EXPECT_EQ(fenced[0], '#');
}

// The text is the decimal address, a colon and the message for the code; codes 36 and 255 both
// give "unknown message". size counts the terminator: "4:invalid command" has 17 characters, so 18
// fits it all and 17 drops the last letter. buffer[c.size] stays '#' because nothing is written
// past size.
TEST(aVoskMsg_Format, PrintsAddressAndTextWithinTheBuffer)
{
    struct Case {
        uint8_t code;
        uint8_t address;
        uint32_t size;
        const char* text;
    } cases[] = {
        {8, 4, 64, "4:invalid command"},
        {0, 254, 64, "254:no iic ack"},
        {35, 2, 64, "2:store media error"},
        {36, 2, 64, "2:unknown message"},
        {255, 2, 64, "2:unknown message"},
        // Filling the buffer exactly still ends with the terminator.
        {8, 4, 18, "4:invalid command"},
        {8, 4, 17, "4:invalid comman"},
        {8, 4, 3, "4:"},
        {8, 40, 2, "4"},
        {8, 4, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[70];
        std::memset(buffer, '#', sizeof(buffer));
        aVoskMsg_Format(c.code, c.address, buffer, c.size);
        EXPECT_EQ(std::string(buffer), c.text);
        EXPECT_EQ(buffer[c.size], '#');
    }
    // Size 0 writes nothing, and a null buffer with size 10 must simply return.
    char untouched = '#';
    aVoskMsg_Format(8, 4, &untouched, 0);
    EXPECT_EQ(untouched, '#');
    aVoskMsg_Format(8, 4, nullptr, 10);
}

}  // namespace
