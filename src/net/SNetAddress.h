// The address records of the transport, as callers build and receive them.
//
// SNetAddress, 12 bytes: family 2 (internet), the port in host byte order, the IPv4 address
// in network byte order (0 for any local address), 4 zero bytes.
//
// SNameAddress, for datagrams to a named host: family 42, the port in host byte order (0: the
// port follows the host in the text after a colon), a length byte L and L bytes of text: a
// host name or dotted address, optionally followed by ":" and a decimal port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr uint16_t kAddressFamilyInternet = 2;
inline constexpr uint16_t kAddressFamilyName = 42;
inline constexpr size_t kNetAddressSize = 12;
inline constexpr size_t kNameAddressHeaderSize = 5;  // family, port, length byte

struct SNetAddress {
    uint16_t family = kAddressFamilyInternet;
    uint16_t port = 0;     // host byte order
    uint32_t address = 0;  // network byte order; 0: any local address
    uint32_t zero = 0;

    // An internet address from a port and an address in host byte order
    // (0x7F000001 is 127.0.0.1).
    static SNetAddress Make(uint16_t port, uint32_t hostOrderAddress = 0);
    // The address as "%d.%d.%d.%d".
    std::string AddressText() const;
};
static_assert(sizeof(SNetAddress) == kNetAddressSize);

struct SNameAddress {
    uint16_t family = kAddressFamilyName;
    uint16_t port = 0;  // host byte order; 0: the port follows the host in the text
    uint8_t length = 0;
    char text[255] = {};

    // A record for the text (cut at 255 bytes) and port.
    static SNameAddress Make(std::string_view text, uint16_t port = 0);
    // Bytes of the record that matter: the header and the text.
    size_t Size() const { return kNameAddressHeaderSize + length; }
};

// The socket address an address record stands for, once parsed.
struct SResolvedTarget {
    bool isName = false;  // the host must be looked up
    std::string host;     // the host text (name or dotted address) without the port
    uint16_t port = 0;
    uint32_t address = 0;  // network byte order, when !isName
};

namespace UNetAddress {

// Parses an address record of `size` bytes (an SNetAddress or SNameAddress): an internet
// record needs 12 bytes; a name record at least 6, its text is at most L bytes (and what the
// size holds); with a non-zero port, anything from the first colon on is cut off the text;
// with port 0 the text must hold a colon and a decimal port (1 to 65535). A dotted address
// is used as it is; any other host is a name to look up. Invalid records raise SError
// kErrHostNotFound.
SResolvedTarget Parse(const void* record, size_t size);

// "a.b.c.d" for an address held as a number, a << 24 | b << 16 | c << 8 | d (the way the
// client records, ban tables and logs hold it). The one formatter of dotted addresses.
std::string AddressText(uint32_t address);

// The same for the four bytes of an address in network order (sockaddr_in, SNetAddress).
std::string FormatAddress(uint32_t networkOrderAddress);

// True when text is a dotted IPv4 address; stores it in network order.
bool ParseDotted(std::string_view text, uint32_t& networkOrderAddress);

}  // namespace UNetAddress
