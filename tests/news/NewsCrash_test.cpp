// Crash safety: a poster killed at any moment, and a poster whose disk fills, leave a file that
// opens, lists and reads every article that was acknowledged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "NewsFixture.h"

namespace {

constexpr uint32_t kFailed = 0xFFFFFFFFu;

std::vector<uint32_t> Drain(int fd) {
    std::vector<uint32_t> ids;
    uint32_t id;
    while (::read(fd, &id, sizeof id) == sizeof id) ids.push_back(id);
    return ids;
}

}  // namespace

TEST_F(NewsTest, KilledPostersLeaveEveryAcknowledgedArticleListedAndReadable) {
    Create();
    std::set<uint32_t> acked;
    std::mt19937 rng(20261225);
    for (int round = 0; round < 60; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const std::vector<uint32_t> known(acked.begin(), acked.end());
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            std::vector<uint32_t> ids = known;
            uint32_t seed = static_cast<uint32_t>(round) * 2654435761u + 1;
            std::string text(700 + round * 10, 'x');
            for (;;) {
                seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
                uint32_t parent = ids.empty() || seed % 3 == 0 ? 0 : ids[seed % ids.size()];
                uint32_t id = kFailed;
                try {
                    id = Post(parent, "title", text);
                } catch (const SError&) {
                }
                if (::write(fds[1], &id, sizeof id) != sizeof id || id == kFailed) ::_exit(1);
                ids.push_back(id);
            }
        }
        ::close(fds[1]);
        ::usleep(200 + rng() % 3000);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::vector<uint32_t> fresh = Drain(fds[0]);
        ::close(fds[0]);
        for (uint32_t id : fresh) ASSERT_NE(id, kFailed) << "a post failed in round " << round;
        acked.insert(fresh.begin(), fresh.end());

        std::vector<uint32_t> listed = Ids();
        std::set<uint32_t> inList(listed.begin(), listed.end());
        ASSERT_EQ(inList.size(), listed.size()) << "an article listed twice";
        for (uint32_t id : acked)
            ASSERT_TRUE(inList.count(id)) << "article " << id << " lost, round " << round;
        for (uint32_t id : fresh) ASSERT_EQ(Read(id).size(), 700u + round * 10) << id;
        for (int k = 0; k < 20 && !known.empty(); ++k) {
            uint32_t id = known[rng() % known.size()];
            ASSERT_FALSE(Read(id).empty()) << id;
        }
    }
    EXPECT_GE(acked.size(), 60u);
    // Still a working file: a post after the last kill lands at the end.
    uint32_t id = Post(0);
    EXPECT_EQ(Ids().back(), id);
}

TEST_F(NewsTest, AFullDiskFailsThePostAndKeepsEveryEarlierArticle) {
    Create();
    for (int i = 0; i < 20; ++i)
        Post(i % 2 ? static_cast<uint32_t>(i) : 0, "before", std::string(1024, 'b'));
    struct stat st {};
    ASSERT_EQ(::stat(file_.path.c_str(), &st), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails (EFBIG) instead
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(st.st_size + 40 * 1024 + 100);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
        for (uint32_t i = 0;; ++i) {
            uint32_t id;
            try {
                id = Post(i % 2 ? 21 : 0, "during", std::string(1024, 'd'));
            } catch (const SError&) {
                id = kFailed;
            }
            if (::write(fds[1], &id, sizeof id) != sizeof id) ::_exit(2);
            if (id == kFailed) ::_exit(0);
        }
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::vector<uint32_t> got = Drain(fds[0]);
    ::close(fds[0]);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.back(), kFailed) << "the post that did not fit reported an error";
    got.pop_back();
    std::vector<uint32_t> listed = Ids();
    std::set<uint32_t> inList(listed.begin(), listed.end());
    for (uint32_t id = 1; id <= 20; ++id) {
        EXPECT_TRUE(inList.count(id));
        EXPECT_EQ(Read(id), std::string(1024, 'b'));
    }
    for (uint32_t id : got) {
        EXPECT_TRUE(inList.count(id));
        EXPECT_EQ(Read(id), std::string(1024, 'd'));
    }
    EXPECT_EQ(inList.size(), 20 + got.size());
    // With room again the file takes posts.
    uint32_t id = Post(0, "after", "a");
    EXPECT_EQ(Ids().back(), id);
    EXPECT_EQ(Read(id), "a");
}
