// UClientCommands: the commands of corvane-client, as a table (name, arguments, help line,
// function) that RunClient looks the command word up in; an unknown word suggests the
// nearest name.
//
// RunClient parses the command line, connects, logs in, runs the command and returns the exit
// status: 0 done, 1 the server refused (its text on standard error) or a local file failed,
// 2 usage, 3 connection or protocol failure. It never throws.
#pragma once

#include <string>
#include <vector>

#include "client/CClientSession.h"
#include "client/CProgressMeter.h"
#include "client/UClientOptions.h"

// What a command works with. Arguments are the words after the command, UTF-8.
struct SCommandContext {
    CClientSession& session;
    const SClientOptions& options;
    const SClientEnvironment& env;
    const std::vector<std::string>& args;
    CProgressMeter& progress;

    // A line (UTF-8, "\n" added) on standard output, flushed.
    void Print(const std::string& line) const;
    // A note on standard error, unless --quiet.
    void Note(const std::string& line) const;
};

using CommandFn = void (*)(SCommandContext&);

struct SClientCommand {
    const char* name;
    const char* arguments;  // for the usage line, e.g. "PATH [DEST]"
    int minArgs;
    int maxArgs;  // -1: any number
    const char* help;
    CommandFn run;
};

// The tables of each family of commands, joined by RunClient.
std::vector<SClientCommand> ChatCommands();
std::vector<SClientCommand> FileCommands();
std::vector<SClientCommand> NewsCommands();
std::vector<SClientCommand> AdminCommands();

// The whole program, given argv[1..].
int RunClient(const std::vector<std::string>& args, const SClientEnvironment& env);

// From CatchInterrupts on, SIGINT and SIGTERM only set a flag that ClientInterrupted tells
// (listen polls it between waits and ends with status 0). Other commands keep the default:
// Ctrl-C ends them at once, and a cut transfer resumes the next time.
void CatchInterrupts();
bool ClientInterrupted();

// The usage text.
std::string ClientUsage();
