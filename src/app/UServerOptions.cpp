/*
 * Turns the command line into an SOptions value and supplies the texts the program prints. Parse
 * walks the arguments once, from left to right, and prints nothing itself: a mistake comes back as
 * kUsageError with the reason in the error field.
 */
#include "app/UServerOptions.h"

#include <string_view>

#include "support/UVersion.h"

namespace UServerOptions {

namespace {

// Starts from fresh options, so a folder or pid file read before the mistake is not passed on.
SOptions Usage(std::string why) {
    SOptions out;
    out.action = EAction::kUsageError;
    out.error = std::move(why);
    return out;
}

}  // namespace

SOptions Parse(std::span<const char* const> args) {
    SOptions out;
    bool check = false;
    for (size_t i = 0; i < args.size(); ++i) {
        // A null entry is treated as an empty string, which ends below as an unexpected argument.
        const std::string_view arg = args[i] ? args[i] : "";
        // Help and version end the parse at once: "--help --bogus" shows the help, while "--bogus
        // --help" is a usage error.
        if (arg == "--help" || arg == "-h") {
            out.action = EAction::kHelp;
            return out;
        }
        if (arg == "--version" || arg == "-V") {
            out.action = EAction::kVersion;
            return out;
        }
        if (arg == "--check") {
            // Only noted here and applied after the loop, so that later arguments are still read:
            // "--check -d DIR" works in either order, and "--check --bogus" is still an error.
            check = true;
        } else if (arg == "-d" || arg == "--pid-file") {
            // The value is whatever comes next, even if it starts with a dash; ++i then steps over
            // it. When an option is given twice, the last value stays.
            if (i + 1 >= args.size() || !args[i + 1] || !*args[i + 1])
                return Usage(std::string(arg) + " needs a value");
            (arg == "-d" ? out.folder : out.pidFile) = args[++i];
        } else if (arg.starts_with("--pid-file=")) {
            // 11 is the length of "--pid-file=", so the rest is the file name.
            out.pidFile = arg.substr(11);
            if (out.pidFile.empty()) return Usage("--pid-file needs a value");
        } else if (arg.starts_with("-")) {
            return Usage("unknown option " + std::string(arg));
        } else {
            return Usage("unexpected argument " + std::string(arg) +
                         " (the server folder is given with -d)");
        }
    }
    if (check) out.action = EAction::kCheck;
    return out;
}

std::string UsageText() {
    return "usage: corvane-server [-d DIR] [--pid-file FILE]\n"
           "       corvane-server [-d DIR] --check\n"
           "       corvane-server --version | --help\n";
}

std::string HelpText() {
    return UsageText() +
           "\n"
           "Runs the Corvane server in the server folder DIR (default: the working directory),\n"
           "which holds Prefs, Settings.conf, Banned, Agreement.txt, Users/, Files/ and News/.\n"
           "On a terminal it shows its console; otherwise it logs to standard output.\n"
           "\n"
           "  -d DIR           the server folder\n"
           "  --pid-file FILE  write the process id to FILE while the server runs\n"
           "  --check          read every stored file and the settings, try to bind the\n"
           "                   ports, report, and exit 0 when all is well, else 1\n"
           "  --version        print the version\n"
           "  --help           print this text\n"
           "\n"
           "Signals: SIGHUP reloads the settings, the bans, the agreement and the banner;\n"
           "SIGTERM tells the clients and quits; SIGUSR1 reopens the log files.\n"
           "Settings are changed with corvane-admin prefs set (see corvane-admin(1)).\n";
}

std::string VersionText() { return std::string(UVersion::kProgramLine) + "\n"; }

}  // namespace UServerOptions
