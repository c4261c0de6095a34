/*
 * Parses and checks what the operator typed, and turns every refusal into one exception that
 * carries a message and an exit status. Options are taken out of a shared argument vector one by
 * one, so whatever is left over can be checked as the positional arguments; that check has to come
 * after the options are gone. Logins and typed passwords pass through the same conversion to Mac
 * OS Roman before they are handed on. File ownership is settled in two steps around a write, one
 * that reads the owner and one that applies it, and both do nothing unless the tool runs as root.
 */
#include "UAdminTool.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "accounts/UAccounts.h"
#include "accounts/UPassword.h"
#include "support/UMacRoman.h"

namespace UAdmin {

namespace L = UserDataLayout;

// Throws instead of exiting, so destructors run on the way out; main catches the error, prints the
// message and returns the status.
void Fail(std::string message, int status) { throw SToolError{std::move(message), status}; }

std::string Quoted(std::string_view text) { return "\u201C" + std::string(text) + "\u201D"; }

// Chooses the words by the pair of type and id, since the same id means different things under
// different types. The numbers are appended in any case, so an error that only gets the word
// "error" can still be told apart.
std::string Describe(const SError& e) {
    std::string what;
    if (UAccounts::IsMissingAccount(e))
        what = "no such account";
    else if (e.type == kErrFileSystem && e.id == kErrItemExists)
        what = "an item of that name already exists";
    else if (e.type == kErrFileSystem && e.id == kErrFileNotFound)
        what = "the account folder has no UserData record";
    else if (e.type == kErrGeneral && e.id == 8)
        what = "the record is shorter than 734 bytes";
    else if (e.type == kErrGeneral && e.id == 7)
        what = "the record has an unknown format version";
    else if (e.type == kErrGeneral && e.id == kErrDamaged)
        what = "the record's password hash is damaged";
    else if (e.type == kErrFileSystem && e.id == kErrBadName)
        what = "the login cannot name an account";
    else if (e.subcode != 0)
        what = std::strerror(e.subcode);
    else
        what = "error";
    // With type 1, id 8 and subcode 0 this gives "ID 1/8"; with subcode 13 it gives "ID 1/8 [13]".
    std::string id = "ID " + std::to_string(e.type) + "/" + std::to_string(e.id);
    if (e.subcode != 0) id += " [" + std::to_string(e.subcode) + "]";
    return what + " (" + id + ")";
}

// A command-line text as Mac OS Roman, refused when it has characters Mac OS Roman lacks or
// is longer than `max` bytes.
std::string ToMacRoman(std::string_view utf8, const char* what, size_t max) {
    std::string mac = Utf8ToMacRoman(utf8);
    // Converts back and compares: a character that Mac OS Roman lacks does not survive the round
    // trip, so the texts differ and the argument is refused rather than stored altered.
    if (MacRomanToUtf8(mac) != utf8)
        Fail(std::string("the ") + what + " " + Quoted(utf8) +
             " has characters that Mac OS Roman cannot hold");
    // The limit counts Mac OS Roman bytes, one per character: "é" is two bytes in UTF-8 but counts
    // as one here.
    if (mac.size() > max)
        Fail(std::string("the ") + what + " may be at most " + std::to_string(max) +
             " characters long");
    return mac;
}

std::string LoginArgument(std::string_view utf8) {
    if (utf8.empty()) Fail("the login may not be empty", kExitUsage);
    return ToMacRoman(utf8, "login", L::kLoginMax);
}

// Takes "--option VALUE" or "--option=VALUE" out of the arguments.
std::optional<std::string> TakeOption(std::vector<std::string>& args, std::string_view option) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The next word is taken as the value whatever it looks like, even when it begins with
        // "--". Only the first occurrence is removed; a repeated option stays in the arguments for
        // the leftover check to find.
        if (a == option) {
            if (i + 1 >= args.size()) Fail(std::string(option) + " needs a value", kExitUsage);
            std::string value = args[i + 1];
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            return value;
        }
        // The "=" must follow the name directly. That keeps "--password" from matching
        // "--password-file=x", where the character after the name is "-".
        if (a.size() > option.size() && a.compare(0, option.size(), option) == 0 &&
            a[option.size()] == '=') {
            std::string value = a.substr(option.size() + 1);
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
            return value;
        }
    }
    return std::nullopt;
}

bool TakeFlag(std::vector<std::string>& args, std::string_view flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    if (it == args.end()) return false;
    args.erase(it);
    return true;
}

// The one positional argument left, the login; anything else is a usage error.
std::string OnlyLogin(const std::vector<std::string>& args, const char* usage) {
    // Options must have been taken out before this. A leftover word beginning with "--" is then an
    // unknown option and not a login, while a single "-" in front is accepted as part of the
    // login.
    if (args.size() != 1 || (args[0].size() > 1 && args[0].compare(0, 2, "--") == 0))
        Fail(std::string("usage: corvane-admin ") + usage, kExitUsage);
    return LoginArgument(args[0]);
}

