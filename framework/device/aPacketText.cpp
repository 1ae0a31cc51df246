/*
 * Turns packets and device message codes into text. aPacket_Format builds its line in a fixed Line
 * buffer in this order: a direction mark from the module state bit, the address in hex, then the
 * data decoded by its first byte. That byte selects a command name with arguments, a device
 * message with its text, another of the module-to-host names, or raw bytes. Only the final copy
 * into the caller's buffer cuts the line to size - 1 characters. aVoskMsg_Format gives the short
 * "address:text" form, and both functions look texts up through sMessageText.
 */
#include <cstdio>
#include <cstring>

#include "aIOInternal.h"
#include "aPacketInternal.h"
#include "aVoskInternal.h"

const char* const voskMsgText[aVoskInternal_kMessageCount] = {
    "no iic ack",
    "not iic WR addr",
    "iic queue overflow",
    "iic queue underflow",
    "power up reset",
    "no mem ack",
    "mem read too long",
    "mem address error",
    "invalid command",
    "cmd too long",
    "cmd index error",
    "cmd param error",
    "cmd queue overflow",
    "cmd queue underflow",
    "link queue overflow",
    "timer conflict",
    "file init error",
    "mode error",
    "file close error",
    "file size error",
    "msg too long",
    "bad raw input",
    "iic buff ovflw",
    "iic cmd ovflw",
    "iic cmd unflw",
    "vm not free",
    "vm exit",
    "cmd too short",
    "serial error",
    "configuration fixed error",
    "persistent store size error",
    "zevaru enabled",
    "resource error",
    "zevaru not available",
    "store error",
    "store media error",
};

namespace {

const char* sMessageText(uint8_t code)
{
    // Codes at or past the table's 36 entries get a fixed text instead of reading past the table.
    return code < aVoskInternal_kMessageCount ? voskMsgText[code] : "unknown message";
}

// A line under construction. Its room holds the longest text any packet gives (the longest
// name and message, eight bytes), so nothing is ever cut here; the caller's size cuts later.
class Line {
public:
    void add(const char* text)
    {
        if (text == nullptr) {
            return;
        }
        const size_t n = std::strlen(text);
        // room is the count of free characters before the terminator's slot. m_length never passes
        // sizeof(m_text) - 1, so this never wraps.
        const size_t room = sizeof(m_text) - 1 - m_length;
        const size_t take = n < room ? n : room;
        std::memcpy(m_text + m_length, text, take);
        m_length += take;
        // The text stays terminated after every add, so text() is valid at any point.
        m_text[m_length] = '\0';
    }
    void hex(uint8_t byte)
    {
        char digits[3];
        // Two upper-case digits and the terminator fill digits exactly. For example, 10 gives
        // "0A".
        std::snprintf(digits, sizeof(digits), "%02X", byte);
        add(digits);
    }
    // Bytes first .. length - 1 of data as "%02X", separated by ", ".
    void bytes(const uint8_t* data, unsigned first, unsigned length)
    {
        // An empty range (first >= length) adds nothing. For example, first 1, length 3 and data
        // xx 07 2A give "07, 2A".
        for (unsigned i = first; i < length; ++i) {
            if (i != first) {
                add(", ");
            }
            hex(data[i]);
        }
    }
    const char* text() const { return m_text; }

private:
    // Zero-filled, so text() gives an empty string before any add.
    char m_text[128] = {};
    size_t m_length = 0;
};

}  // namespace

