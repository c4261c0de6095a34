// corvane-admin: the operator's tool for a server folder, used while the server is not running
// (or while it is: every operation is one read or write of an account file, the same as the
// server's own).
//
//   corvane-admin [-d DIR] COMMAND [ARGUMENTS]
//
// The folder is the current directory unless -d names another. The commands are in
// tools/admin/, one file per group; this file is their table. Texts on the command line and
// on the terminal are UTF-8; the records hold Mac OS Roman.
#include <sys/stat.h>

#include <iostream>
#include <string>
#include <vector>

#include "admin/UAdminCommands.h"
#include "platform/UServiceManager.h"
#include "support/UText.h"

namespace {

using namespace UAdmin;

// Declared ahead because the two depend on each other: kCommands holds a pointer to RunHelp, and
// RunHelp prints kCommands.
int RunHelp(SContext& ctx);

// What a command's change means to a server that runs in the folder at the same time (it holds
// the folder's lock). Every command that writes today writes something the server reads
// again by itself: account records at every login and account request, Prefs at its reload.
// A command that wrote a file the server keeps in memory and saves over would have to refuse
// while it runs.
enum class EWhileRunning {
    kReadsOnly,        // changes nothing
    kUsedAtOnce,       // account records: read afresh whenever the server needs one
    kUsedAfterReload,  // Prefs and Banned: read again on SIGHUP, the operator's reload
    kNewsAtOnce        // news files: opened afresh (and locked) for every news request
};

struct SCommand {
    // One word or two words with a single space between them. FindCommand compares this text
    // exactly and tries no more than two words, so a name of three words would not be found.
    const char* name;
    const char* arguments;
    const char* help;
    int (*run)(SContext&);
    // The default suits commands that only read. A command that writes has to state its own value,
    // or Main prints no notice about a running server.
    EWhileRunning whileRunning = EWhileRunning::kReadsOnly;
};

constexpr SCommand kCommands[] = {
    {"init", "", "create Users, Files and News with a guest and an admin account", RunInit,
     EWhileRunning::kUsedAtOnce},
    {"account add", "LOGIN [--name N] [--password-file F | --random-password] [--privileges LIST]",
     "create an account (privileges default to the guest set)", RunAccountAdd,
     EWhileRunning::kUsedAtOnce},
    {"account passwd", "LOGIN [--password-file F | --random-password]",
     "give an account a new password", RunAccountPasswd, EWhileRunning::kUsedAtOnce},
    {"account remove", "LOGIN", "delete an account with its folder", RunAccountRemove,
     EWhileRunning::kUsedAtOnce},
    {"account list", "", "list the accounts with their privileges", RunAccountList},
    {"account show", "LOGIN", "print an account's record (never its password)", RunAccountShow},
    {"account set", "LOGIN [--name N] [--privileges LIST] [--extra TEXT]",
     "change an account's name, privileges or extra text", RunAccountSet,
     EWhileRunning::kUsedAtOnce},
    {"privileges", "", "list the privilege names and sets", RunPrivileges},
    {"prefs show", "", "print every setting in words (passwords as set or unset)", RunPrefsShow},
    {"prefs set", "KEY VALUE [KEY VALUE ...]",
     "change settings with the rules of the options window's Save", RunPrefsSet,
     EWhileRunning::kUsedAfterReload},
    {"prefs keys", "", "list the setting names and what they take", RunPrefsKeys},
    {"ban list", "", "list the bans of Banned, permanent and timed", RunBanList},
    {"ban add", "ADDRESS [--reason R] [--for 30m]",
     "ban an address for good, or for a time (s, m, h, d, w)", RunBanAdd,
     EWhileRunning::kUsedAfterReload},
    {"ban remove", "ADDRESS", "lift the ban of an address", RunBanRemove,
     EWhileRunning::kUsedAfterReload},
    {"check", "[--repair]",
     "report damage in Prefs, Banned, every UserData and news file; change nothing, or with "
     "--repair mend the news files (each copied to Repairs/ first)",
     RunCheck},
    {"tls self-signed", "[--name HOST] [--days N]",
     "make tls-key.pem (0600) and a self-signed tls-cert.pem for trying the secure port",
     RunTlsSelfSigned, EWhileRunning::kUsedAfterReload},
    {"news archive", "CATEGORY (--before YYYY-MM-DD | --keep N)",
     "move a category's old threads (below News/, such as Work/Talk.cnz) whole into "
     "\"NAME Archive.cnz\" beside it",
     RunNewsArchive, EWhileRunning::kNewsAtOnce},
    {"help", "", "show this text", RunHelp},
};

int RunHelp(SContext&) {
    std::cout << "usage: corvane-admin [-d DIR] COMMAND [ARGUMENTS]\n"
                 "       corvane-admin --help | --version\n"
                 "Works on the server folder DIR (default: the current directory).\n"
                 "A password is read from --password-file FILE, asked for on a terminal, or\n"
                 "read as one line from standard input; never taken on the command line.\n"
                 "\"rm\" may stand for \"remove\".\n\nCommands:\n";
    for (const auto& c : kCommands) {
        std::string head = std::string(c.name) + (*c.arguments ? " " : "") + c.arguments;
        std::cout << "  " << head << "\n      " << c.help << "\n";
    }
    return kExitOk;
}

// Finds the command named by the first one or two words; the rest are its arguments.
const SCommand* FindCommand(std::vector<std::string>& words) {
    for (size_t n : {size_t{2}, size_t{1}}) {
        if (words.size() < n) continue;
        // "rm" is "remove", as in corvane-client.
        std::string second = n == 2 && words[1] == "rm" ? "remove" : n == 2 ? words[1] : "";
        std::string name = words[0] + (n == 2 ? " " + second : "");
        for (const auto& c : kCommands) {
            if (name == c.name) {
                words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n));
                return &c;
            }
        }
    }
    return nullptr;
}

