/*
 * Turns requests into the bytes of the wire and reads fields back out of received data, and maps
 * client numbers to loopback addresses. TextField and IntField make the fields that BuildRequest
 * packs behind a header; FindField picks one out of a field list, for FieldInteger or AsText to
 * interpret.
 */
#include "load/LoadWire.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "support/UByteStream.h"

namespace load {

SOutField TextField(uint16_t id, std::string_view text) { return {id, std::string(text)}; }

SOutField IntField(uint16_t id, uint32_t value) {
    SByteWriter w;
    // The shortest of two widths: 65535 takes two bytes, 65536 takes four.
    if (value < 65536)
        w.U16(static_cast<uint16_t>(value));
    else
        w.U32(value);
    const auto& b = w.Buffer();
    return {id, std::string(b.begin(), b.end())};
}

std::vector<uint8_t> BuildRequest(uint16_t type, uint32_t id,
                                  const std::vector<SOutField>& fields) {
    SByteWriter list;
    uint16_t count = 0;
    // Holds the place of the count, which is known only after empty fields have been skipped.
    list.U16(0);
    for (const auto& f : fields) {
        if (f.bytes.empty()) continue;
        list.U16(f.id);
        list.U16(static_cast<uint16_t>(f.bytes.size()));
        list.Text(f.bytes);
        ++count;
    }
    list.PatchU16(0, count);
    SByteWriter tx(kHeaderSize + list.Size());
    tx.U8(0);  // flags
    tx.U8(0);  // a request
    tx.U16(type);
    tx.U32(id);
    tx.U32(0);  // error code
    tx.U32(static_cast<uint32_t>(list.Size()));
    tx.U32(static_cast<uint32_t>(list.Size()));
    tx.Bytes(list.Buffer().data(), list.Size());
    return tx.Take();
}

std::optional<std::span<const uint8_t>> FindField(std::span<const uint8_t> data, uint16_t wanted) {
    SByteReader r(data);
    uint16_t count = r.U16();
    for (uint16_t i = 0; i < count && r.Ok(); ++i) {
        uint16_t id = r.U16();
        uint16_t size = r.U16();
        auto bytes = r.Bytes(size);
        // A field cut short by the end of the data is not returned. Of fields with the same id,
        // the first wins.
        if (!r.Ok()) break;
        if (id == wanted) return bytes;
    }
    return std::nullopt;
}

uint32_t FieldInteger(std::span<const uint8_t> bytes) {
    SByteReader r(bytes);
    switch (bytes.size()) {
        case 1:
            return r.U8();
        case 2:
            return r.U16();
        case 3:
            return 0;
        default:
            // Empty data gives 0; anything longer than four bytes is read by its first four.
            return bytes.size() >= 4 ? r.U32() : 0;
    }
}

std::string_view AsText(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

uint32_t SourceAddress(int k) {
    // The last byte runs from 1 to 254, avoiding 0 and 255: k 253 ends in 0 and 254, k 254 in 1
    // and 1.
    return (127u << 24) | (static_cast<uint32_t>(k / 254) << 8) |
           static_cast<uint32_t>(1 + k % 254);
}

std::string AddressText(uint32_t address) {
    // inet_ntop expects network byte order, while SourceAddress returns host order.
    in_addr a{htonl(address)};
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

}  // namespace load
