// What discovery reads from outside: node directory entry names and the datagrams that come
// back to the network search. A name is taken only when it is "morvellan." and 1-8
// hexadecimal digits, with the number those digits spell; a datagram only at 16 bytes, with
// every field from its bytes and the sender. Each result is checked against a plain
// reading of the same bytes; inputs are copied to buffers of their exact size, so a read
// past them shows.
//
// Input: byte 0 bit 0 picks names (0) or datagrams (1); the rest is the name (cut at its
// first NUL) or the datagram, whose first 4 bytes are also the sender's address.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FwFuzzCheck.h"
#include "aLink.h"
#include "aLinkDiscoveryInternal.h"

namespace {

constexpr fwfuzz::NamedCheck check{"fuzz_vosk_discovery"};

void checkName(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // cut at the first NUL, as a directory entry would be
    std::unique_ptr<char[]> name(new char[text.size() + 1]);
    std::memcpy(name.get(), text.c_str(), text.size() + 1);

    uint32_t serial = 0xA5A5A5A5;
    const bool taken = aLinkDiscoveryInternal_NodeSerial(name.get(), &serial);
    const std::string prefix = "morvellan.";
    const std::string rest = text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : "";
    const bool expected = text.compare(0, prefix.size(), prefix) == 0 && !rest.empty() && rest.size() <= 8 &&
                          rest.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    check(taken == expected, "a name taken or refused wrongly");
    if (taken) {
        check(serial == static_cast<uint32_t>(std::strtoul(rest.c_str(), nullptr, 16)), "the number misread");
    } else {
        check(serial == 0xA5A5A5A5u, "a refused name changed the serial");
    }
}

void checkDatagram(const uint8_t* data, size_t size)
{
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size == 0 ? 1 : size]);
    if (size > 0) {
        std::memcpy(bytes.get(), data, size);
    }
    uint32_t sender = 0;
    for (size_t i = 0; i < 4 && i < size; ++i) {
        sender = sender << 8 | data[i];
    }
    aLink::specifier spec(aLink::specifier::USB);
    spec.address = 0x5A5A5A5A;
    const bool taken = aLinkDiscoveryInternal_ParseReply(bytes.get(), size, sender, spec);
    check(taken == (size == aLinkDiscoveryInternal_kReplySize), "a datagram taken or refused by a wrong size");
    if (!taken) {
        check(spec.type == aLink::specifier::USB && spec.address == 0x5A5A5A5Au, "a refused datagram changed the record");
        return;
    }
    const uint32_t serial = static_cast<uint32_t>(data[4]) | static_cast<uint32_t>(data[5]) << 8 |
                            static_cast<uint32_t>(data[6]) << 16 | static_cast<uint32_t>(data[7]) << 24;
    check(spec.type == aLink::specifier::TCPIP, "transport");
    check(spec.serial == serial, "serial number");
    check(spec.module == data[1] && spec.router == data[1], "module and router");
    check(spec.extra == data[4], "extra byte");
    check(spec.port == (data[2] | data[3] << 8), "port");
    check(spec.address == sender, "sender");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        checkName(data + 1, size - 1);
    } else {
        checkDatagram(data + 1, size - 1);
    }
    return 0;
}
