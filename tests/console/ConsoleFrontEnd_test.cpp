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
#include "support/TestClient.h"
#include "support/UClock.h"

namespace {

// A plain connection from 127.0.0.x to the server (the handshake is not needed to count).
int Connect(uint16_t port, int source) {
    return ConnectLoopback(port, ("127.0.0." + std::to_string(source)).c_str());
}

class ConsoleFrontEnd : public ::testing::Test {
protected:
    ConsoleFrontEnd() {
        ULog::SetSink(&console);
        // A port found free can be taken by another test's server before this one binds it:
        // then the server is made again on another.
        for (int attempt = 0; attempt < 5 && !(app && app->Listening()); ++attempt) {
            app.reset();
            port = CServerHarness::FreePortPair();
            SPreferences prefs;
            prefs.serverPort = port;
            UPreferences::WritePreferences(folder.Path(), prefs);
            SServerEnvironment env;
            env.folder = folder.Path();
            env.clock = &clock;
            env.frontEnd = &console;
            app = std::make_unique<CMyApplication>(env);
            console.Attach(*app);
            app->Startup();
        }
    }
    ~ConsoleFrontEnd() override {
        for (int fd : open) ::close(fd);
        app.reset();
        ULog::SetSink(nullptr);
    }
    void OpenConnections(int count) {
        for (int i = 0; i < count; ++i) {
            // Each from another address: neither the five-per-address rule nor the
            // connection-flood rule refuses them.
            int fd = Connect(port, 2 + (nextSource_++ % 200));
            ASSERT_GE(fd, 0);
            open.push_back(fd);
        }
    }
    void CloseConnections(int count) {
        for (int i = 0; i < count; ++i) {
            ::close(open.front());
            open.erase(open.begin());
        }
    }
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

// On an 80 x 24 terminal the log's date column stays clear of the tools window.
TEST_F(ConsoleFrontEnd, At80By24TheToolsWindowLeavesTheLogsTimesInView) {
    CDesktop& desktop = console.Desktop();
    desktop.SetScreenSize(80, 24);
    const SRect tools = console.Tools().frame;
    const SRect log = console.LogWindow().frame;
    EXPECT_GE(log.x, tools.x + tools.w);
    EXPECT_LE(log.x + log.w, 80);
    CBufferPainter screen(80, 24);
    desktop.Draw(screen);
    // The first log line starts with its date: it shows in full beside the tools window.
    const std::string line = screen.Line(log.y + 1);
    const std::string first = console.LogWindow().Log().Text().substr(1, 8);
    EXPECT_NE(line.find(first), std::string::npos) << line;
}

TEST_F(ConsoleFrontEnd, AfterAShrinkAndARegrowTheLastLayoutThatFitIsKeptAndSaved) {
    CDesktop& desktop = console.Desktop();
    desktop.SetScreenSize(120, 50);
    desktop.Show(&console.Stats());
    desktop.MoveTo(&console.Stats(), 70, 30);
    desktop.MoveTo(&console.LogWindow(), 20, 2);
    desktop.SetScreenSize(40, 12);
    desktop.Hide(&console.Stats());  // saves while the screen is small
    desktop.Show(&console.Stats());
    const SPreferences& prefs = app->Preferences();
    EXPECT_EQ(prefs.windowFrames[kFrameStats].left, 70);
    EXPECT_EQ(prefs.windowFrames[kFrameStats].top, 30);
    EXPECT_EQ(prefs.windowFrames[kFrameLog].left, 20);
    desktop.SetScreenSize(120, 50);
    EXPECT_EQ(console.Stats().frame.x, 70);
    EXPECT_EQ(console.Stats().frame.y, 30);
    EXPECT_EQ(console.LogWindow().frame.x, 20);
    EXPECT_EQ(console.LogWindow().frame.y, 2);
}

TEST_F(ConsoleFrontEnd, TheToolsWindowsLettersWorkWithTheLogInFront) {
    CDesktop& desktop = console.Desktop();
    desktop.SetScreenSize(120, 50);
    desktop.BringToFront(&console.LogWindow());
    ASSERT_TRUE(desktop.IsFront(&console.LogWindow()));
    desktop.HandleKey(SKey{'s', false});  // "Statistics"
    EXPECT_TRUE(console.Stats().visible);
    EXPECT_TRUE(desktop.IsFront(&console.Stats()));
    desktop.HandleKey(SKey{'l', false});  // "Log"
    EXPECT_TRUE(desktop.IsFront(&console.LogWindow()));
    EXPECT_NE(desktop.helpText.find("q Quit"), std::string::npos);
    EXPECT_NE(desktop.helpText.find("F1"), std::string::npos);
}

}  // namespace
