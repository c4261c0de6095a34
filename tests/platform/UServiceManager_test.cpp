#include "platform/UServiceManager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/TempFolder.h"

namespace {

// A datagram socket standing in for the service manager, at a path or in the abstract
// namespace; $NOTIFY_SOCKET names it for the duration of the test.
class CFakeManager {
public:
    // The name must fit into sun_path, as the copy has no bound of its own.
    explicit CFakeManager(const std::string& name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        // On Linux a leading zero byte marks an abstract name, written as '@' in the variable.
        if (name[0] == '@') address.sun_path[0] = '\0';
        // The exact length matters: with the whole structure, trailing zeros would become part of
        // an abstract name.
        socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size));
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    }
    ~CFakeManager() {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(fd_);
    }
    // Does not wait, so a missing message gives an empty string instead of a hang. A local
    // datagram is already queued when the send returns.
    std::string Receive() {
        char buffer[256];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

private:
    int fd_ = -1;
};

TEST(ServiceManager, ReadinessReachesTheSocketNamedByTheEnvironment) {
    CTempFolder folder;
    // The process id keeps parallel runs apart, since abstract names are not tied to a folder.
    for (const std::string& name :
         {folder.Path() + "/notify", "@corvane-test-" + std::to_string(::getpid())}) {
        SCOPED_TRACE(name);
        CFakeManager manager(name);
        UServiceManager::Notify("READY=1");
        EXPECT_EQ("READY=1", manager.Receive());
        UServiceManager::Notify("STOPPING=1");
        EXPECT_EQ("STOPPING=1", manager.Receive());
    }
}

// A socket is listening in both cases, but nothing names it in the way the protocol asks: it
// must receive nothing.
TEST(ServiceManager, WithoutAManagerNotifyingDoesNothing) {
    CTempFolder folder;
    CFakeManager manager(folder.Path() + "/notify");
    ::unsetenv("NOTIFY_SOCKET");
    UServiceManager::Notify("READY=1");
    EXPECT_EQ("", manager.Receive());

    // The same socket by a relative name, from its own folder: neither a path nor abstract.
    char previous[4096];
    ASSERT_NE(nullptr, ::getcwd(previous, sizeof previous));
    ASSERT_EQ(0, ::chdir(folder.Path().c_str()));
    ::setenv("NOTIFY_SOCKET", "notify", 1);
    UServiceManager::Notify("READY=1");
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_EQ(0, ::chdir(previous));
    EXPECT_EQ("", manager.Receive());
}

TEST(FolderLock, OneHolderAtATimeAndFreeOnceLetGo) {
    CTempFolder folder;
    EXPECT_FALSE(UServiceManager::FolderLocked(folder.Path()));  // no lock file yet
    {
        UServiceManager::CFolderLock first;
        ASSERT_TRUE(first.Acquire(folder.Path()));
        EXPECT_TRUE(UServiceManager::FolderLocked(folder.Path()));
        UServiceManager::CFolderLock second;
        // Both objects live in one process, so the refusal must work between holders and not just
        // between processes, which plain POSIX record locks would not give.
        EXPECT_FALSE(second.Acquire(folder.Path()));
        EXPECT_FALSE(second.Held());
        // Asking leaves the holder's lock in place.
        EXPECT_TRUE(UServiceManager::FolderLocked(folder.Path()));
    }
    EXPECT_FALSE(UServiceManager::FolderLocked(folder.Path()));
    UServiceManager::CFolderLock again;
    EXPECT_TRUE(again.Acquire(folder.Path()));
}

TEST(FolderLock, ALinkUnderTheLockNameIsNotFollowed) {
    CTempFolder folder;
    const std::string target = folder.Path() + "/elsewhere";
    ASSERT_EQ(0, ::symlink(target.c_str(),
                           (folder.Path() + "/" + UServiceManager::kLockFileName).c_str()));
    UServiceManager::CFolderLock lock;
    EXPECT_ANY_THROW(lock.Acquire(folder.Path()));
    // The link points at nothing, so following it while creating the lock file would have made the
    // target appear.
    EXPECT_NE(0, ::access(target.c_str(), F_OK));
}

}  // namespace