// The result is aIOInternal_Report's. Callers such as aVoskInternal_LogPacket take false as
// success.
bool aPacket_Format(aVosk* ref, const aPacket* packet, char* buffer, uint16_t size, aErr* err)
{
    // A refused call writes nothing into buffer.
    if (!aVoskInternal_IsValid(ref) || !aPacketInternal_IsLive(packet) || buffer == nullptr || size == 0) {
        return aIOInternal_Report(err, aErrParam);
    }
    // Function-static, as the names belong to this text form alone; entry 65 is empty and 87
    // absent, both printing as no name.
    static const char* const cmds[88] = {
        "HB",        "ROUTE",     "IIC_XMIT",  "SYSTEM",    "SLOT",      "APP",        "MUX",
        "POINTER",   "I2C",       "TEASUM",    "TEASIZE",   "VEC_WR",    "MSG_WR",     "SERVO",
        "DBG_STACK", "MEM_RD",    "MEM_WR",    "VAL_GET",   "USB",       "VAL_SAV",    "SRV_SAV",
        "VM_RUN",    "VM_KILL",   "DEBUG",     "NOTIFY",    "A2D_RD",    "DIG_CFG",    "DIG_IO",
        "DIG_RST",   "PTIME_RD",  "ANALOG",    "DIGITAL",   "RAIL",      "TEMP",       "SRV_REL",
        "SRV_RFLX",  "SRV_STOP",  "IIC_RD",    "RAW_INPUT", "TMR_SET",   "RFLXE_CFG",  "RFLXE_CHK",
        "CTR_SET",   "CTR_CT",    "RAIL",      "FUNC",      "MPD_SET",   "MPD_CHK",    "WINDOW",
        "ERRRAMP",   "ERRATT",    "PAD_IO",    "PAD_INPUT", "PWINDOW",   "PERRAMP",    "PERRATT",
        "PTMR_SET",  "PCTR_SET",  "PCTR_WR",   "SER_RELAY", "SER_TOIIC", "MO_PEEK",    "MO_SET",
        "MO_CFG",    "MO_SAV",    "",          "MO_ENC32",  "MO_RMPCFG", "MO_RMPENA",  "PAD_SETPTR",
        "IRP_CFG",   "IRP_XMIT",  "DAC_VAL",   "CAPACITY",  "SER_CFG",   "SER_DATA",   "A2D",
        "STORE",     "DIO",       "TIMER",     "NOTIFY",    "I2C_RD",    "PAD",        "CLOCK",
        "SERVO",     "IMU",       "MOTION",    nullptr,
    };
    // Indexed by command - 128 for commands 128 to 131.
    static const char* const s2hcmds[5] = {"MSG", "MEM_VAL", "VAL", "CACHE_DATA", "VM_MSG"};

    // A live record never holds more than 8; a damaged one is still printed within its data.
    const unsigned length = packet->length <= aPacketInternal_kMaxData ? packet->length : aPacketInternal_kMaxData;
    Line line;
    // '<' marks a packet assembled from the module stream (kModule state), and '>' marks any
    // other.
    line.add((packet->state & aPacketInternal_kModule) != 0 ? "< " : "> ");
    line.hex(packet->address);
    line.add(":");
    if (length != 0) {
        const uint8_t command = packet->data[0];
        // Commands 0 to 87 print as "cmd" joined to their name, with the remaining bytes as
        // arguments. For example, address 0x04 and data 00 05 from the module give "<
        // 04:cmdHB(05)".
        if (command < 88) {
            line.add("cmd");
            line.add(cmds[command]);
            line.add("(");
            line.bytes(packet->data, 1, length);
            line.add(")");
        } else if (command == 128) {
            line.add("cmd");
            line.add(s2hcmds[0]);
            line.add("(\"");
            // A one-byte MSG packet prints empty quotes.
            if (length >= 2) {
                line.add(sMessageText(packet->data[1]));
            }
            line.add("\"");
            for (unsigned i = 2; i < length; ++i) {
                line.add(", ");
                line.hex(packet->data[i]);
            }
            line.add(")");
        } else if (command >= 129 && command <= 131) {
            line.add("cmd");
            // 129 to 131 select entries 1 to 3 of s2hcmds.
            line.add(s2hcmds[command - 128]);
            line.add("(");
            line.bytes(packet->data, 1, length);
            line.add(")");
        } else {
            // Any other first byte (88 to 127, or above 131) prints all data bytes as hex with no
            // name.
            line.bytes(packet->data, 0, length);
        }
    }
    // snprintf cuts to size - 1 and always terminates, since size is non-zero here.
    std::snprintf(buffer, size, "%s", line.text());
    return aIOInternal_Report(err, aErrNone);
}

void aVoskMsg_Format(uint8_t code, uint8_t address, char* buffer, uint32_t size)
{
    // For example, code 4 and address 2 give "2:power up reset", while code 200 gives "2:unknown
    // message".
    if (buffer == nullptr || size == 0) {
        return;
    }
    // Every step bounded by size, the terminator always written.
    std::snprintf(buffer, size, "%d:%s", address, sMessageText(code));
}
