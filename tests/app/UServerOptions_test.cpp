// corvane-server's command line: what each form asks for, and that anything else is a usage
// error before the server makes or binds anything.
#include "app/UServerOptions.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using UServerOptions::EAction;

// The arguments start at the first option, without the program's name. Taking a vector lets a case
// be a plain braced list, the empty one included.
UServerOptions::SOptions Parse(std::vector<const char*> args) {
    return UServerOptions::Parse(args);
}

TEST(ServerOptions, EachFormAndItsValues) {
    const struct {
        std::vector<const char*> args;
        EAction action;
        const char* folder;
        const char* pidFile;
    } cases[] = {
        {{}, EAction::kRun, "", ""},
        {{"-d", "/srv/corvane"}, EAction::kRun, "/srv/corvane", ""},
        {{"--pid-file", "/run/c.pid", "-d", "x"}, EAction::kRun, "x", "/run/c.pid"},
        {{"--pid-file=/run/c.pid"}, EAction::kRun, "", "/run/c.pid"},
        {{"--check"}, EAction::kCheck, "", ""},
        {{"-d", "x", "--check"}, EAction::kCheck, "x", ""},
        {{"--version"}, EAction::kVersion, "", ""},
        {{"--help"}, EAction::kHelp, "", ""},
        {{"-h"}, EAction::kHelp, "", ""},
        {{"--check", "--help"}, EAction::kHelp, "", ""},
    };
    // The last row shows precedence: --help wins over a --check given before it. The two
    // --pid-file forms, with a space or with an equals sign, must give the same value.
    for (const auto& c : cases) {
        const auto got = Parse(c.args);
        // The first case has no arguments, so args[0] may be read only after the empty check.
        EXPECT_EQ(got.action, c.action) << (c.args.empty() ? "(none)" : c.args[0]);
        EXPECT_EQ(got.folder, c.folder);
        EXPECT_EQ(got.pidFile, c.pidFile);
    }
}

TEST(ServerOptions, AnythingElseIsAUsageError) {
    const struct {
        std::vector<const char*> args;
        const char* says;
    } cases[] = {
        {{"--verbose"}, "unknown option --verbose"},
        {{"-x"}, "unknown option -x"},
        {{"-d"}, "-d needs a value"},
        {{"--pid-file"}, "--pid-file needs a value"},
        {{"--pid-file="}, "--pid-file needs a value"},
        {{"-d", ""}, "-d needs a value"},
        {{"Prefs"}, "unexpected argument Prefs"},
    };
    for (const auto& c : cases) {
        const auto got = Parse(c.args);
        EXPECT_EQ(got.action, EAction::kUsageError) << c.args[0];
        // rfind with position 0 matches only at the start, so the error must begin with this text
        // but may go on after it.
        EXPECT_EQ(got.error.rfind(c.says, 0), 0u) << got.error;
    }
    EXPECT_EQ(UServerOptions::kExitUsage, 2);
}

TEST(ServerOptions, VersionAndHelpTexts) {
    EXPECT_EQ(UServerOptions::VersionText(), "corvane-server " CORVANE_VERSION "\n");
    const std::string help = UServerOptions::HelpText();
    // Only the option names are required, so the help's wording can change without breaking this
    // test.
    for (const char* word : {"-d DIR", "--pid-file FILE", "--check", "--version", "--help"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

}  // namespace
