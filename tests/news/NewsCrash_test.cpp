// Crash safety: a poster killed at any moment, and a poster whose disk fills, leave a file that
// opens, lists and reads every article that was acknowledged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "NewsFixture.h"
#include "news/CNZCategoryFile.h"
#include "news/UNewsCheck.h"

using NewsImage::U32At;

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

TEST_F(NewsTest, KilledDeletersLeaveEveryLiveArticleAndNoFreedBlockInUse) {
    Create();
    std::set<uint32_t> live;     // acknowledged posts not (yet) deleted
    std::set<uint32_t> deleted;  // acknowledged deletes
    std::mt19937 rng(777);
    for (int round = 0; round < 50; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const std::vector<uint32_t> known(live.begin(), live.end());
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            std::vector<uint32_t> ids = known;
            uint32_t seed = static_cast<uint32_t>(round) * 2246822519u + 7;
            for (;;) {
                seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
                // Each record: the id of a post; or of a delete, with the top bit set.
                uint32_t record = kFailed;
                try {
                    if (ids.size() > 4 && seed % 5 < 2) {
                        size_t at = seed % ids.size();
                        // Said before it is done: a delete the kill interrupts may have
                        // happened, or half happened, without its acknowledgement.
                        uint32_t intent = ids[at] | 0x40000000u;
                        if (::write(fds[1], &intent, sizeof intent) != sizeof intent) ::_exit(1);
                        NZDeleteArticle(file_, ids[at], false);
                        record = ids[at] | 0x80000000u;
                        ids.erase(ids.begin() + static_cast<long>(at));
                    } else {
                        uint32_t parent = ids.empty() || seed % 2 ? 0 : ids[seed % ids.size()];
                        record = Post(parent, "t", "body");
                        ids.push_back(record);
                    }
                } catch (const SError&) {
                    record = kFailed;
                }
                if (::write(fds[1], &record, sizeof record) != sizeof record || record == kFailed)
                    ::_exit(1);
            }
        }
        ::close(fds[1]);
        ::usleep(200 + rng() % 2500);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        uint32_t inDoubt = 0;
        for (uint32_t record : Drain(fds[0])) {
            ASSERT_NE(record, kFailed) << "an operation failed in round " << round;
            uint32_t id = record & 0x3FFFFFFFu;
            if (record & 0x40000000u) {
                inDoubt = id;
            } else if (record & 0x80000000u) {
                inDoubt = 0;
                live.erase(id);
                deleted.insert(id);
            } else {
                live.insert(id);
            }
        }
        ::close(fds[0]);
        live.erase(inDoubt);  // done, half done or not done: not checked from here on
        // Every live article is listed once and reads its own text: none of its blocks was
        // released and handed out again.
        auto list = List();
        std::set<uint32_t> listed;
        for (auto& e : list) ASSERT_TRUE(listed.insert(e.id).second) << "listed twice: " << e.id;
        for (uint32_t id : live) {
            ASSERT_TRUE(listed.count(id)) << "article " << id << " lost, round " << round;
            ASSERT_EQ(Read(id), "body") << id;
        }
        for (auto& e : list) {
            if (!deleted.count(e.id)) continue;
            ASSERT_TRUE(e.flavors.empty()) << "deleted " << e.id << " has data";
        }
    }
    EXPECT_GE(deleted.size(), 20u);
    const uint32_t id = Post(0);
    EXPECT_EQ(U32At(Bytes(), 56), id + 1) << "ids go on from the highest handed out";
}

