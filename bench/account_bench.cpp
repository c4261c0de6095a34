// What a login costs the server's one thread: one Argon2id hash with the store's limits, for
// a right or wrong password and for an account that does not exist.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "accounts/UAccounts.h"
#include "accounts/UPassword.h"

namespace {

// A server folder with one hashed and one plain-form account, removed at exit.
struct SBenchFolder {
    std::string path;
    SBenchFolder() {
        std::string pattern = "/tmp/corvane-bench-XXXXXX";
        path = ::mkdtemp(pattern.data()) ? pattern : "/tmp";
        std::filesystem::create_directory(path + "/Users");
        SAccountRecord r;
        r.login = "alice";
        UAccountRecord::SetPassword(r, "secret");
        UAccounts::CreateAccount(path, r);
    }
    ~SBenchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

SBenchFolder& Folder() {
    static SBenchFolder folder;
    return folder;
}

void BM_Hash(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(UPassword::Hash("secret"));
}
BENCHMARK(BM_Hash)->Unit(benchmark::kMillisecond);

void BM_LoginRightPassword(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(UAccounts::CheckLogin(Folder().path, "alice", "secret"));
}
BENCHMARK(BM_LoginRightPassword)->Unit(benchmark::kMillisecond);

void BM_LoginWrongPassword(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(UAccounts::CheckLogin(Folder().path, "alice", "wrong"));
}
BENCHMARK(BM_LoginWrongPassword)->Unit(benchmark::kMillisecond);

void BM_LoginUnknownAccount(benchmark::State& state) {
    UPassword::SpendOneHash("");  // the dummy hash is made once, before timing
    for (auto _ : state)
        benchmark::DoNotOptimize(UAccounts::CheckLogin(Folder().path, "nobody", "secret"));
}
BENCHMARK(BM_LoginUnknownAccount)->Unit(benchmark::kMillisecond);

}  // namespace
