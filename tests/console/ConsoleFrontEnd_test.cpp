// The console front end behind the real server core, without a terminal: the statistics
// window follows the server's counters, and the log window gets the server's lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "console/CConsoleFrontEnd.h"
#include "core/CMyApplication.h"
#include "persistence/ULog.h"
#include "persistence/UPreferences.h"
#include "platform/UEventLoop.h"
#include "support/ServerHarness.h"
#include "support/TempFolder.h"
#include "support/UClock.h"

namespace {

// A plain connection from 127.0.0.x to the server (the handshake is not needed to count).
int Connect(uint16_t port, int source) {
    // Returns a descriptor the caller must close, or -1 when the connection fails. Binding before
    // connecting picks the source address; the local port stays 0, so the system chooses a free
    // one.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(source));
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs the application on a temporary folder and a fake clock, with the console as its front end.
// The tests turn the event loop themselves through Shows, so counters are awaited and not read
// straight after a connect.
class ConsoleFrontEnd : public ::testing::Test {
protected:
    ConsoleFrontEnd() {
        port = CServerHarness::FreePortPair();
        SPreferences prefs;
        prefs.serverPort = port;
        // The environment carries only the folder, not the port, so the preferences have to be on
        // disk before the application starts.
        UPreferences::WritePreferences(folder.Path(), prefs);
        // Set before the application exists, so that its very first log line reaches the log
        // window.
        ULog::SetSink(&console);
        SServerEnvironment env;
        env.folder = folder.Path();
        env.clock = &clock;
        env.frontEnd = &console;
        app = std::make_unique<CMyApplication>(env);
        console.Attach(*app);
        app->Startup();
    }
    ~ConsoleFrontEnd() override {
        for (int fd : open) ::close(fd);
        // The application goes while the console it points to is still alive. The sink is cleared
        // last, because the log would otherwise keep a pointer to a destroyed console.
        app.reset();
        ULog::SetSink(nullptr);
    }
    void OpenConnections(int count) {
        for (int i = 0; i < count; ++i) {
            // Each from another address: neither the five-per-address rule nor the
            // connection-flood rule refuses them.
            int fd = Connect(port, 2 + (nextSource_++ % 200));
            // A failed assertion leaves only this helper, not the test that called it. Sources run
            // from 2 to 201 before they repeat, so the 70 connections below all differ.
            ASSERT_GE(fd, 0);
            open.push_back(fd);
        }
    }
    // Closes the oldest connections first and forgets them, so the destructor does not close the
    // same descriptor again. At least count connections must be open.
    void CloseConnections(int count) {
        for (int i = 0; i < count; ++i) {
            ::close(open.front());
            open.erase(open.begin());
        }
    }
    // Runs the event loop until the row shows the value or the time limit passes.
    bool Shows(size_t row, const std::string& value) {
        return UEventLoop::RunUntil([&] { return console.Stats().Value(row) == value; }, 10000);
    }

    CTempFolder folder;
    CFakeClock clock;
    CConsoleFrontEnd console;
    std::unique_ptr<CMyApplication> app;
    uint16_t port = 0;
    std::vector<int> open;

private:
    int nextSource_ = 0;
};

TEST_F(ConsoleFrontEnd, StatisticsAfterSeventyConnectionsAndSixtyDisconnections) {
    // Each step waits for its count before the next begins. Otherwise closings and openings could
    // overlap and the peak would vary. The count goes 20, 5, 55, 10, while the total of opened
    // connections is 20 + 50 = 70.
    OpenConnections(20);
    ASSERT_TRUE(Shows(0, "20"));
    CloseConnections(15);
    ASSERT_TRUE(Shows(0, "5"));
    OpenConnections(50);  // 55 at once: the peak
    ASSERT_TRUE(Shows(0, "55"));
    CloseConnections(45);
    ASSERT_TRUE(Shows(0, "10"));
    EXPECT_EQ(console.Stats().Value(4), "55");  // "Connection Peak:"
    EXPECT_EQ(console.Stats().Value(5), "70");  // "Connection Counter:"
}

TEST_F(ConsoleFrontEnd, TheLogWindowGetsTheServersLines) {
    const std::string& text = console.LogWindow().Log().Text();
    EXPECT_EQ(text.find("CV Serv v1.5.5 0616"), 22u);  // the first line, after the date
    EXPECT_NE(text.find("Corvane Server started"), std::string::npos);
}

TEST_F(ConsoleFrontEnd, WindowFramesAndVisibilityGoIntoThePreferences) {
    CDesktop& desktop = console.Desktop();
    desktop.SetScreenSize(120, 50);
    desktop.MoveTo(&console.Stats(), 30, 20);
    desktop.Hide(&console.LogWindow());
    const SPreferences& prefs = app->Preferences();
    EXPECT_EQ(prefs.windowFrames[kFrameStats].left, 30);
    EXPECT_EQ(prefs.windowFrames[kFrameStats].top, 20);
    // Preferences store a frame by its edges, while a window holds its width, so the right edge is
    // 30 plus the width.
    EXPECT_EQ(prefs.windowFrames[kFrameStats].right, 30 + console.Stats().frame.w);
    EXPECT_FALSE(prefs.windowVisibility & kVisibleLog);
    console.DoWindowCommand(102);  // "Log" shows it again
    EXPECT_TRUE(console.LogWindow().visible);
    EXPECT_TRUE(app->Preferences().windowVisibility & kVisibleLog);
}

}  // namespace
