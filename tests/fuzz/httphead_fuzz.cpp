// Request heads as arbitrary bytes, fed in pieces whose sizes come from the input: the reader
// never takes more than the cap, a finished head uses only bytes it was given, and a target it
// read resolves either to nothing or to a relative path with no way out of the web folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "web/UHttpAnswer.h"
#include "web/UHttpHead.h"
#include "web/UWebPath.h"

namespace {

void CheckPath(const std::string& target) {
    std::optional<SWebPath> p = UWebPath::Resolve(target);
    if (!p) return;
    const std::string& f = p->file;
    if (f.empty() || f.front() == '/' || f.find('\0') != std::string::npos ||
        f.find('\\') != std::string::npos)
        std::abort();
    size_t start = 0;
    while (start <= f.size()) {
        size_t slash = f.find('/', start);
        std::string segment = f.substr(start, slash - start);
        if (segment.empty() || segment == "." || segment == ".." || segment.front() == '.')
            std::abort();
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 64;  // the first byte picks the piece size
    std::vector<uint8_t> input(data + 1, data + size);
    CHttpHeadReader reader;
    size_t at = 0;
    while (at < input.size()) {
        const size_t n = std::min(step, input.size() - at);
        std::vector<uint8_t> piece(input.begin() + at, input.begin() + at + n);
        size_t used = 0;
        CHttpHeadReader::EStatus status = reader.Feed(piece, used);
        if (reader.Fed() > CHttpHeadReader::kMaxHead) std::abort();
        if (status == CHttpHeadReader::EStatus::kMore) {
            at += n;
            continue;
        }
        if (status != CHttpHeadReader::EStatus::kDone) {
            reader.Reset();
            at += n;
            continue;
        }
        if (used > n) std::abort();
        const SHttpHead& head = reader.Head();
        for (const auto& [name, value] : head.headers)
            for (char c : value)
                if (c == '\r' || c == '\n' || c == '\0') std::abort();
        CheckPath(head.target);
        if (const std::string* tags = head.Find("if-none-match"))
            (void)UHttpAnswer::MatchesETag(*tags, "\"1-2-3\"");
        at += used == 0 ? n : used;
        reader.Reset();
    }
    CheckPath(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
