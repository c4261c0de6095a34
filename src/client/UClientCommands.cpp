#include "client/UClientCommands.h"

#include <signal.h>

#include <algorithm>
#include <memory>

#include "accounts/UAccess.h"
#include "client/CClientError.h"
#include "client/UClientWire.h"
#include "net/CTlsContext.h"
#include "support/UText.h"

namespace {

constexpr const char* kVersionText = "corvane-client 1.5.5";

// The order of the families is the order of the help text, and it also settles which name is
// suggested when two are equally near.
std::vector<SClientCommand> AllCommands() {
    std::vector<SClientCommand> all;
    for (auto family : {ChatCommands, FileCommands, NewsCommands, AdminCommands}) {
        auto rows = family();
        all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
}

// The command of the words: "news" and "account" take a second word.
const SClientCommand* FindCommand(const std::vector<SClientCommand>& table,
                                  const std::vector<std::string>& words, size_t& used) {
    // Word 0 is the host, so the command starts at word 1. The count in used includes the host: 2
    // for a plain name, 3 for a two-word one, so "HOST news post" leaves the arguments to start at
    // index 3. The result points into the table, which must outlive it.
    for (const SClientCommand& c : table) {
        std::string name = c.name;
        size_t space = name.find(' ');
        if (space == std::string::npos) {
            if (words.size() > 1 && words[1] == name) {
                used = 2;
                return &c;
            }
        } else if (words.size() > 2 && words[1] == name.substr(0, space) &&
                   words[2] == name.substr(space + 1)) {
            used = 3;
            return &c;
        }
    }
    return nullptr;
}

[[noreturn]] void UnknownCommand(const std::vector<SClientCommand>& table,
                                 const std::vector<std::string>& words) {
    std::string typed = words[1];
    // The second word joins in so that the distance is measured against the full two-word name:
    // "news pst" is one edit from "news post", but "news" alone would be five.
    if (words.size() > 2 && (typed == "news" || typed == "account")) typed += " " + words[2];
    const SClientCommand* best = nullptr;
    // Starting at 4 with a strict comparison allows at most three edits; anything farther gets no
    // suggestion. On a tie the earlier row stays.
    size_t bestDistance = 4;
    for (const SClientCommand& c : table) {
        size_t d = UText::EditDistance(typed, c.name);
        if (d < bestDistance) {
            bestDistance = d;
            best = &c;
        }
    }
    std::string text = "unknown command \"" + typed + "\"";
    if (best) text += " (did you mean \"" + std::string(best->name) + "\"?)";
    FailUsage(text + "; see corvane-client --help");
}

// "remove" is "rm" (the word corvane-admin uses), for files, news and accounts alike.
std::vector<std::string> WithAliases(std::vector<std::string> words) {
    if (words.size() > 1 && words[1] == "remove") words[1] = "rm";
    if (words.size() > 2 && (words[1] == "news" || words[1] == "account") && words[2] == "remove")
        words[2] = "rm";
    return words;
}

// The command of the words after HOST, with its arguments counted; usage errors name it.
const SClientCommand* CheckedCommand(const std::vector<SClientCommand>& table,
                                     const std::vector<std::string>& typed,
                                     std::vector<std::string>& args) {
    size_t used = 0;
    std::vector<std::string> words = WithAliases(typed);
    const SClientCommand* command = FindCommand(table, words, used);
    if (!command) UnknownCommand(table, words);
    args.assign(words.begin() + static_cast<long>(used), words.end());
    int count = static_cast<int>(args.size());
    if (count < command->minArgs || (command->maxArgs >= 0 && count > command->maxArgs))
        FailUsage(std::string("usage: corvane-client [OPTIONS] HOST[:PORT] ") + command->name +
                  " " + command->arguments);
    return command;
}

// One line of a batch as words: blanks separate them, '...' and "..." quote, a backslash
// takes the next character as it is.
std::vector<std::string> SplitLine(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    // Tells an empty quoted word from no word at all: "" yields one empty argument, while a run of
    // blanks yields none.
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char ch = line[i];
        // Inside quotes blanks are plain text, and a backslash escapes only within double quotes;
        // single quotes keep it as it is. A closing quote does not end the word, so a"b c"d is the
        // single word ab cd.
        if (quote) {
            if (ch == quote)
                quote = 0;
            else if (ch == '\\' && quote == '"' && i + 1 < line.size())
                word += line[++i];
            else
                word += ch;
        } else if (ch == '\'' || ch == '"') {
            quote = ch;
            inWord = true;
        } else if (ch == '\\' && i + 1 < line.size()) {
            // Takes the next character without looking at its meaning, so it\'s gives it's. A
            // backslash at the very end of the line has nothing to escape and is kept as a
            // character.
            word += line[++i];
            inWord = true;
        } else if (ch == ' ' || ch == '\t') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += ch;
            inWord = true;
        }
    }
    if (quote) FailUsage("a quote is not closed");
    // The last word has no blank after it to store it in the loop.
    if (inWord) words.push_back(word);
    return words;
}

