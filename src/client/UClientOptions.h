// UClientOptions: the command line of corvane-client.
//
//   corvane-client [OPTIONS] HOST[:PORT] COMMAND [ARGS]
//
// Options may stand anywhere (before HOST, after the command, between its arguments) until a
// "--", after which every word is an argument; "say -- --text" says "--text". Each option is
// "--name VALUE" or "--name=VALUE" for those that take a value. Which options a command uses
// is the command's business; the parser only knows their names.
//
// Passwords never come from the command line: the login's from --password-file (its first
// line), else the environment variable CORVANE_PASSWORD, else a prompt without echo when
// standard input is a terminal, else none (an empty password). A new account's password the
// same way, from --new-password-file or CORVANE_NEW_PASSWORD.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct SClientOptions {
    std::optional<std::string> login;  // UTF-8 as typed
    std::optional<std::string> passwordFile;
    std::optional<std::string> nick;
    uint16_t icon = 0;
    bool json = false;
    bool raw = false;
    bool quiet = false;
    bool recursive = false;
    bool noPassword = false;
    bool help = false;
    bool version = false;
    bool tls = false;                   // --tls: the secure port, the server verified
    std::optional<std::string> caFile;  // --cafile: trust these certificates (PEM)
    int timeoutSeconds = 30;
    // Command options with a value: "ban", "reason", "reply", "name", "privileges" (also
    // given as --access), "new-password-file".
    std::map<std::string, std::string> values;
    // HOST[:PORT], the command and its arguments, in order.
    std::vector<std::string> words;

    std::optional<std::string> Value(const std::string& name) const;
};

// Parses argv[1..]; throws a usage error for an unknown option or a missing value.
SClientOptions ParseClientOptions(const std::vector<std::string>& args);

// Where a command finds what is outside the program: the environment, standard input and
// whether standard input, output and error are terminals. Tests fill it in.
struct SClientEnvironment {
    std::function<std::optional<std::string>(const char* name)> getenv;
    std::FILE* in = stdin;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool inIsTerminal = false;
    bool errIsTerminal = false;

    // The real process's environment.
    static SClientEnvironment Process();
};

// A password: the first line of `file` when given, else the variable `variable`, else a
// no-echo prompt when standard input is a terminal, else empty. UTF-8 as given (the caller
// converts). A file that cannot be read is a failure (status 1) naming it.
std::string ReadPassword(const SClientEnvironment& env, const std::optional<std::string>& file,
                         const char* variable, const std::string& prompt, bool confirm);
