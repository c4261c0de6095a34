// The real console in a real terminal: the server runs in a tmux pane, the test types into it
// (send-keys) and reads the screen (capture-pane), and a test client checks what reached the
// network. Skipped where tmux is not installed (scripts/install-deps.sh installs it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "accounts/UAccountRecord.h"
#include "accounts/UAccounts.h"
#include "persistence/UPreferences.h"
#include "support/ProtocolNumbers.h"
#include "support/ServerHarness.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"

namespace {

std::string Run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

bool HaveTmux() { return std::system("command -v tmux > /dev/null 2>&1") == 0; }

// One tmux server of the test's own (its own socket), one session running the server.
class CTmuxConsole {
public:
    CTmuxConsole(const std::string& folder, const std::string& program)
        : socket_("corvane-console-test-" + std::to_string(::getpid())) {
        // The pane's command: the server in its folder, with leak checks off (the pane's
        // output is gone once it ends), then a pause so a crash stays on the screen.
        std::string inner = "cd '" + folder + "' && ASAN_OPTIONS=detect_leaks=0 '" + program +
                            "'; echo SERVER-ENDED; sleep 60";
        Tmux("new-session -d -s console -x 120 -y 40 \"" + inner + "\"");
    }
    ~CTmuxConsole() { Tmux("kill-server"); }

    std::string Screen() { return Tmux("capture-pane -p -t console"); }
    void Keys(const std::string& keys) { Tmux("send-keys -t console " + keys); }
    // Text typed as it is (no key names).
    void Type(const std::string& text) { Tmux("send-keys -t console -l '" + text + "'"); }
    // The first of the two texts on the screen; "" when neither came within the time-out.
    std::string WaitForEither(const std::string& one, const std::string& other,
                              int timeoutMs = 30000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            const std::string screen = Screen();
            if (screen.find(one) != std::string::npos) return one;
            if (screen.find(other) != std::string::npos) return other;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }
    bool WaitFor(const std::string& text, int timeoutMs = 30000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (Screen().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    std::string Tmux(const std::string& args) {
        return Run("tmux -L " + socket_ + " " + args + " 2>&1");
    }
    std::string socket_;
};

// The console started in the folder on a free port pair written to its Prefs, once its server
// started. A port another test's server takes between the check and the bind is given up for
// another, as the test harness does. nullptr when it never started (the test fails).
std::unique_ptr<CTmuxConsole> StartedConsole(const CTempFolder& folder, SPreferences& prefs) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        prefs.serverPort = CServerHarness::FreePortPair();
        UPreferences::WritePreferences(folder.Path(), prefs);
        auto console = std::make_unique<CTmuxConsole>(
            folder.Path(), std::string(CORVANE_BINARY_DIR) + "/corvane-server");
        const std::string started = "Corvane Server started";
        if (console->WaitForEither(started, "Cannot listen on") == started) return console;
        if (console->Screen().find("Cannot listen on") == std::string::npos) {
            ADD_FAILURE() << console->Screen();
            return nullptr;
        }
    }
    ADD_FAILURE() << "no free port could be bound";
    return nullptr;
}

TEST(ConsoleInTmux, OptionsSaveTheNameAndBroadcastReachesAClient) {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    CTempFolder folder;
    std::filesystem::create_directory(folder / "Users");
    SAccountRecord guest;
    guest.login = "guest";
    guest.name = "Guest";
    UAccountRecord::SetPassword(guest, "");
    UAccounts::CreateAccount(folder.Path(), guest);

    SPreferences prefs;
    std::unique_ptr<CTmuxConsole> started = StartedConsole(folder, prefs);
    ASSERT_TRUE(started);
    CTmuxConsole& console = *started;
    ASSERT_TRUE(console.WaitFor("[ Statistics ]")) << console.Screen();

    // Options: the Info tab, the name, Save.
    console.Keys("o");
    ASSERT_TRUE(console.WaitFor("[General]")) << console.Screen();
    console.Keys("Right");
    ASSERT_TRUE(console.WaitFor("[Info]")) << console.Screen();
    console.Keys("Tab");
    console.Type("Harbour Test");
    ASSERT_TRUE(console.WaitFor("Harbour Test")) << console.Screen();
    console.Keys("Enter");
    SPreferences saved;
    bool named = false;
    for (int i = 0; i < 100 && !named; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        UPreferences::ReadPreferences(folder.Path(), saved);
        named = saved.serverName == "Harbour Test";
    }
    EXPECT_TRUE(named) << console.Screen();

    // A client logs in; the statistics window counts it.
    CTestClient client(prefs.serverPort);
    ASSERT_EQ(client.Handshake(), 0);
    ASSERT_TRUE(client.LoginOld("guest", "", "watcher", 1));
    EXPECT_TRUE(console.WaitFor("Currently Connected:              1")) << console.Screen();

    // Broadcast: an empty Send beeps and stays; with text it reaches the client.
    console.Keys("b");
    ASSERT_TRUE(console.WaitFor("Enter a message to display")) << console.Screen();
    console.Keys("Enter");
    EXPECT_TRUE(console.WaitFor("Enter a message to display"));
    console.Type("Hello from the console");
    console.Keys("Enter");
    auto message = client.WaitFor(kTxServerMessage, 10000);
    ASSERT_TRUE(message) << console.Screen();
    EXPECT_EQ(message->Text(kFldData), "Hello from the console");

    // Quit with a client connected: the quit window; Polite Quit with no message quits now.
    console.Keys("q");
    ASSERT_TRUE(console.WaitFor("There are people connected")) << console.Screen();
    console.Keys("Enter");
    EXPECT_TRUE(console.WaitFor("SERVER-ENDED")) << console.Screen();
    EXPECT_EQ(console.Screen().find("ERROR"), std::string::npos) << console.Screen();
}

TEST(ConsoleInTmux, AnOTypedAtStartUpOpensTheOptionsBeforeTheServerListens) {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    // The new port is one found free: another test's server can take it before the console's
    // binds it, and then the whole run is made again with another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        CTempFolder folder;
        SPreferences prefs;
        prefs.serverPort = CServerHarness::FreePortPair();
        UPreferences::WritePreferences(folder.Path(), prefs);
        const uint16_t newPort = CServerHarness::FreePortPair();

        CTmuxConsole console(folder.Path(), std::string(CORVANE_BINARY_DIR) + "/corvane-server");
        console.Keys("o");  // typed ahead: the terminal keeps it until the console reads it
        ASSERT_TRUE(console.WaitFor("[General]")) << console.Screen();
        EXPECT_EQ(console.Screen().find("Corvane Server started"), std::string::npos);
        // The port field is the third control after the tab strip.
        console.Keys("Tab Tab Tab End BSpace BSpace BSpace BSpace BSpace BSpace");
        console.Type(std::to_string(newPort));
        console.Keys("Enter");
        // The listener is made on the port just saved.
        ASSERT_TRUE(console.WaitFor(":" + std::to_string(newPort))) << console.Screen();
        const std::string started = "Corvane Server started";
        if (console.WaitForEither(started, "Cannot listen on") != started) {
            ASSERT_NE(console.Screen().find("Cannot listen on"), std::string::npos)
                << console.Screen();
            continue;
        }
        CTestClient client(newPort);
        EXPECT_EQ(client.Handshake(), 0);
        return;
    }
    ADD_FAILURE() << "no free port could be bound";
}

