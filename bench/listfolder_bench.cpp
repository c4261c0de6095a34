// ListFolder on a folder of 10,000 files, the file-list transaction's reply built from it, and
// for comparison in the same run a bare readdir of the same folder.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "files/UFolderListing.h"
#include "handlers/files/UFileHandlers.h"
#include "protocol/UFieldData.h"

namespace {

constexpr int kFiles = 10000;

// A folder of kFiles small files with mixed extensions, made once and removed at exit.
const std::string& BigFolder() {
    static const std::string path = [] {
        char pattern[] = "/tmp/corvane-listbench-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        const char* extensions[] = {".txt", ".jpg", ".mp3", ".zip", "", ".cpf", ".doc", ".jpeg"};
        for (int i = 0; i < kFiles; ++i) {
            std::string name =
                std::string(pattern) + "/file number " + std::to_string(i) + extensions[i % 8];
            int fd = ::open(name.c_str(), O_CREAT | O_WRONLY, 0644);
            if (fd < 0) std::abort();
            if (::write(fd, "x", static_cast<size_t>(i % 2)) < 0) std::abort();
            ::close(fd);
        }
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(BigFolder(), ec);
        });
        return std::string(pattern);
    }();
    return path;
}

void BM_ListFolder10000(benchmark::State& state) {
    SFileRef folder(BigFolder());
    size_t entries = 0;
    for (auto _ : state) {
        auto listing = UFileSys::ListFolder(folder);
        entries = listing.size();
        benchmark::DoNotOptimize(listing.data());
    }
    if (entries != kFiles) state.SkipWithError("wrong entry count");
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ListFolder10000)->Unit(benchmark::kMillisecond);

void BM_CountFolderItems10000(benchmark::State& state) {
    SFileRef folder(BigFolder());
    for (auto _ : state) benchmark::DoNotOptimize(UFileSys::CountFolderItems(folder));
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_CountFolderItems10000)->Unit(benchmark::kMillisecond);

// What txGetFileList does for such a folder: the listing and its reply fields.
void BM_FileListReply10000(benchmark::State& state) {
    SFileRef folder(BigFolder());
    size_t bytes = 0;
    for (auto _ : state) {
        UFieldData reply;
        UFileHandlers::AddListEntries(reply, UFileSys::ListFolder(folder), false);
        bytes = reply.GetBuffer().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FileListReply10000)->Unit(benchmark::kMillisecond);

// The floor: reading the names alone.
void BM_PlainReaddir10000(benchmark::State& state) {
    const std::string& path = BigFolder();
    for (auto _ : state) {
        DIR* dir = ::opendir(path.c_str());
        size_t n = 0;
        while (dirent* d = ::readdir(dir)) n += d->d_name[0] != 0;
        ::closedir(dir);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_PlainReaddir10000)->Unit(benchmark::kMillisecond);

}  // namespace
