// WebSocket frames as arbitrary bytes, fed to the server side in pieces whose sizes come from
// the input: what the owner reads is never more than what came, a stream once ended stays
// ended, and encoding and closing afterwards are safe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "web/CWebSocketFilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 200;
    CWebSocketFilter filter;  // no transport: what it would send is dropped
    std::vector<uint8_t> plain;
    bool open = true;
    for (size_t at = 1; at < size; at += step) {
        const size_t n = std::min(step, size - at);
        std::vector<uint8_t> piece(data + at, data + at + n);
        const bool more = filter.Decode(piece, plain);
        if (!open && more) std::abort();  // an ended stream does not come back
        open = more;
        if (plain.size() > size) std::abort();
    }
    std::vector<std::vector<uint8_t>> out{{1, 2, 3}};
    filter.Encode(out);
    filter.Tick();
    filter.Close();
    return 0;
}
