// Runs the built program from a copy in a temporary folder, with and without a data file where
// it looks for one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

struct SRun {
    int status = -1;
    std::string out;
    std::string err;
};

SRun RunProgram(const CTempFolder& folder, const std::string& program) {
    const std::string command = "cd '" + folder.Path() + "' && '" + program +
                                "' ignored-argument >'" + (folder / "stdout") + "' 2>'" +
                                (folder / "stderr") + "'";
    SRun run;
    int raw = std::system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = folder.ReadFile("stdout");
    run.err = folder.ReadFile("stderr");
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
            EXPECT_EQ(run.status, 0) << c.name;
            EXPECT_EQ(run.out, "CV Serv v1.5.5 0616\n") << c.name;
            EXPECT_EQ(run.err, "") << c.name;
        } else {
            EXPECT_NE(run.status, 0) << c.name;
            EXPECT_EQ(run.out, "") << c.name;
            EXPECT_NE(run.err.find("ERROR"), std::string::npos) << c.name << ": " << run.err;
            EXPECT_NE(run.err.find("ID 4/103"), std::string::npos) << c.name << ": " << run.err;
        }
    }
}

TEST(ProgramEntry, LinkedDataFileIsFollowed) {
    CTempFolder folder;
    fs::create_directories(folder / "bin");
    fs::copy_file(kBinary + "/corvane-server", folder / "bin/corvane-server");
    fs::create_symlink(kBinary + "/cvserver.dat", folder / "bin/cvserver.dat");
    SRun run = RunProgram(folder, folder / "bin/corvane-server");
    EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
