// Cost of building the log window line and a few other formatter forms.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "support/UMacRoman.h"
#include "support/UText.h"

namespace {

// Times three text routines on fixed or counted inputs: two formatting calls and one UTF-8
// conversion. The formatter's string arguments are held with a length byte first and no
// terminator, so a text must fit in 255 bytes.
struct SPString {
    uint8_t bytes[256];
    explicit SPString(const char* text) {
        bytes[0] = static_cast<uint8_t>(std::strlen(text));
        std::memcpy(bytes + 1, text, bytes[0]);
    }
};

void BM_FormatLogLine(benchmark::State& state) {
    const SPString when("12/22/26 14:30:00"), who("somebody with a long name"),
        what("Download \xD2some file name.zip\xD3 complete");
    char buf[512];
    for (auto _ : state) {
        // The 25-byte name exceeds its precision of 20, so truncation is timed too.
        const size_t n = UText::Format(buf, sizeof buf, "\r%#-21.21s %#-20.20s %#s", when.bytes,
                                       who.bytes, what.bytes);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FormatLogLine);

void BM_FormatNumbers(benchmark::State& state) {
    char buf[64];
    uint32_t i = 0;
    for (auto _ : state) {
        const size_t n = UText::Format(buf, sizeof buf, "%d.%d.%d.%d %lu:%.2lu:%.2lu", 192, 168,
                                       i & 0xFF, 1, i, i % 60, i % 60);
        benchmark::DoNotOptimize(n);
        ++i;
    }
}
BENCHMARK(BM_FormatNumbers);

void BM_Utf8ToMacRoman(benchmark::State& state) {
    // Two- and three-byte sequences sit among the ASCII, so multi-byte decoding is timed too.
    const std::string name = "Caf\xC3\xA9 \xE2\x80\x9Cmenu\xE2\x80\x9D for the week.pdf";
    for (auto _ : state) {
        benchmark::DoNotOptimize(Utf8ToMacRoman(name));
    }
}
BENCHMARK(BM_Utf8ToMacRoman);

}  // namespace
