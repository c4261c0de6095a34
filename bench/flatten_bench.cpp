// ReadFlattened into 256 KiB chunks from a large file, against plain read() of the same file in
// the same run: the stream's cost over the bare copy out of the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "files/UFlattenedFile.h"

namespace {

constexpr size_t kFileSize = size_t{256} << 20;
constexpr size_t kChunk = size_t{256} << 10;

// A 256 MiB file in a fresh temporary folder, made once and removed at exit.
const std::string& LargeFile() {
    static const std::string path = [] {
        const char* base = getenv("TMPDIR");
        static std::string folder = std::string(base && *base ? base : "/tmp") + "/flatten-XXXXXX";
        if (!mkdtemp(folder.data())) std::abort();
        static std::string file = folder + "/large.dat";
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) std::abort();
        std::vector<uint8_t> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);
        for (size_t done = 0; done < kFileSize; done += block.size())
            if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) std::abort();
        ::close(fd);
        std::atexit([] {
            ::unlink(file.c_str());
            ::rmdir(folder.c_str());
        });
        return file;
    }();
    return path;
}

void BM_ReadFlattened(benchmark::State& state) {
    const std::string& path = LargeFile();
    std::vector<uint8_t> buf(kChunk);
    uint64_t total = 0;
    for (auto _ : state) {
        SFileRef ref(path);
        UFileSys::BeginFlatten(ref);
        size_t n;
        do {
            n = UFileSys::ReadFlattened(ref, buf.data(), buf.size());
            total += n;
            benchmark::DoNotOptimize(buf.data());
        } while (n == buf.size());
        UFileSys::Close(ref);
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
}

void BM_PlainRead(benchmark::State& state) {
    const std::string& path = LargeFile();
    std::vector<uint8_t> buf(kChunk);
    uint64_t total = 0;
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::abort();
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
            total += static_cast<uint64_t>(n);
            benchmark::DoNotOptimize(buf.data());
        }
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
}

}  // namespace

// Plain read first also warms the page cache for both.
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFlattened)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);
