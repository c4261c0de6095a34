// Fuzzes the formatter with hostile formats and arguments, and the Mac OS Roman conversions.
// Input: byte 0 picks the capacity, then the format up to the first NUL, then argument bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "support/UMacRoman.h"
#include "support/UText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t capacity = static_cast<size_t>(data[0]) * 4;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t nul = rest.find('\0');
    const std::string format(rest.substr(0, nul));
    const std::string_view argBytes = nul == std::string_view::npos ? "" : rest.substr(nul + 1);

    // Arguments of every kind made from the argument bytes.
    uint32_t word = 0;
    std::memcpy(&word, argBytes.data(), std::min<size_t>(argBytes.size(), sizeof word));
    const std::string text(argBytes);  // zero-terminated by std::string
    uint8_t pstring[256];
    pstring[0] = static_cast<uint8_t>(std::min<size_t>(argBytes.size(), 255));
    std::memcpy(pstring + 1, argBytes.data(), pstring[0]);
    int16_t count16 = 0;
    int32_t count32 = 0;

    // An exact-sized heap buffer, so a write past capacity is caught.
    auto out = std::make_unique<uint8_t[]>(capacity + 1);
    const size_t n = UText::Format(out.get(), capacity, format.c_str(), word, text.c_str(),
                                   static_cast<const uint8_t*>(pstring), argBytes, &count16,
                                   &count32, static_cast<const void*>(pstring), word, text);
    if (n > capacity) std::abort();

    // Mac OS Roman bytes always survive the trip through UTF-8.
    if (Utf8ToMacRoman(MacRomanToUtf8(rest)) != rest) std::abort();
    const std::string roman = Utf8ToMacRoman(rest);
    if (roman.size() > rest.size()) std::abort();
    if (IsValidUtf8(rest) && TextFileToMacRoman(rest).size() > rest.size()) std::abort();
    if (LineFeedsToReturns(rest).size() > rest.size()) std::abort();
    return 0;
}
