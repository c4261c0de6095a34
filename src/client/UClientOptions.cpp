/*
 * Turns the arguments of corvane-client into an SClientOptions and fetches passwords from outside
 * the command line. ParseClientOptions walks the arguments once, checks each option against
 * kOptions and hands it to Apply, which stores it in a field or in the values map. ReadPassword
 * takes its variables and streams from an SClientEnvironment, so it runs the same on the real
 * process, as Process() describes it, or on one filled in by hand. FailUsage and FailRefused must
 * not return: the code after them relies on the check having passed.
 */
#include "client/UClientOptions.h"

#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>

#include "client/CClientError.h"

namespace {

struct SOptionInfo {
    const char* name;
    // Decides whether the parser consumes the following argument, so a wrong flag here shifts the
    // meaning of everything after the option.
    bool takesValue;
};

// Every option any command knows.
constexpr SOptionInfo kOptions[] = {
    {"login", true},      {"password-file", true}, {"nick", true},
    {"icon", true},       {"json", false},         {"raw", false},
    {"quiet", false},     {"timeout", true},       {"ban", true},
    {"reason", true},     {"reply", true},         {"recursive", false},
    {"name", true},       {"access", true},        {"new-password-file", true},
    {"privileges", true}, {"no-password", false},  {"help", false},
    {"version", false},   {"tls", false},          {"cafile", true},
};

const SOptionInfo* FindOption(const std::string& name) {
    for (const SOptionInfo& o : kOptions)
        if (name == o.name) return &o;
    return nullptr;
}

int ParseNumber(const std::string& text, const std::string& option, int low, int high) {
    int value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end pointer has to be checked
    // too: "30s" parses as 30 but stops at the "s" and is refused. A number too large for an int
    // comes back in ec.
    if (text.empty() || ec != std::errc() || p != text.data() + text.size() || value < low ||
        value > high)
        FailUsage("--" + option + " takes a number from " + std::to_string(low) + " to " +
                  std::to_string(high));
    return value;
}

// The name has already passed FindOption, so the last branch gets known names such as "ban" or
// "reason". An option added to kOptions without a branch here lands in values. When an option is
// repeated, the last value wins.
void Apply(SClientOptions& o, const std::string& name, const std::string& value) {
    if (name == "login")
        o.login = value;
    else if (name == "password-file")
        o.passwordFile = value;
    else if (name == "nick")
        o.nick = value;
    else if (name == "icon")
        o.icon = static_cast<uint16_t>(ParseNumber(value, name, 0, 65535));
    else if (name == "timeout")
        o.timeoutSeconds = ParseNumber(value, name, 1, 86400);
    else if (name == "json")
        o.json = true;
    else if (name == "raw")
        o.raw = true;
    else if (name == "quiet")
        o.quiet = true;
    else if (name == "recursive")
        o.recursive = true;
    else if (name == "no-password")
        o.noPassword = true;
    else if (name == "help")
        o.help = true;
    else if (name == "version")
        o.version = true;
    else if (name == "privileges" || name == "access")
        o.values["privileges"] = value;  // --access is the older name, as corvane-admin's
    else if (name == "tls")
        o.tls = true;
    else if (name == "cafile")
        o.caFile = value;
    else
        o.values[name] = value;
}

}  // namespace

// Tells an option that was not given (nullopt) from one given empty, as in "--reason=".
std::optional<std::string> SClientOptions::Value(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

SClientOptions ParseClientOptions(const std::vector<std::string>& args) {
    SClientOptions o;
    bool onlyWords = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Of the single-dash forms only "-h" and "-q" are options; "-5" or "-x" goes into words
        // like a plain argument.
        if (onlyWords || a.size() < 2 || a[0] != '-' || (a[1] != '-' && a != "-h" && a != "-q")) {
            o.words.push_back(a);  // "-" (standard input) is a word too
            continue;
        }
        if (a == "--") {
            onlyWords = true;
            continue;
        }
        if (a == "-h") {
            o.help = true;
            continue;
        }
        if (a == "-q") {
            o.quiet = true;
            continue;
        }
        std::string name = a.substr(2);
        std::optional<std::string> value;
        // Splits at the first "=" alone: "--reason=a=b" gives the name "reason" and the value
        // "a=b".
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "password")
            FailUsage(
                "passwords are not taken on the command line: use --password-file FILE, "
                "CORVANE_PASSWORD or the prompt");
        const SOptionInfo* info = FindOption(name);
        if (!info) FailUsage("unknown option --" + name + " (see corvane-client --help)");
        if (info->takesValue && !value) {
            if (i + 1 >= args.size()) FailUsage("--" + name + " needs a value");
            // The next argument is taken whatever it looks like: "--reason --json" makes "--json"
            // the reason.
            value = args[++i];
        } else if (!info->takesValue && value) {
            FailUsage("--" + name + " takes no value");
        }
        Apply(o, name, value.value_or(""));
    }
    return o;
}

SClientEnvironment SClientEnvironment::Process() {
    SClientEnvironment env;
    env.getenv = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
    env.inIsTerminal = ::isatty(STDIN_FILENO) == 1;
    const char* term = std::getenv("TERM");
    env.errIsTerminal = ::isatty(STDERR_FILENO) == 1 && !(term && std::string(term) == "dumb");
    return env;
}

namespace {

std::string PromptHidden(const SClientEnvironment& env, const std::string& prompt) {
    std::fprintf(env.err, "%s", prompt.c_str());
    std::fflush(env.err);
    int fd = ::fileno(env.in);
    termios saved{};
    bool restore = ::tcgetattr(fd, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        // With ECHO off the Enter key would leave the cursor on the prompt's line; ECHONL still
        // shows the line break.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSANOW, &quiet);
    }
    std::string line;
    int c;
    while ((c = std::fgetc(env.in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (restore) ::tcsetattr(fd, TCSANOW, &saved);
    return line;
}

}  // namespace

std::string ReadPassword(const SClientEnvironment& env, const std::optional<std::string>& file,
                         const char* variable, const std::string& prompt, bool confirm) {
    if (file) {
        std::ifstream in(*file, std::ios::binary);
        if (!in) FailRefused("cannot read the password file \"" + *file + "\"");
        std::string line;
        std::getline(in, line);
        // A file saved with CRLF line ends would otherwise add a carriage return to the password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    if (env.getenv) {
        // A variable that is set but empty counts as an answer: it gives an empty password and no
        // prompt.
        if (auto v = env.getenv(variable)) return *v;
    }
    if (env.inIsTerminal) {
        std::string first = PromptHidden(env, prompt);
        if (confirm && PromptHidden(env, "Again: ") != first) FailUsage("the two passwords differ");
        return first;
    }
    return std::string();
}
