// News category files: posting 10,000 articles of 1 KiB (a third top level, the rest replies to
// a random earlier article), listing a category, and reading random articles, at 1,000 and
// 10,000 articles side by side (reads also at 100,000), with the bare pread of one block of the
// same file as the yardstick. A read finds its article through the id index and must not grow with
// the file.
//
//   build/bench/news_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "news/UNewsArticles.h"
#include "news/UNewsCategory.h"

namespace {

constexpr size_t kArticleBytes = 1024;

std::string TempFolder() {
    static const std::string folder = [] {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/news-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        return pattern;
    }();
    return folder;
}

// Posts `count` articles into a new file at `path`.
void Fill(const SFileRef& file, uint32_t count, uint32_t seed) {
    ::unlink(file.path.c_str());
    NZCreateFile(file, "Bench", "");
    std::mt19937 rng(seed);
    const std::vector<uint8_t> text(kArticleBytes, 'n');
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t parent = (i == 0 || rng() % 3 == 0) ? 0 : 1 + rng() % i;
        NZAddArticle(file, parent, "A title of some length", "poster", 0, SDateStamp{2026, 0, 0},
                     SNZFlavor{"text/plain", text});
    }
}

// Files of 1,000 and 10,000 articles, made once.
const SFileRef& Category(uint32_t count) {
    static std::map<uint32_t, SFileRef> files;
    auto it = files.find(count);
    if (it == files.end()) {
        SFileRef file(TempFolder() + "/c" + std::to_string(count) + ".cnz");
        Fill(file, count, 7);
        it = files.emplace(count, file).first;
    }
    return it->second;
}

void BM_Post10000(benchmark::State& state) {
    const SFileRef file(TempFolder() + "/post.cnz");
    for (auto _ : state) Fill(file, 10000, 11);
    state.SetItemsProcessed(state.iterations() * 10000);
    const off_t size = ::lseek(::open(file.path.c_str(), O_RDONLY), 0, SEEK_END);
    state.counters["file_bytes"] = static_cast<double>(size);
    state.counters["file_per_article_byte"] = static_cast<double>(size) / (10000.0 * kArticleBytes);
}
BENCHMARK(BM_Post10000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_List(benchmark::State& state) {
    const SFileRef& file = Category(static_cast<uint32_t>(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) bytes = NZGetArticleList(file).size();
    state.counters["list_bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_List)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_Read1000Random(benchmark::State& state) {
    const auto count = static_cast<uint32_t>(state.range(0));
    const SFileRef& file = Category(count);
    std::mt19937 rng(3);
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            auto got = NZGetArticleData(file, 1 + rng() % count, "text/plain");
            benchmark::DoNotOptimize(got.data.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);  // items/s: reads per second
}
BENCHMARK(BM_Read1000Random)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The yardstick: open, one 256-byte pread at a random block, close.
void BM_BareOpenPreadClose(benchmark::State& state) {
    const auto count = static_cast<uint32_t>(state.range(0));
    const SFileRef& file = Category(count);
    std::mt19937 rng(5);
    char block[256];
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
            benchmark::DoNotOptimize(::pread(fd, block, sizeof block, 512 + 256 * (rng() % count)));
            ::close(fd);
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_BareOpenPreadClose)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
