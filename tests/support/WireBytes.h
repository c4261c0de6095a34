// Big-endian integers and path items as the tests write and read them on the wire, written
// from the protocol's layout rather than taken from src/. A read past the end throws
// std::out_of_range (the test fails) instead of reading out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Appends the low 16 (32) bits of v, high byte first.
inline void Put16(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
    s.push_back(static_cast<char>(v & 0xFF));
}
inline void Put32(std::string& s, uint32_t v) {
    Put16(s, v >> 16);
    Put16(s, v & 0xFFFF);
}

// The 16-bit (32-bit) big-endian integer at s[at].
inline uint16_t Get16(const std::string& s, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(s.at(at)) << 8) |
                                 static_cast<uint8_t>(s.at(at + 1)));
}
inline uint32_t Get32(const std::string& s, size_t at) {
    return (uint32_t{Get16(s, at)} << 16) | Get16(s, at + 2);
}

// Path items as they travel: a 16-bit count, then per item two zero bytes, a length byte and
// the name. No items gives the two count bytes.
inline std::string PathItems(const std::vector<std::string>& names) {
    std::string out;
    Put16(out, static_cast<uint32_t>(names.size()));
    for (const std::string& name : names) {
        Put16(out, 0);
        out.push_back(static_cast<char>(name.size()));
        out += name;
    }
    return out;
}
