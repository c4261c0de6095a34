// Arbitrary bytes as an incoming flattened stream, delivered in arbitrary pieces into a
// temporary partial file (new, or resumed after 100 bytes). Whatever the pieces, the file and
// the outcome are those of the whole stream consumed at once; an error, once raised, is raised
// again for any later bytes; nothing is ever written before the base offset.
//
// Input: byte 0 seeds the piece sizes, byte 1 bit 0 chooses a resumed upload, the rest is the
// stream.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ScratchFile.h"
#include "files/UFlattenedFile.h"

namespace {

constexpr size_t kPrefix = 100;

const std::string& PartialPath() { return ScratchFilePath("unflatten"); }

struct SOutcome {
    std::optional<std::pair<int16_t, int16_t>> error;
    std::vector<uint8_t> file;
};

std::vector<uint8_t> Prefix() {
    std::vector<uint8_t> p(kPrefix);
    for (size_t i = 0; i < kPrefix; ++i) p[i] = static_cast<uint8_t>(0xA0 ^ i);
    return p;
}

// The whole stream at once into memory.
SOutcome Model(const uint8_t* stream, size_t size, bool resume) {
    SOutcome out;
    if (resume) out.file = Prefix();
    SUnflattenState s;
    UFlattenedFile::PrepareUnflatten(s, resume ? kPrefix : 0);
    try {
        UFlattenedFile::Consume(s, stream, size,
                                [&](uint64_t offset, const uint8_t* data, size_t n) {
                                    if (offset < s.baseOffset) std::abort();
                                    if (out.file.size() < offset + n) out.file.resize(offset + n);
                                    std::memcpy(out.file.data() + offset, data, n);
                                });
    } catch (const SError& e) {
        out.error = std::make_pair(e.type, e.id);
    }
    return out;
}

std::vector<uint8_t> ReadBack(const std::string& path) {
    std::vector<uint8_t> bytes;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) std::abort();
    uint8_t buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    ::close(fd);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint32_t seed = data[0] * 2654435761u + 1;
    bool resume = data[1] & 1;
    const uint8_t* stream = data + 2;
    size_t length = size - 2;

    const std::string& path = PartialPath();
    if (::truncate(path.c_str(), 0) != 0) std::abort();
    if (resume) {
        int fd = ::open(path.c_str(), O_WRONLY);
        auto prefix = Prefix();
        if (fd < 0 || ::pwrite(fd, prefix.data(), prefix.size(), 0) != ssize_t(kPrefix))
            std::abort();
        ::close(fd);
    }

    SOutcome expected = Model(stream, length, resume);
    SOutcome got;
    {
        SFileRef ref(path);
        if (resume) {
            auto rflt = UFileSys::OpenForResume(ref);
            if (UFlattenedFile::ParseResumeData(rflt).dataHeld != kPrefix) std::abort();
        } else {
            UFileSys::OpenForUnflatten(ref);
        }
        size_t at = 0;
        while (at < length) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            size_t piece = 1 + seed % (1u << (seed >> 28));  // 1 to 32768 bytes
            piece = std::min(piece, length - at);
            try {
                UFileSys::ProcessUnflatten(ref, stream + at, piece);
            } catch (const SError& e) {
                got.error = std::make_pair(e.type, e.id);
                break;
            }
            at += piece;
        }
        if (got.error) {
            uint8_t more = 0;
            try {
                UFileSys::ProcessUnflatten(ref, &more, 1);
                std::abort();  // an error must stay
            } catch (const SError& e) {
                if (std::make_pair(e.type, e.id) != *got.error) std::abort();
            }
            UFileSys::ProcessUnflatten(ref, &more, 0);  // length 0 does nothing
        }
    }
    got.file = ReadBack(path);
    if (got.error != expected.error) std::abort();
    if (got.file != expected.file) std::abort();
    return 0;
}
