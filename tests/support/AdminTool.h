// Runs the built corvane-admin as a program on a server folder, as an operator would.
// Header-only: the path of the built program comes from the test executable's
// CORVANE_BINARY_DIR.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/TempFolder.h"

struct SAdminRun {
    int status = -1;     // the exit status, -1 when it did not exit normally
    std::string output;  // stdout and stderr together
};

// Runs corvane-admin -d FOLDER with the arguments (a shell text), `input` on standard input.
inline SAdminRun RunAdmin(const std::string& folder, const std::string& args,
                          const std::string& input = "") {
    std::string command = "printf '%s' '" + input + "' | " + CORVANE_BINARY_DIR +
                          "/corvane-admin -d '" + folder + "' " + args + " 2>&1";
    SAdminRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}
inline SAdminRun RunAdmin(const CTempFolder& dir, const std::string& args,
                          const std::string& input = "") {
    return RunAdmin(dir.Path(), args, input);
}