const char* KindName(EClientFailure kind) {
    switch (kind) {
        case EClientFailure::kRefused:
            return "refused";
        case EClientFailure::kUsage:
            return "usage";
        case EClientFailure::kConnection:
            return "connection";
    }
    return "connection";
}

// A failure as the user sees it: one line on standard error, and with --json also one object
// on standard output, {"type":"error","kind":...,"status":...,"message":...} (with "line" in a
// batch), so that a program reading the JSON lines learns of it in the same stream.
void ReportFailure(const SClientEnvironment& env, bool json, const CClientError& e, int line) {
    if (line > 0)
        std::fprintf(env.err, "corvane-client: line %d: %s\n", line, e.what());
    else
        std::fprintf(env.err, "corvane-client: %s\n", e.what());
    if (!json) return;
    std::string object = "{\"type\":\"error\",\"kind\":\"" + std::string(KindName(e.Kind())) +
                         "\",\"status\":" + std::to_string(e.ExitStatus());
    if (line > 0) object += ",\"line\":" + std::to_string(line);
    object += ",\"message\":" + UClientWire::JsonString(e.what()) + "}\n";
    std::fputs(object.c_str(), env.out);
    std::fflush(env.out);
}

// Once per command: texts with characters that Mac OS Roman lacks went as "?".
void WarnIfLossy(const SClientEnvironment& env) {
    if (UClientWire::TakeLossyNote())
        std::fprintf(env.err,
                     "corvane-client: warning: characters that Mac OS Roman lacks were sent "
                     "as \"?\"\n");
}

// batch: the commands of standard input, one a line, on one connection and login (so a
// script does not count as a connection flood). Blank lines and lines starting with "#" are
// skipped. A line may carry the options of its command (--json, --raw, --ban ...); commands
// that read standard input themselves are refused. The first line that fails ends the batch
// with its exit status.
int RunBatch(const std::vector<SClientCommand>& table, CClientSession& session,
             const SClientOptions& global, const SClientEnvironment& env,
             CProgressMeter& progress) {
    std::string line;
    int number = 0;
    int ch = 0;
    while (ch != EOF) {
        line.clear();
        while ((ch = std::fgetc(env.in)) != EOF && ch != '\n')
            line.push_back(static_cast<char>(ch));
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        try {
            std::vector<std::string> words = SplitLine(line);
            if (words.empty() || (!words[0].empty() && words[0][0] == '#')) continue;
            SClientOptions options = ParseClientOptions(words);
            options.json = options.json || global.json;
            options.quiet = options.quiet || global.quiet;
            options.words.insert(options.words.begin(), std::string());  // where HOST stands
            std::vector<std::string> args;
            const SClientCommand* command = CheckedCommand(table, options.words, args);
            std::string name = command->name;
            if ((name == "say" && args.size() == 1 && args[0] == "-") || name == "news post")
                FailUsage(name + " reads standard input, which is the batch itself");
            SCommandContext context{session, options, env, args, progress};
            command->run(context);
            WarnIfLossy(env);
        } catch (const CClientError& e) {
            WarnIfLossy(env);
            ReportFailure(env, global.json, e, number);
            return e.ExitStatus();
        }
    }
    return 0;
}

// The one type of variable that standard C++ has long let a signal handler write; volatile makes
// the waiting loop read it anew.
volatile sig_atomic_t gInterrupted = 0;

void OnInterrupt(int) { gInterrupted = 1; }

}  // namespace

bool ClientInterrupted() { return gInterrupted != 0; }

