// corvane-server --check's report: a sound folder passes, and each kind of trouble that would
// keep the server from running as meant is named with its file (or port) and counted.
#include "app/UServerCheck.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "persistence/UPreferences.h"
#include "platform/URez.h"
#include "support/ServerHarness.h"
#include "support/TempFolder.h"

namespace {

class ServerCheck : public ::testing::Test {
protected:
    ServerCheck() {
        URez::OpenPath(std::string(CORVANE_BINARY_DIR) + "/cvserver.dat");
        PickPorts();
        std::filesystem::create_directories(folder_ / "Users");
        std::filesystem::create_directories(folder_ / "News");
    }
    void PickPorts() {
        port_ = CServerHarness::FreePortPair();
        SPreferences prefs;
        prefs.serverPort = port_;
        UPreferences::WritePreferences(folder_.Path(), prefs);
    }
    // The check of a folder whose ports nobody else holds: another test's server can take a
    // port found free before the check binds it, and then the check runs again on others.
    UServerCheck::SReport CheckWithPortsFree() {
        UServerCheck::SReport report = UServerCheck::Check(folder_.Path());
        for (int attempt = 0; attempt < 5 && Says(report, "cannot be bound"); ++attempt) {
            PickPorts();
            report = UServerCheck::Check(folder_.Path());
        }
        return report;
    }
    bool Says(const UServerCheck::SReport& report, const std::string& text) const {
        for (const std::string& line : report.lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    static std::string All(const UServerCheck::SReport& report) {
        std::string text;
        for (const std::string& line : report.lines) text += line + "\n";
        return text;
    }
    CTempFolder folder_;
    uint16_t port_ = 0;
};

TEST_F(ServerCheck, ASoundFolderPasses) {
    folder_.WriteFile("Agreement.txt", "Be kind.\n");
    const auto report = CheckWithPortsFree();
    EXPECT_EQ(report.problems, 0) << All(report);
    EXPECT_TRUE(Says(report, "Prefs: ok")) << All(report);
    EXPECT_TRUE(Says(report, "Banned: missing")) << All(report);
    EXPECT_TRUE(Says(report, "Agreement.txt: ok")) << All(report);
    EXPECT_TRUE(Says(report, "control port 0.0.0.0:" + std::to_string(port_) + ": can be bound"))
        << All(report);
}

TEST_F(ServerCheck, EachTroubleIsNamedAndCounted) {
    folder_.WriteFile("Banned", std::string(7, '\xFF'));
    folder_.WriteFile("Settings.conf", "flood.window forever\nno.such.key 1\n");
    folder_.WriteFile("Agreement.txt", std::string(70000, 'a'));
    std::filesystem::create_directories(folder_ / "Users/broken");
    folder_.WriteFile("Users/broken/UserData", "short");
    const auto report = CheckWithPortsFree();
    EXPECT_EQ(report.problems, 5) << All(report);
    EXPECT_TRUE(Says(report, "Banned: DAMAGED")) << All(report);
    EXPECT_TRUE(Says(report, "Settings.conf line 1: flood.window")) << All(report);
    EXPECT_TRUE(Says(report, "Settings.conf line 2")) << All(report);
    EXPECT_TRUE(Says(report, "Agreement.txt: DAMAGED: larger than 65535 bytes")) << All(report);
    EXPECT_TRUE(Says(report, "Users/broken/UserData: DAMAGED")) << All(report);
}

TEST_F(ServerCheck, APortInUseIsNamedWithTheSystemsReason) {
    // The test holds the transfer port; the control port is one found free, picked again
    // while another test's server takes it first.
    UServerCheck::SReport report;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) PickPorts();
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port_ + 1));
        const bool held =
            ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 1) == 0;
        if (held) report = UServerCheck::Check(folder_.Path());
        ::close(fd);
        if (held && !Says(report, "control port 0.0.0.0:" + std::to_string(port_) + ": cannot"))
            break;
    }
    EXPECT_EQ(report.problems, 1) << All(report);
    EXPECT_TRUE(Says(report, "transfer port 0.0.0.0:" + std::to_string(port_ + 1) +
                                 ": cannot be bound: Address already in use"))
        << All(report);
    EXPECT_TRUE(Says(report, "corvane-admin prefs set port N")) << All(report);
}

}  // namespace