TEST(ConsoleInTmux, APoliteQuitSendsTheMessageAndEndsWhenTheLastClientLeaves) {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    CTempFolder folder;
    std::filesystem::create_directory(folder / "Users");
    SAccountRecord guest;
    guest.login = "guest";
    UAccountRecord::SetPassword(guest, "");
    UAccounts::CreateAccount(folder.Path(), guest);

    SPreferences prefs;
    std::unique_ptr<CTmuxConsole> started = StartedConsole(folder, prefs);
    ASSERT_TRUE(started);
    CTmuxConsole& console = *started;
    auto client = std::make_unique<CTestClient>(prefs.serverPort);
    ASSERT_EQ(client->Handshake(), 0);
    ASSERT_TRUE(client->LoginOld("guest", "", "stayer", 1));

    console.Keys("q");
    ASSERT_TRUE(console.WaitFor("There are people connected")) << console.Screen();
    console.Type("Back at noon");
    console.Keys("Enter");
    auto notice = client->WaitFor(kTxShutdownMessage, 10000);
    ASSERT_TRUE(notice) << console.Screen();
    EXPECT_EQ(notice->Text(kFldData), "Back at noon");
    ASSERT_TRUE(console.WaitFor("Waiting for clients to disconnect...")) << console.Screen();
    // While quitting, a new connection is closed at once.
    CTestClient late(prefs.serverPort);
    EXPECT_TRUE(late.WaitClosed(5000));
    client.reset();
    EXPECT_TRUE(console.WaitFor("SERVER-ENDED")) << console.Screen();
}

}  // namespace
