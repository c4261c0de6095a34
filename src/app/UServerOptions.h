// The command line of corvane-server.
//
//   corvane-server [-d DIR] [--pid-file FILE]   run (DIR: the server folder, else the working
//                                              directory; FILE: where to write the process id)
//   corvane-server [-d DIR] --check             read every stored file and the settings, try to
//                                              bind the ports, report, exit 0 (fine) or 1
//   corvane-server --version | --help           print and exit 0
//
// Anything else (an unknown option, a missing value, an argument that is not an option) is a
// usage error: the text on stderr and status 2, before anything is made or bound.
#pragma once

#include <span>
#include <string>

namespace UServerOptions {

inline constexpr int kExitUsage = 2;

enum class EAction { kRun, kCheck, kHelp, kVersion, kUsageError };

struct SOptions {
    EAction action = EAction::kRun;
    std::string folder;   // -d DIR; empty: the working directory
    std::string pidFile;  // --pid-file FILE; empty: no pid file
    std::string error;    // kUsageError: what was wrong
};

// The arguments after the program's name.
SOptions Parse(std::span<const char* const> args);

// The --help text (ends with a line feed).
std::string HelpText();
// The three usage lines of the help text, and where to read more: what a usage error adds.
std::string UsageText();
// The --version line: "corvane-server 1.5.5" and a line feed.
std::string VersionText();

}  // namespace UServerOptions