// The states a kill can leave in the middle of a delete, made by hand: the next change finds
// every live article where it was and finishes what the delete began.
TEST_F(NewsTest, AnInterruptedDeleteIsFinishedAndNeverBreaksItsNeighbours) {
    Create();
    Post(0), Post(0), Post(0);  // 1, 2, 3
    uint32_t b1, b2, b3;
    {
        CNZCategoryFile f(file_, CNZCategoryFile::EMode::kRead);
        b1 = f.NZFindBlock(1), b2 = f.NZFindBlock(2), b3 = f.NZFindBlock(3);
    }
    // Killed right after the write that unlinked 2: 1 leads to 3, but 3 still names 2 before it.
    {
        CNZCategoryFile f(file_, CNZCategoryFile::EMode::kWrite);
        f.WriteLink(b1, 44, b3);
    }
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(Read(2), "text") << "still findable until the delete is done";
    NZDeleteArticle(file_, 3, false);  // its true neighbour is 1, not 2
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(Post(0), 4u);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{1, 4}));
    NZDeleteArticle(file_, 2, false);  // done again: out of the index, blocks released
    EXPECT_SERROR(Read(2), kErrGeneral, 12);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{1, 4}));
    EXPECT_EQ(Read(1), "text");
    EXPECT_EQ(Read(4), "text");
    EXPECT_FALSE(NewsImage::InUse(Bytes(), b2));
    // A reply to an article that a killed delete had unlinked goes to the top level.
    {
        CNZCategoryFile f(file_, CNZCategoryFile::EMode::kWrite);
        f.WriteLink(b1, 44, 0);  // 4 unlinked, header still naming it last
    }
    uint32_t reply = Post(4);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{1, reply}));
    EXPECT_EQ(NZGetArticleData(file_, reply, "text/plain").summary.parentId, 0u);
}

// ---- Kills at each write in turn -------------------------------------------------------------

namespace {

int gWrites = 0;
int gKillAt = 0;

void CountWrite(uint64_t, size_t) {
    if (++gWrites == gKillAt) ::_exit(0);
}

// The writes the operation makes to category files.
int WritesOf(const std::function<void()>& op) {
    gWrites = 0;
    gKillAt = 0;
    CNZCategoryFile::SetWriteHook(&CountWrite);
    op();
    CNZCategoryFile::SetWriteHook(nullptr);
    return gWrites;
}

// Runs the operation in a child process that dies just before its k-th write (1-based).
void KillAtWrite(int k, const std::function<void()>& op) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        gWrites = 0;
        gKillAt = k;
        CNZCategoryFile::SetWriteHook(&CountWrite);
        try {
            op();
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the operation ended before write " << k;
}

std::string Findings(const SNZCheckReport& report) {
    std::string out;
    for (const SNZFinding& f : report.findings)
        out += std::string(NZDamageText(f.kind)) + " (block " + std::to_string(f.block) + ", id " +
               std::to_string(f.id) + ")\n";
    return out;
}

}  // namespace

// A delete with replies killed before any one of its writes is finished by the next writer:
// no reply left listed but unreadable, no stale link, no count off, no block leaked.
TEST_F(NewsTest, ADeleteKilledAtAnyWriteIsFinishedByTheNextWriter) {
    Create();
    Post(0), Post(0), Post(2), Post(2), Post(2), Post(0);  // 1, 2 with replies 3 4 5, 6
    const std::vector<uint8_t> image = Bytes();
    const int writes = WritesOf([&] { NZDeleteArticle(file_, 2, true); });
    ASSERT_GE(writes, 12);
    Install(image);
    KillAtWrite(1, [&] { NZDeleteArticle(file_, 2, true); });
    EXPECT_EQ(Bytes(), image) << "killed before its first write, the delete did nothing";
    for (int k = 2; k <= writes; ++k) {
        SCOPED_TRACE(testing::Message() << "killed before write " << k << " of " << writes);
        Install(image);
        KillAtWrite(k, [&] { NZDeleteArticle(file_, 2, true); });
        for (uint32_t id : {1u, 6u}) EXPECT_EQ(Read(id), "text") << id;
        EXPECT_EQ(Post(1, "after"), 7u);  // the next writer
        EXPECT_EQ(Ids(), (std::vector<uint32_t>{1, 7, 6}));
        EXPECT_EQ(NZReadInfo(file_).articleCount, 3u);
        for (uint32_t id : {1u, 6u, 7u}) EXPECT_EQ(Read(id), "text") << id;
        for (uint32_t id : {2u, 3u, 4u, 5u}) EXPECT_SERROR(Read(id), kErrGeneral, 12);
        const SNZCheckReport report = NZCheckFile(file_);
        EXPECT_TRUE(report.Clean()) << Findings(report);
    }
}