// The command nearest to what was typed, taking the first word or the first two words.
std::string NearestCommand(const std::vector<std::string>& words) {
    // Needs at least one word, which Main makes sure of by printing the help when there is none.
    std::vector<std::string> typed = {words[0]};
    if (words.size() > 1) typed.push_back(words[0] + " " + words[1]);
    const SCommand* best = nullptr;
    size_t bestDistance = 0;
    for (const auto& c : kCommands) {
        for (const auto& t : typed) {
            // Both readings are compared with every name: "account ad" is one letter away from
            // "account add", while "account" alone is four. On a tie the earlier table entry
            // stays.
            size_t d = UText::EditDistance(t, c.name);
            if (!best || d < bestDistance) {
                best = &c;
                bestDistance = d;
            }
        }
    }
    return best->name;
}

int Main(std::vector<std::string> words) {
    SContext ctx;
    while (!words.empty() && (words[0] == "-d" || words[0] == "--dir" || words[0] == "-h" ||
                              words[0] == "--help" || words[0] == "--version")) {
        if (words[0] == "-h" || words[0] == "--help") return RunHelp(ctx);
        if (words[0] == "--version") {
            std::cout << "corvane-admin " << CORVANE_VERSION << "\n";
            return kExitOk;
        }
        if (words.size() < 2) Fail("-d needs a folder", kExitUsage);
        ctx.folder = words[1];
        words.erase(words.begin(), words.begin() + 2);
    }
    if (words.empty()) {
        RunHelp(ctx);
        return kExitUsage;
    }
    const SCommand* command = FindCommand(words);
    if (!command) {
        Fail("unknown command " + Quoted(words[0]) + "; did you mean " +
                 Quoted(NearestCommand(words)) + "? (corvane-admin help lists them)",
             kExitUsage);
    }
    struct stat st;
    if (::stat(ctx.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        Fail("no folder " + ctx.folder);
    ctx.args = std::move(words);
    int status = command->run(ctx);
    if (status == kExitOk && command->whileRunning != EWhileRunning::kReadsOnly &&
        UServiceManager::FolderLocked(ctx.folder)) {
        std::cout << (command->whileRunning == EWhileRunning::kUsedAtOnce
                          ? "A server runs in this folder: it uses the change from the next "
                            "login or account request on.\n"
                      : command->whileRunning == EWhileRunning::kNewsAtOnce
                          ? "A server runs in this folder: its news requests see the change "
                            "at once.\n"
                          : "A server runs in this folder: it takes the change at its next "
                            "reload (systemctl reload corvane-server, or kill -HUP its "
                            "process).\n");
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Main(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UAdmin::SToolError& e) {
        std::cerr << "corvane-admin: " << e.message << "\n";
        return e.status;
    } catch (const SError& e) {
        std::cerr << "corvane-admin: " << UAdmin::Describe(e) << "\n";
        return kExitFailed;
    }
}