void CatchInterrupts() {
    // The braces zero sa_flags, so SA_RESTART is not set and a blocking call that the signal
    // breaks off can return early.
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void SCommandContext::Print(const std::string& line) const {
    std::fputs(line.c_str(), env.out);
    std::fputc('\n', env.out);
    // Flushed line by line, so that a program reading listen through a pipe gets an event when it
    // happens and not when a buffer fills.
    std::fflush(env.out);
}

// Standard error keeps notes out of the results that a script reads from standard output.
void SCommandContext::Note(const std::string& line) const {
    if (options.quiet) return;
    std::fprintf(env.err, "%s\n", line.c_str());
    std::fflush(env.err);
}

std::string ClientUsage() {
    std::string text =
        "usage: corvane-client [OPTIONS] HOST[:PORT] COMMAND [ARGS]\n"
        "       corvane-client [OPTIONS] corvanes://HOST[:PORT] COMMAND [ARGS]\n"
        "\n"
        "Options:\n"
        "  --login LOGIN          log in with this account (default: the guest account)\n"
        "  --password-file FILE   the password is the file's first line (else CORVANE_PASSWORD,\n"
        "                         else a prompt on a terminal)\n"
        "  --nick NICK            nickname to show (default: the login)\n"
        "  --icon N               icon number\n"
        "  --json                 JSON output, one object a line\n"
        "  --raw                  get: the file's bytes as they are, not the flattened form\n"
        "  --quiet, -q            no progress bars or notes\n"
        "  --timeout SECONDS      wait this long for each answer (default 30)\n"
        "  --tls                  use the secure port (TLS; default port 5600), verifying the\n"
        "                         server's certificate against the system's CA store\n"
        "                         (corvanes://HOST[:PORT] says the same)\n"
        "  --cafile FILE          trust the certificates of FILE (PEM) instead: a private CA\n"
        "                         or the server's self-signed certificate\n"
        "\n"
        "Commands:\n";
    for (const SClientCommand& c : AllCommands()) {
        std::string head = std::string(c.name) + " " + c.arguments;
        text += "  " + head;
        text += head.size() < 38 ? std::string(38 - head.size(), ' ') : "\n" + std::string(40, ' ');
        text += std::string(c.help) + "\n";
    }
    text +=
        "  batch                                 run the commands of stdin, one a line, in one "
        "login\n";
    text += "\nExit status: 0 done, 1 refused by the server, 2 usage, 3 connection failure.\n";
    return text;
}

int RunClient(const std::vector<std::string>& args, const SClientEnvironment& env) {
    // --json is looked for before the parse, so that a usage error is JSON too.
    bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    try {
        SClientOptions options = ParseClientOptions(args);
        if (options.help) {
            std::fputs(ClientUsage().c_str(), env.out);
            return 0;
        }
        if (options.version) {
            std::fprintf(env.out, "%s\n", kVersionText);
            return 0;
        }
        if (options.words.size() < 2) FailUsage("need HOST[:PORT] and a command; see --help");
        std::vector<SClientCommand> table = AllCommands();
        bool batch = options.words[1] == "batch";
        if (batch && options.words.size() > 2) FailUsage("batch takes no arguments");
        const SClientCommand* command = nullptr;
        std::vector<std::string> commandArgs;
        if (!batch) command = CheckedCommand(table, options.words, commandArgs);
        SServerAddress address = ParseServerAddress(options.words[0], options.tls);
        if (options.caFile && !address.secure)
            FailUsage("--cafile is for the secure port: add --tls or use corvanes://HOST");
        std::shared_ptr<CTlsContext> tls;
        if (address.secure) {
            // Verification is always on: the system's store, or the certificates of --cafile.
            std::string reason;
            tls = CTlsContext::NewClient(options.caFile.value_or(""), reason);
            if (!tls) FailRefused(reason);
        }

        SLoginOptions login;
        std::string loginUtf8 = options.login.value_or("");
        login.login = UClientWire::ToWire(loginUtf8);
        if (!loginUtf8.empty())
            login.password = UClientWire::ToWire(
                ReadPassword(env, options.passwordFile, "CORVANE_PASSWORD",
                             "Password for " + loginUtf8 + "@" + address.host + ": ", false));
        login.nick = UClientWire::ToWire(
            options.nick.value_or(loginUtf8.empty() ? std::string("guest") : loginUtf8));
        login.icon = options.icon;

        signal(SIGPIPE, SIG_IGN);

        int timeoutMs = options.timeoutSeconds * 1000;
        CControlConnection connection;
        connection.Open(address, timeoutMs, tls);
        CClientSession session(connection, timeoutMs);
        if (!options.quiet) {
            session.SetPauseNote([&env](long seconds) {
                std::fprintf(env.err,
                             "corvane-client: pausing %ld s to stay within the server's request "
                             "limit\n",
                             seconds);
                std::fflush(env.err);
            });
        }
        session.Login(login);
        if (options.nick && !HasPrivilege(session.Access(), accUseAnyName) && !options.quiet)
            std::fprintf(env.err,
                         "corvane-client: --nick is ignored: this account may not choose its "
                         "name (it needs the UseAnyName privilege)\n");

        std::unique_ptr<CProgressMeter> progress;
        if (env.errIsTerminal && !options.quiet && !options.json)
            progress = std::make_unique<CTerminalProgress>(env.err);
        else
            progress = std::make_unique<CProgressMeter>();
        if (batch) return RunBatch(table, session, options, env, *progress);
        SCommandContext context{session, options, env, commandArgs, *progress};
        command->run(context);
        WarnIfLossy(env);
        return 0;
    } catch (const CClientError& e) {
        WarnIfLossy(env);
        ReportFailure(env, json, e, 0);
        return e.ExitStatus();
    } catch (const std::exception& e) {
        ReportFailure(env, json, CClientError(EClientFailure::kConnection, e.what()), 0);
        return static_cast<int>(EClientFailure::kConnection);
    }
}