std::string Padded(std::string text, size_t width) {
    // Counts each byte that does not have the form 10xxxxxx, which is one per UTF-8 character. "é"
    // is C3 A9: C3 counts and A9 does not, so at width 4 it gets three spaces. Text longer than
    // the width is returned uncut.
    size_t chars = static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
    if (chars < width) text.append(width - chars, ' ');
    return text;
}

namespace {

// Reads a line from the terminal without echo.
std::string ReadHidden(const std::string& prompt) {
    // The prompt goes to standard error, so it stays visible when standard output is redirected.
    std::cerr << prompt << std::flush;
    termios old{};
    // When the terminal settings cannot be read, nothing is changed and nothing is put back later.
    bool restore = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (restore) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    bool got = static_cast<bool>(std::getline(std::cin, line));
    // Echo comes back before the check for a failed read, because Fail leaves the function and the
    // shell would otherwise be left without echo.
    if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // The operator's Enter was not echoed either, so the line break is written here.
    std::cerr << "\n";
    if (!got) Fail("no password given");
    return line;
}

}  // namespace

namespace {

[[noreturn]] void RefusePasswordOption() {
    Fail(
        "passwords are not taken on the command line (others can read them there): use "
        "--password-file FILE, standard input, the prompt or --random-password",
        kExitUsage);
}

}  // namespace

// Removes the password options from the arguments as it reads them, so the caller sees only the
// rest afterwards. The source is chosen in a fixed order: random, file, terminal, then piped
// input.
std::string PasswordFor(std::vector<std::string>& args, std::string_view loginUtf8) {
    if (TakeOption(args, "--password")) RefusePasswordOption();
    std::optional<std::string> file = TakeOption(args, "--password-file");
    bool random = TakeFlag(args, "--random-password");
    if (file && random) Fail("give either --password-file or --random-password", kExitUsage);
    if (random) {
        std::string password = UPassword::RandomPassword(kRandomPasswordLength);
        std::cout << "Password for " << Quoted(loginUtf8) << ": " << password << "\n"
                  << "(shown only now; the account stores it hashed)\n";
        return password;
    }
    std::string first;
    if (file) {
        std::ifstream in(*file, std::ios::binary);
        if (!in) Fail("cannot read the password file " + Quoted(*file));
        std::getline(in, first);
        // A file with CRLF line ends leaves "secret\r" after getline; without this the carriage
        // return would become part of the password.
        if (!first.empty() && first.back() == '\r') first.pop_back();
    } else if (::isatty(STDIN_FILENO)) {
        first = ReadHidden("Password for " + Quoted(loginUtf8) + ": ");
        if (ReadHidden("Again: ") != first) Fail("the two passwords differ");
    } else if (!std::getline(std::cin, first)) {
        Fail("no password given (use --password-file, --random-password or standard input)");
    }
    return ToMacRoman(first, "password", L::kPasswordMax);
}

// Changes the vector it is given, so a caller that wants PasswordFor to find the options later
// must pass a copy.
void DropPasswordOptions(std::vector<std::string>& args) {
    if (TakeOption(args, "--password")) RefusePasswordOption();
    TakeOption(args, "--password-file");
    TakeFlag(args, "--random-password");
}

SOwner OwnerFor(const SContext& ctx, const std::string& path) {
    SOwner owner;
    if (::geteuid() != 0) return owner;
    struct stat st {};
    // The file's own owner is preferred, and the folder is asked only when the file does not exist
    // yet. If neither can be read, the change flag stays false and GiveOwner does nothing.
    if (::lstat(path.c_str(), &st) != 0 && ::stat(ctx.folder.c_str(), &st) != 0) return owner;
    owner.uid = st.st_uid;
    owner.gid = st.st_gid;
    owner.change = true;
    return owner;
}

void GiveOwner(const SOwner& owner, const std::string& path, bool tree) {
    if (!owner.change) return;
    auto give = [&](const std::string& item) {
        struct stat st {};
        if (::lstat(item.c_str(), &st) != 0) return;
        // Items that already belong to the owner are skipped, so they cannot cause a warning.
        if (st.st_uid == owner.uid && st.st_gid == owner.gid) return;
        if (::lchown(item.c_str(), owner.uid, owner.gid) != 0)
            std::cerr << "corvane-admin: " << item << " stays root's (" << std::strerror(errno)
                      << "); the server may not read it\n";
    };
    give(path);
    if (!tree) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    // Looks at the path itself and not at a link's target, so a link to a folder is not walked.
    if (!fs::is_directory(fs::symlink_status(path, ec))) return;
    // The error code form keeps the walk from throwing; an error ends the walk.
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        give(it->path().string());  // the walk does not follow links into other folders
}

std::string UnfinishedNote(const std::string& folderName) {
    return "unfinished: the folder has no record (a creation cut short); corvane-admin account "
           "add " +
           folderName + " completes it, account remove " + folderName + " clears it";
}

void RequireUsersFolder(const SContext& ctx) {
    // stat follows links, so a Users entry that links to a folder is accepted.
    struct stat st;
    if (::stat(UAccounts::UsersFolder(ctx.folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        Fail("no Users folder in " + ctx.folder + " (make one with: corvane-admin init)");
}

}  // namespace UAdmin
