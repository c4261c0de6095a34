// Arbitrary bytes as a news category file, then every article operation on it: summary, list,
// reads, a post (top level and reply), a flavor, deletes with and without replies, and the list
// again. Each ends in a result or an SError; none may crash, walk forever (the fuzzer's
// time-out) or write far outside what the file's bitmap can describe.
//
// Input: byte 0 chooses the ids and flags of the operations, byte 1 the flavor's length; the
// rest is the file. Seeds are small valid files (tests/fuzz/seeds/news_fuzz).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ScratchFile.h"
#include "news/UNewsArticles.h"
#include "news/UNewsCategory.h"
#include "news/UNewsCheck.h"
#include "support/SError.h"

namespace {

// Far more than a file of a few kilobytes can legitimately grow to in these few operations,
// far less than a write at a wild offset would make it.
constexpr off_t kMaxSize = off_t{512} << 20;

const std::string& FilePath() { return ScratchFilePath("news"); }

template <class F>
void Attempt(F&& op) {
    try {
        op();
    } catch (const SError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t choice = data[0];
    const std::vector<uint8_t> flavor(static_cast<size_t>(data[1]) * 3, 0x41);
    const std::string& path = FilePath();
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) std::abort();
    if (size > 2 && ::write(fd, data + 2, size - 2) != static_cast<ssize_t>(size - 2)) std::abort();
    ::close(fd);

    const SFileRef file(path);
    const uint32_t id = 1 + (choice & 7);
    Attempt([&] { NZReadInfo(file); });
    Attempt([&] { NZGetArticleList(file); });
    Attempt([&] { NZGetArticleList(file, 200); });
    Attempt([&] { NZGetArticleData(file, id, "text/plain"); });
    Attempt([&] { NZGetArticleData(file, 1, "text/plain"); });
    Attempt([&] {
        NZAddArticle(file, (choice & 8) ? id : 0, "t", "p", 0, SDateStamp{2026, 0, 0},
                     SNZFlavor{"text/plain", flavor});
    });
    Attempt([&] { NZAddFlavor(file, id, "text/html", flavor); });
    Attempt([&] { NZDeleteArticle(file, 1 + ((choice >> 4) & 7), (choice & 0x80) != 0); });
    Attempt([&] { NZDeleteArticle(file, id, false); });
    Attempt([&] { NZGetArticleList(file); });
    Attempt([&] { NZCheckFile(file); });
    Attempt([&] { NZRepairFile(file); });
    Attempt([&] { NZCheckFile(file); });

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size > kMaxSize) std::abort();
    return 0;
}