// Every window between two writes of a post, of both kinds of delete and of an index list's
// move: the acknowledged articles stay listed and readable, no released block is still named
// by anything, and after the next writer only leaked blocks may remain (none after a delete).
TEST_F(NewsTest, AKillBetweenAnyTwoWritesKeepsEveryAcknowledgedArticle) {
    // Bucket 1 full at 32 entries (ids 1, 33, ... 993); 33 and 65 reply to 1.
    auto fullBucket = [] {
        std::vector<NewsImage::SArticle> a(32);
        for (uint32_t i = 0; i < 32; ++i) a[i].id = 1 + 32 * i;
        a[1].parent = a[2].parent = 0;
        auto bytes = NewsImage::Build(a);
        NewsImage::PutU32(bytes, 56, 1025);  // the next post lands in bucket 1
        return bytes;
    };
    std::vector<uint32_t> bucketIds;
    for (uint32_t id = 1; id <= 993; id += 32) bucketIds.push_back(id);
    auto without = [](std::vector<uint32_t> ids, const std::vector<uint32_t>& gone) {
        for (uint32_t g : gone) ids.erase(std::find(ids.begin(), ids.end(), g));
        return ids;
    };
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::function<void()> op;
        std::vector<uint32_t> live;  // acknowledged and not being deleted
        bool isDelete;
    } cases[] = {
        {"a reply",
         [this] { Create(), Post(0), Post(1), Post(0); },
         [this] { Post(1); },
         {1, 2, 3},
         false},
        {"a delete that leaves a placeholder",
         [this] { Create(), Post(0), Post(1), Post(0); },
         [this] { NZDeleteArticle(file_, 1, false); },
         {2, 3},
         true},
        {"a delete of a last reply under a placeholder",
         [this] {
             Create(), Post(0), Post(1), Post(0);
             NZDeleteArticle(file_, 1, false);
         },
         [this] { NZDeleteArticle(file_, 2, false); },
         {3},
         true},
        {"a recursive delete",
         [this] { Create(), Post(0), Post(1), Post(2), Post(0); },
         [this] { NZDeleteArticle(file_, 1, true); },
         {4},
         true},
        {"a post that moves its bucket's list", [&] { Install(fullBucket()); }, [this] { Post(0); },
         bucketIds, false},
        {"a delete that rewrites a bucket's list", [&] { Install(fullBucket()); },
         [this] { NZDeleteArticle(file_, 1, true); }, without(bucketIds, {1, 33, 65}), true},
    };
    for (const Case& c : cases) {
        c.setup();
        const std::vector<uint8_t> image = Bytes();
        const int writes = WritesOf([&] { c.op(); });
        for (int k = 1; k <= writes; ++k) {
            SCOPED_TRACE(testing::Message()
                         << c.what << ", killed before write " << k << " of " << writes);
            Install(image);
            KillAtWrite(k, [&] { c.op(); });
            std::set<uint32_t> listed;
            for (uint32_t id : Ids()) listed.insert(id);
            for (uint32_t id : c.live) {
                EXPECT_TRUE(listed.count(id)) << id;
                EXPECT_FALSE(Read(id).empty()) << id;
            }
            SNZCheckReport report = NZCheckFile(file_);
            EXPECT_EQ(report.Count(ENZDamage::kFreeBlockInUse), 0u) << Findings(report);
            EXPECT_EQ(report.Count(ENZDamage::kSharedBlock), 0u) << Findings(report);
            Post(0, "next");
            report = NZCheckFile(file_);
            // A killed post may leave its record unlinked (leaked, its index entry stray) or
            // its count one short; a killed delete is finished whole.
            if (c.isDelete) {
                EXPECT_TRUE(report.Clean()) << Findings(report);
            } else {
                EXPECT_EQ(report.Count(ENZDamage::kFreeBlockInUse), 0u) << Findings(report);
                EXPECT_EQ(report.Count(ENZDamage::kUnreadable), 0u) << Findings(report);
            }
            for (uint32_t id : c.live) EXPECT_FALSE(Read(id).empty()) << id;
        }
        ::unlink(file_.path.c_str());
    }
}
