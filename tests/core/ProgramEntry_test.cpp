// Runs the built program from a copy in a temporary folder, with and without a data file where
// it looks for one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "persistence/UPreferences.h"
#include "support/ServerHarness.h"
#include "support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

struct SRun {
    int status = -1;
    std::string out;
    std::string err;
    uint16_t port = 0;
};

// Runs the program in the folder (its working directory). A program that starts a server is
// left running until its "Corvane Server started" line is on stdout (bounded), then gets
// SIGTERM, as a service manager would stop it.
// `running` is called once the server has started, before it is stopped.
SRun RunProgram(const CTempFolder& folder, const std::string& program,
                std::vector<std::string> args = {}, const std::function<void()>& running = {},
                uint16_t port = 0) {
    // A free port, so that tests running side by side never meet on 5500.
    SPreferences prefs;
    prefs.serverPort = port != 0 ? port : CServerHarness::FreePortPair();
    UPreferences::WritePreferences(folder.Path(), prefs);
    SRun run;
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (chdir(folder.Path().c_str()) != 0) _exit(127);
        int out = open((folder / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((folder / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int raw = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool signalled = false;
    for (;;) {
        if (waitpid(child, &raw, WNOHANG) == child) break;
        if (!signalled &&
            folder.ReadFile("stdout").find("Corvane Server started") != std::string::npos) {
            if (running) running();
            kill(child, SIGTERM);
            signalled = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &raw, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = folder.ReadFile("stdout");
    run.err = folder.ReadFile("stderr");
    run.port = prefs.serverPort;
    return run;
}

const std::string kBinary = CORVANE_BINARY_DIR;

TEST(ProgramEntry, StartsOnlyWithItsDataFile) {
    struct SCase {
        const char* name;
        const char* program;   // where the copy of the program goes
        const char* dataFile;  // where the data file goes, or null
        bool starts;
    };
    const std::vector<SCase> cases = {
        {"beside the program", "bin/corvane-server", "bin/cvserver.dat", true},
        {"installed share folder", "bin/corvane-server", "share/corvane-server/cvserver.dat", true},
        {"no data file", "bin/corvane-server", nullptr, false},
        {"data file in the working folder only", "bin/corvane-server", "cvserver.dat", false},
        {"a folder in its place", "bin/corvane-server", "bin/cvserver.dat/", false},
    };
    for (const auto& c : cases) {
        CTempFolder folder;
        const fs::path program = folder / c.program;
        fs::create_directories(program.parent_path());
        fs::copy_file(kBinary + "/corvane-server", program);
        if (c.dataFile) {
            const fs::path data = folder / c.dataFile;
            if (std::string(c.dataFile).back() == '/') {
                fs::create_directories(data);
            } else {
                fs::create_directories(data.parent_path());
                fs::copy_file(kBinary + "/cvserver.dat", data);
            }
        }
        SRun run = RunProgram(folder, program.string());
        if (c.starts) {
            EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
            // Headless: one UTF-8 line per event, date and subject columns, no carriage return.
            std::vector<std::string> lines;
            std::istringstream in(run.out);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            ASSERT_GE(lines.size(), 2u) << c.name << ": " << run.out;
            // The date column is ISO 8601 with the zone: "2027-01-04T07:30:05+01:00 ".
            ASSERT_GE(lines[0].size(), 45u) << lines[0];
            EXPECT_EQ(lines[0][10], 'T') << lines[0];
            EXPECT_TRUE(lines[0][19] == '+' || lines[0][19] == '-') << lines[0];
            EXPECT_EQ(lines[0][22], ':') << lines[0];
            EXPECT_EQ(lines[0].substr(26, 19), "CV Serv v1.5.5 0616") << lines[0];
            EXPECT_EQ(lines[0].find('\r'), std::string::npos);
            EXPECT_NE(run.out.find(":" + std::to_string(run.port) + " "), std::string::npos);
            EXPECT_NE(run.out.find("Could not find file"), std::string::npos);  // no Agreement.txt
            // Started; then stopped by the SIGTERM, which the last line tells.
            ASSERT_GE(lines.size(), 3u) << run.out;
            EXPECT_NE(lines[lines.size() - 2].find("Corvane Server started"), std::string::npos)
                << run.out;
            EXPECT_NE(lines.back().find("Quitting (SIGTERM)"), std::string::npos) << run.out;
            EXPECT_EQ(run.err, "") << c.name;
            EXPECT_TRUE(fs::exists(folder / "Users"));
            EXPECT_TRUE(fs::exists(folder / "Files"));
            EXPECT_TRUE(fs::exists(folder / "News"));
        } else {
            EXPECT_NE(run.status, 0) << c.name;
            EXPECT_EQ(run.out, "") << c.name;
            EXPECT_NE(run.err.find("ERROR"), std::string::npos) << c.name << ": " << run.err;
            EXPECT_NE(run.err.find("ID 4/103"), std::string::npos) << c.name << ": " << run.err;
        }
    }
}

// A server folder where the lock file cannot be made (here its name is taken by a folder; a
// read-only folder is the usual case) ends the start with a line that names the lock file and
// says why, without a source location.
TEST(ProgramEntry, ALockFileThatCannotBeMadeIsNamedInPlainWords) {
    CTempFolder folder;
    fs::create_directories(folder / "bin");
    fs::copy_file(kBinary + "/corvane-server", folder / "bin/corvane-server");
    fs::copy_file(kBinary + "/cvserver.dat", folder / "bin/cvserver.dat");
    fs::create_directories(folder / ".corvane-server.lock");
    SRun run = RunProgram(folder, folder / "bin/corvane-server");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot make the lock file .corvane-server.lock"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find(".cpp"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(" @ "), std::string::npos) << run.err;
}

TEST(ProgramEntry, LinkedDataFileIsFollowed) {
    CTempFolder folder;
    fs::create_directories(folder / "bin");
    fs::copy_file(kBinary + "/corvane-server", folder / "bin/corvane-server");
    fs::create_symlink(kBinary + "/cvserver.dat", folder / "bin/cvserver.dat");
    SRun run = RunProgram(folder, folder / "bin/corvane-server");
    EXPECT_EQ(run.status, 0) << run.err;
}

// The options: each form answers for itself and nothing is made in the working folder unless
// the server runs; an unknown option is a usage error.
TEST(ProgramEntry, OptionsAnswerWithoutStartingAServer) {
    const std::string program = kBinary + "/corvane-server";
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {{"--version"}, 0, "corvane-server " CORVANE_VERSION "\n", nullptr},
        {{"--help"}, 0, "usage: corvane-server [-d DIR]", nullptr},
        {{"--bogus"}, 2, nullptr, "corvane-server: unknown option --bogus\nusage:"},
        {{"stray"}, 2, nullptr, "corvane-server: unexpected argument stray"},
        {{"-d"}, 2, nullptr, "corvane-server: -d needs a value"},
        {{"-d", "/nonexistent/folder"}, 1, nullptr, "corvane-server: cannot use the server folder"},
    };
    for (const auto& c : cases) {
        CTempFolder folder;
        SRun run = RunProgram(folder, program, c.args);
        EXPECT_EQ(run.status, c.status) << c.args[0] << ": " << run.err;
        if (c.out) {
            EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << c.args[0] << ": " << run.out;
        }
        if (c.err) {
            EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << c.args[0] << ": " << run.err;
        }
        for (const char* made : {"Users", "Files", "News"})
            EXPECT_FALSE(fs::exists(folder / made)) << c.args[0] << " made " << made;
    }
}

// -d names the server folder; --pid-file holds the process id while the server runs.
TEST(ProgramEntry, AServerFolderAndAPidFileFromTheCommandLine) {
    CTempFolder start;
    CTempFolder server;
    SPreferences prefs;
    prefs.serverPort = CServerHarness::FreePortPair();
    UPreferences::WritePreferences(server.Path(), prefs);
    std::string pidWhileRunning;
    SRun run = RunProgram(start, kBinary + "/corvane-server",
                          {"-d", server.Path(), "--pid-file", "server.pid"},
                          [&] { pidWhileRunning = start.ReadFile("server.pid"); });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Corvane Server started"), std::string::npos) << run.out;
    EXPECT_TRUE(fs::exists(server / "Users"));
    EXPECT_FALSE(fs::exists(start / "Users"));
    // Written in the folder the program started in (a number and a line feed), removed at the
    // end.
    ASSERT_GE(pidWhileRunning.size(), 2u);
    EXPECT_EQ(pidWhileRunning.back(), '\n');
    EXPECT_GT(std::stoi(pidWhileRunning), 1);
    EXPECT_FALSE(fs::exists(start / "server.pid"));
    EXPECT_FALSE(fs::exists(server / "server.pid"));
}

TEST(ProgramEntry, CheckReportsTheFolderAndExitsWithItsVerdict) {
    CTempFolder folder;
    {
        SRun good = RunProgram(folder, kBinary + "/corvane-server", {"--check"});
        EXPECT_EQ(good.status, 0) << good.out << good.err;
        EXPECT_NE(good.out.find("Prefs: ok"), std::string::npos) << good.out;
        EXPECT_NE(good.out.find("can be bound"), std::string::npos) << good.out;
        EXPECT_NE(good.out.find("are fine"), std::string::npos) << good.out;
    }
    folder.WriteFile("Banned", std::string(5, '\x01'));
    SRun bad = RunProgram(folder, kBinary + "/corvane-server", {"--check"});
    EXPECT_EQ(bad.status, 1) << bad.out << bad.err;
    EXPECT_NE(bad.out.find("Banned: DAMAGED"), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("1 problem found"), std::string::npos) << bad.out;
    EXPECT_FALSE(fs::exists(folder / "Users")) << "--check made the folders";
}

// Headless, a port that cannot be bound ends the program with status 1 and the system's reason,
// naming the port and how to change it; it never says it started.
TEST(ProgramEntry, HeadlessAPortThatCannotBeBoundEndsWithStatusOne) {
    CTempFolder folder;
    // A port the system gives this test and that it holds: no other test can take it first.
    SPreferences prefs;
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof at;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&at), &length), 0);
    prefs.serverPort = ntohs(at.sin_port);
    SRun run = RunProgram(folder, kBinary + "/corvane-server", {}, {}, prefs.serverPort);
    ::close(holder);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const std::string port = std::to_string(prefs.serverPort);
    EXPECT_NE(run.err.find("corvane-server: Cannot listen on 0.0.0.0:" + port +
                           " (the control port): Address already in use"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("corvane-admin prefs set port N"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("Address already in use"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Corvane Server started"), std::string::npos) << run.out;
}

// The start line names the program's version, the address and both ports.
TEST(ProgramEntry, TheStartLineNamesTheVersionTheAddressAndThePorts) {
    CTempFolder folder;
    SRun run = RunProgram(folder, kBinary + "/corvane-server");
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string port = std::to_string(run.port);
    EXPECT_NE(run.out.find(" corvane-server " CORVANE_VERSION " "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Listening on 0.0.0.0:" + port + " (transfers " +
                           std::to_string(run.port + 1) + ")"),
              std::string::npos)
        << run.out;
}

}  // namespace
