/*
 * Builds the two address records, turns IPv4 addresses into text and back, and reads a raw record
 * into a target ready for sending or lookup. Make swaps an address to network order and
 * FormatAddress swaps it back before AddressText takes the number apart. Parse checks the size
 * before it reads each part, and every rejected record leaves through Invalid, which does not
 * return.
 */
#include "net/SNetAddress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "support/SError.h"
#include "support/UText.h"

SNetAddress SNetAddress::Make(uint16_t port, uint32_t hostOrderAddress) {
    SNetAddress a;
    a.port = port;
    a.address = htonl(hostOrderAddress);
    return a;
}

std::string SNetAddress::AddressText() const { return UNetAddress::FormatAddress(address); }

SNameAddress SNameAddress::Make(std::string_view text, uint16_t port) {
    SNameAddress a;
    a.port = port;
    // Limiting before the cast matters: 300 bytes become 255, where the bare cast would wrap to
    // 44.
    a.length = static_cast<uint8_t>(std::min<size_t>(text.size(), sizeof a.text));
    std::memcpy(a.text, text.data(), a.length);
    return a;
}

namespace UNetAddress {

namespace {

[[noreturn]] void Invalid() { Raise(kErrNetwork, kErrHostNotFound); }

}  // namespace

std::string AddressText(uint32_t address) {
    return UText::FormatString(16, "%d.%d.%d.%d", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                               (address >> 8) & 0xFF, address & 0xFF);
}

std::string FormatAddress(uint32_t networkOrderAddress) {
    return AddressText(ntohl(networkOrderAddress));
}

bool ParseDotted(std::string_view text, uint32_t& networkOrderAddress) {
    // The longest dotted address has 15 characters, which leaves the buffer room for the
    // terminator inet_pton needs.
    if (text.empty() || text.size() > 15) return false;
    char buf[16];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    in_addr a{};
    if (inet_pton(AF_INET, buf, &a) != 1) return false;
    networkOrderAddress = a.s_addr;
    return true;
}

SResolvedTarget Parse(const void* record, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(record);
    if (record == nullptr || size < 6) Invalid();
    uint16_t family, port;
    std::memcpy(&family, bytes, 2);
    std::memcpy(&port, bytes + 2, 2);

    SResolvedTarget target;
    if (family == kAddressFamilyInternet) {
        if (size < kNetAddressSize) Invalid();
        target.port = port;
        std::memcpy(&target.address, bytes + 4, 4);
        target.host = FormatAddress(target.address);
        return target;
    }
    if (family != kAddressFamilyName) Invalid();

    // The length byte cannot reach past the record: 200 in a record of 15 bytes gives 10 bytes of
    // text.
    size_t length = std::min<size_t>(bytes[4], size - kNameAddressHeaderSize);
    std::string_view text(reinterpret_cast<const char*>(bytes + kNameAddressHeaderSize), length);
    size_t colon = text.find(':');
    std::string_view host = text.substr(0, colon);
    if (port == 0) {
        if (colon == std::string_view::npos) Invalid();
        std::string_view digits = text.substr(colon + 1);
        // At most five digits keep value at 99999 or less, so the sum below cannot overflow before
        // the range check.
        if (digits.empty() || digits.size() > 5) Invalid();
        uint32_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') Invalid();
            value = value * 10 + static_cast<uint32_t>(c - '0');
        }
        if (value == 0 || value > 65535) Invalid();
        port = static_cast<uint16_t>(value);
    }
    // A zero byte inside the host would cut the name short once it is passed on as a C string.
    if (host.empty() || host.find('\0') != std::string_view::npos) Invalid();
    target.port = port;
    target.host = std::string(host);
    target.isName = !ParseDotted(host, target.address);
    return target;
}

}  // namespace UNetAddress
