// corvane-admin: the operator's tool for a server folder, used while the server is not running
// (or while it is: every operation is one read or write of an account file, the same as the
// server's own).
//
//   corvane-admin [-d DIR] COMMAND [ARGUMENTS]
//
// The folder is the current directory unless -d names another. The account commands go
// through the same store code as the server (src/accounts), so the records they write are
// the server's records. Texts on the command line and on the terminal are UTF-8; the records
// hold Mac OS Roman.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/UAccess.h"
#include "accounts/UAccounts.h"
#include "accounts/UBans.h"
#include "accounts/UPassword.h"
#include "net/SNetAddress.h"
#include "news/UNewsArticles.h"
#include "news/UNewsCategory.h"
#include "news/UNewsFormat.h"
#include "persistence/PrefsLayout.h"
#include "persistence/UOptionRules.h"
#include "persistence/UPreferences.h"
#include "persistence/UPrefsSettings.h"
#include "platform/UFileIO.h"
#include "platform/UServiceManager.h"
#include "support/SError.h"
#include "support/UMacRoman.h"
#include "support/UText.h"

namespace {

namespace L = UserDataLayout;

// Runs one operator command on a server folder and turns its outcome into an exit status. main
// hands the words to Main, which strips the leading options, finds the command in kCommands and
// calls its handler through a function pointer. A handler takes its options out of the shared
// SContext arguments, checks what is left, and then works on accounts, Prefs or news files through
// the server's own store code. Failures travel as exceptions: Fail throws an SToolError with a
// message and status, while an SError from the store is put into words by Describe, and main
// prints either one to standard error.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
// Marks a command that was typed wrongly, so that a script can tell it from an operation that was
// tried and failed with status 1.
constexpr int kExitUsage = 2;
// A generated password is stored without passing the length check in ToMacRoman, so this must not
// exceed L::kPasswordMax.
constexpr size_t kRandomPasswordLength = 20;

// A failure the tool reports in words and ends on.
struct SToolError {
    std::string message;
    int status = kExitFailed;
};

// Being noreturn, it can end a function that returns a value, as ParsePrivileges does. SToolError
// is not derived from SError, so a Fail raised inside a try block that catches SError passes
// straight through with its own message and status.
[[noreturn]] void Fail(std::string message, int status = kExitFailed) {
    throw SToolError{std::move(message), status};
}

struct SContext {
    std::string folder = ".";
    std::vector<std::string> args;  // the command's own arguments
};

// Quotes a UTF-8 text the way the server's messages do.
std::string Quoted(std::string_view text) { return "\u201C" + std::string(text) + "\u201D"; }

// What an account-store error means, for the operator.
std::string Describe(const SError& e) {
    // The known cases are tested before the subcode, so an error that has both is described by its
    // meaning and the system error still appears in brackets. An unmatched error of type 9, id 30
    // and subcode 13 gives "Permission denied (ID 9/30 [13])" on Linux.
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
    std::string id = "ID " + std::to_string(e.type) + "/" + std::to_string(e.id);
    if (e.subcode != 0) id += " [" + std::to_string(e.subcode) + "]";
    return what + " (" + id + ")";
}

// A command-line text as Mac OS Roman, refused when it has characters Mac OS Roman lacks or
// is longer than `max` bytes.
std::string ToMacRoman(std::string_view utf8, const char* what, size_t max) {
    // Converting back and comparing finds characters lost on the way, since a substitute does not
    // turn back into the original. The length is checked after conversion, where each character
    // takes one byte: "é" is two bytes in UTF-8 but counts as one here.
    std::string mac = Utf8ToMacRoman(utf8);
    if (MacRomanToUtf8(mac) != utf8)
        Fail(std::string("the ") + what + " " + Quoted(utf8) +
             " has characters that Mac OS Roman cannot hold");
    if (mac.size() > max)
        Fail(std::string("the ") + what + " may be at most " + std::to_string(max) +
             " characters long");
    return mac;
}

std::string LoginArgument(std::string_view utf8) {
    // An empty login is a usage error with status 2, while one that is too long or cannot be
    // converted fails in ToMacRoman with status 1.
    if (utf8.empty()) Fail("the login may not be empty", kExitUsage);
    return ToMacRoman(utf8, "login", L::kLoginMax);
}

// Takes "--option VALUE" or "--option=VALUE" out of the arguments.
std::optional<std::string> TakeOption(std::vector<std::string>& args, std::string_view option) {
    // Takes the first occurrence and stops. An option given twice leaves its second copy in the
    // arguments, where OnlyLogin then refuses it as an extra word.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == option) {
            // The next word is the value whatever it looks like, so "--name --password" gives the
            // name "--password".
            if (i + 1 >= args.size()) Fail(std::string(option) + " needs a value", kExitUsage);
            // The value is copied before the erase because `a` refers into the vector and is not
            // valid afterwards.
            std::string value = args[i + 1];
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            return value;
        }
        // The character after the option name must be "=", so "--name=Bob" matches "--name" but
        // "--names=Bob" does not. "--name=" gives an empty value, which differs from the option
        // being absent.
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
    // A single leftover word that starts with "--" is a misspelt or misplaced option and is not
    // taken as a login. A word with one dash, such as "-x", is accepted.
    if (args.size() != 1 || (args[0].size() > 1 && args[0].compare(0, 2, "--") == 0))
        Fail(std::string("usage: corvane-admin ") + usage, kExitUsage);
    return LoginArgument(args[0]);
}

// Reads a line from the terminal without echo.
std::string ReadHidden(const std::string& prompt) {
    // Prompts go to standard error, so standard output stays free for the command's results when
    // it is redirected.
    std::cerr << prompt << std::flush;
    termios old{};
    // When standard input is not a terminal this fails, and the line is read without any change of
    // settings.
    bool restore = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (restore) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    bool got = static_cast<bool>(std::getline(std::cin, line));
    // The settings are restored before the result is looked at, because Fail leaves the function
    // and would otherwise leave the operator's terminal without echo.
    if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // The Enter key was not echoed either, so the cursor is still on the prompt's line.
    std::cerr << "\n";
    if (!got) Fail("no password given");
    return line;
}

// The password for an account, as Mac OS Roman bytes: --password P, --random-password (made
// here and printed once), a prompt (twice) on a terminal, or else one line of standard input.
std::string PasswordFor(std::vector<std::string>& args, std::string_view loginUtf8) {
    // Both options are removed before they are compared, so giving the two together is refused and
    // neither silently wins.
    std::optional<std::string> given = TakeOption(args, "--password");
    bool random = TakeFlag(args, "--random-password");
    if (given && random) Fail("give either --password or --random-password", kExitUsage);
    if (given) return ToMacRoman(*given, "password", L::kPasswordMax);
    if (random) {
        std::string password = UPassword::RandomPassword(kRandomPasswordLength);
        std::cout << "Password for " << Quoted(loginUtf8) << ": " << password << "\n"
                  << "(shown only now; the account stores it hashed)\n";
        return password;
    }
    std::string first;
    // A typed password is asked for twice because the operator cannot see it. Piped input is read
    // once. An empty line is accepted in both cases and gives an empty password.
    if (::isatty(STDIN_FILENO)) {
        first = ReadHidden("Password for " + Quoted(loginUtf8) + ": ");
        if (ReadHidden("Again: ") != first) Fail("the two passwords differ");
    } else if (!std::getline(std::cin, first)) {
        Fail("no password given (use --password, --random-password or standard input)");
    }
    return ToMacRoman(first, "password", L::kPasswordMax);
}

// Privileges: a list of items as ApplyPrivilegeList takes them ("-ITEM" takes one away).
SAccessSet AllPrivileges() {
    SAccessSet set;
    // Every byte set to 0xFF turns on all the bits, including those that have no name in the
    // privilege table.
    set.fill(0xFF);
    return set;
}

SAccessSet ParsePrivileges(std::string_view text) {
    std::string bad;
    // The list is applied to an empty set, so an account gets just what the list names. The guest
    // set is a default for a missing option and not a base the list builds on.
    std::optional<SAccessSet> set = ApplyPrivilegeList(text, SAccessSet{}, &bad);
    if (set) return *set;
    // A rejected item made up of digits and dashes was meant as a bit number, for example "64", so
    // the message gives the range. Other items are reported as unknown names.
    if (!bad.empty() && bad.find_first_not_of("0123456789-") == std::string::npos)
        Fail("privilege bits are numbered 0 to 63", kExitUsage);
    Fail("unknown privilege " + Quoted(bad) + " (see: corvane-admin privileges)", kExitUsage);
}

void RequireUsersFolder(const SContext& ctx) {
    // stat follows symbolic links, so a Users link that leads to a folder is accepted.
    struct stat st;
    if (::stat(UAccounts::UsersFolder(ctx.folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        Fail("no Users folder in " + ctx.folder + " (make one with: corvane-admin init)");
}

void MakeFolder(const std::string& path) {
    // An existing item is not yet a success: stat then decides whether it is a folder. This lets
    // init run again on a folder that is already set up, while a plain file called "News" stops
    // it.
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        Fail(path + " exists and is not a folder");
    }
    Fail("cannot create " + path + ": " + std::strerror(errno));
}

// Login and name are stored as given, so they must already be Mac OS Roman. The plain ASCII names
// that init passes are the same in both encodings.
SAccountRecord NewRecord(const std::string& login, const std::string& name,
                         const SAccessSet& access, const std::string& password) {
    SAccountRecord record;
    record.login = login;
    record.name = name;
    record.access = access;
    UAccountRecord::SetPassword(record, password);
    return record;
}

// Creates the account unless one of that login exists; true when it was made.
bool CreateIfMissing(const SContext& ctx, const SAccountRecord& record) {
    // The attempt itself answers whether the account exists, so there is no gap between a check
    // and the creation in which another process could make it.
    try {
        UAccounts::CreateAccount(ctx.folder, record);
        return true;
    } catch (const SError& e) {
        if (e.type == kErrFileSystem && e.id == kErrItemExists) return false;
        Fail("cannot create account " + Quoted(MacRomanToUtf8(record.login)) + ": " + Describe(e));
    }
}

int RunInit(SContext& ctx) {
    if (!ctx.args.empty()) Fail("usage: corvane-admin init", kExitUsage);
    for (const char* name : {"Users", "Files", "News"}) MakeFolder(ctx.folder + "/" + name);
    std::cout << "Server folder " << ctx.folder << ": Users, Files and News are in place.\n";
    // An existing account turns the status to failed but does not stop the command. With guest
    // present and admin missing, admin is still created and its password printed, and the exit
    // status is 1.
    int status = kExitOk;

    if (CreateIfMissing(ctx, NewRecord("guest", "Guest", GuestPrivileges(), ""))) {
        std::cout << "Created account " << Quoted("guest")
                  << " (no password): chat, read news, list and download files.\n";
    } else {
        std::cout << "Account " << Quoted("guest") << " exists; left as it is.\n";
        status = kExitFailed;
    }

    // Drawn before it is known whether admin must be made. It is printed only when the account was
    // created, so a password that belongs to no account is not shown.
    std::string password = UPassword::RandomPassword(kRandomPasswordLength);
    if (CreateIfMissing(ctx, NewRecord("admin", "Administrator", AllPrivileges(), password))) {
        std::cout << "Created account " << Quoted("admin") << " with every privilege.\n"
                  << "  Password for admin: " << password << "\n"
                  << "  (shown only now; it is stored hashed. A new one: "
                     "corvane-admin account passwd admin)\n";
    } else {
        std::cout << "Account " << Quoted("admin") << " exists; left as it is.\n";
        status = kExitFailed;
    }
    return status;
}

int RunAccountAdd(SContext& ctx) {
    static const char* usage =
        "account add LOGIN [--name NAME] [--password P | --random-password] "
        "[--privileges LIST] [--extra TEXT]";
    std::optional<std::string> name = TakeOption(ctx.args, "--name");
    std::optional<std::string> privileges = TakeOption(ctx.args, "--privileges");
    std::optional<std::string> extra = TakeOption(ctx.args, "--extra");
    // The login comes first so that the password prompt can name it.
    std::vector<std::string> rest = ctx.args;
    // The password options are removed from a copy, because PasswordFor still needs them in
    // ctx.args further down.
    TakeOption(rest, "--password");
    TakeFlag(rest, "--random-password");
    // With any other number of words left this is empty, but OnlyLogin ends the command on the
    // next line, so the empty text is not used.
    std::string loginUtf8 = rest.size() == 1 ? rest[0] : std::string();
    std::string login = OnlyLogin(rest, usage);
    RequireUsersFolder(ctx);
    // Checked here so that the operator is not asked for a password in vain. CreateAccount can
    // still report an existing item if one appears after this check.
    if (UAccounts::AccountFolderPath(ctx.folder, login))
        Fail("account " + Quoted(loginUtf8) + " already exists");

    SAccountRecord record;
    record.login = login;
    // Without --name the login doubles as the name. It has already been converted, so it is not
    // converted a second time.
    record.name = name ? ToMacRoman(*name, "name", L::kNameMax) : login;
    record.extraText = extra ? ToMacRoman(*extra, "extra text", L::kExtraMax) : std::string();
    record.access = privileges ? ParsePrivileges(*privileges) : GuestPrivileges();
    // The password comes last: a bad name, extra text or privilege list ends the command before
    // any prompt appears or a random password is printed.
    UAccountRecord::SetPassword(record, PasswordFor(ctx.args, loginUtf8));
    try {
        UAccounts::CreateAccount(ctx.folder, record);
    } catch (const SError& e) {
        Fail("cannot create account " + Quoted(loginUtf8) + ": " + Describe(e));
    }
    std::cout << "Created account " << Quoted(loginUtf8)
              << " (privileges: " << DescribePrivileges(record.access) << ").\n";
    return kExitOk;
}

int RunAccountPasswd(SContext& ctx) {
    std::vector<std::string> rest = ctx.args;
    TakeOption(rest, "--password");
    TakeFlag(rest, "--random-password");
    std::string login = OnlyLogin(rest, "account passwd LOGIN [--password P | --random-password]");
    // OnlyLogin has made sure that exactly one word is left. The UTF-8 form is kept for messages,
    // while `login` holds the form used to find the account.
    std::string loginUtf8 = rest[0];
    RequireUsersFolder(ctx);
    try {
        UAccounts::ReadAccount(ctx.folder, login);  // before asking for a password
        // PasswordFor runs inside the try block, but its own failures, such as two passwords that
        // differ, are SToolError and keep their wording.
        UAccounts::SetAccountPassword(ctx.folder, login, PasswordFor(ctx.args, loginUtf8));
    } catch (const SError& e) {
        Fail("cannot change the password of " + Quoted(loginUtf8) + ": " + Describe(e));
    }
    std::cout << "Changed the password of " << Quoted(loginUtf8) << ".\n";
    return kExitOk;
}

int RunAccountRemove(SContext& ctx) {
    std::string login = OnlyLogin(ctx.args, "account remove LOGIN");
    RequireUsersFolder(ctx);
    try {
        UAccounts::DeleteAccount(ctx.folder, login);
    } catch (const SError& e) {
        Fail("cannot remove account " + Quoted(ctx.args[0]) + ": " + Describe(e));
    }
    std::cout << "Removed account " << Quoted(ctx.args[0]) << ".\n";
    return kExitOk;
}

// The text padded with spaces to `width` characters (UTF-8 characters, not bytes).
std::string Padded(std::string text, size_t width) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is one per
    // character. "Zoë" has 4 bytes but 3 characters, so a width of 5 adds two spaces. Text longer
    // than the width is left whole and pushes the later columns to the right.
    size_t chars = static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
    if (chars < width) text.append(width - chars, ' ');
    return text;
}

int RunAccountList(SContext& ctx) {
    if (!ctx.args.empty()) Fail("usage: corvane-admin account list", kExitUsage);
    RequireUsersFolder(ctx);
    std::vector<UAccounts::SAccountListing> list;
    try {
        list = UAccounts::ListAccounts(ctx.folder);
    } catch (const SError& e) {
        Fail("cannot read the Users folder: " + Describe(e));
    }
    std::cout << Padded("LOGIN", 20) << " " << Padded("NAME", 24) << " " << Padded("PASSWORD", 8)
              << " PRIVILEGES\n";
    for (const auto& a : list) {
        std::string flags = a.hidden ? " (hidden: no account)" : "";
        // An account whose record cannot be read gets a row with the reason in place of its
        // details, and the listing goes on with the next one.
        if (!a.record) {
            std::cout << Padded(a.folderName, 20) << " " << Describe(a.error) << flags << "\n";
            continue;
        }
        // The unhashed form is tested first, so a record in that form shows as PLAIN even if its
        // password is empty.
        const char* password = !a.record->passwordHashed                     ? "PLAIN"
                               : UAccountRecord::HasEmptyPassword(*a.record) ? "empty"
                                                                             : "hashed";
        std::cout << Padded(a.folderName, 20) << " " << Padded(MacRomanToUtf8(a.record->name), 24)
                  << " " << Padded(password, 8) << " " << DescribePrivileges(a.record->access)
                  << flags << "\n";
    }
    return kExitOk;
}

int RunAccountShow(SContext& ctx) {
    std::string login = OnlyLogin(ctx.args, "account show LOGIN");
    RequireUsersFolder(ctx);
    SAccountRecord r;
    std::string folder;
    try {
        r = UAccounts::ReadAccount(ctx.folder, login);
        folder = UAccounts::AccountFolderPath(ctx.folder, login).value_or("");
    } catch (const SError& e) {
        Fail("cannot read account " + Quoted(ctx.args[0]) + ": " + Describe(e));
    }
    // Room for 8 bytes as two hex digits each, plus the closing zero. Every snprintf writes its
    // digits and a zero that the next call overwrites, so byte 7 fills positions 14 and 15 and
    // ends at 16. A larger access set would need a larger buffer.
    char hex[17];
    for (size_t i = 0; i < r.access.size(); ++i)
        std::snprintf(hex + 2 * i, 3, "%02X", static_cast<unsigned>(r.access[i]));
    std::cout << "folder:     " << folder << "\n"
              << "login:      " << MacRomanToUtf8(r.login) << "\n"
              << "name:       " << MacRomanToUtf8(r.name) << "\n"
              << "extra text: " << MacRomanToUtf8(r.extraText) << "\n"
              << "password:   "
              << (!r.passwordHashed ? "plain form (stored in the clear; rehashed at the next "
                                      "login or passwd)"
                  : UAccountRecord::HasEmptyPassword(r) ? "empty (hashed)"
                                                        : "hashed")
              << "\n"
              << "privileges: " << hex << " " << DescribePrivileges(r.access) << "\n";
    return kExitOk;
}

int RunPrivileges(SContext& ctx) {
    if (!ctx.args.empty()) Fail("usage: corvane-admin privileges", kExitUsage);
    // An item is printed with its bit number as well as its name, since the privilege list accepts
    // either.
    for (const auto& p : PrivilegeTable()) std::printf("%2d  %s\n", p.bit, p.name);
    std::printf("Sets: all (all 64 bits), none, guest (%s).\n",
                DescribePrivileges(GuestPrivileges()).c_str());
    return kExitOk;
}

// ---- Settings (Prefs) ----

// The Prefs file of the folder as the server would take it.
struct SLoadedPrefs {
    SPreferences prefs;
    bool exists = false;
    std::string damage;  // empty when the file is sound (or missing)
    // Stays 0 unless the file was parsed, so it has meaning only when the file exists and `damage`
    // is empty.
    uint16_t version = 0;
};

// Reports problems in `damage` and does not throw for them, so that check can list a bad file and
// go on while the prefs commands stop. Callers must look at `damage` before they use `prefs`,
// which may be incomplete when it is set.
SLoadedPrefs LoadPrefs(const std::string& folder) {
    SLoadedPrefs loaded;
    std::vector<uint8_t> bytes;
    std::string path = folder + "/" + PrefsLayout::kFileName;
    try {
        loaded.exists = UFileIO::ReadWholeFile(path, bytes, PrefsLayout::kMaxReadSize);
    } catch (const SError& e) {
        // A read that throws means that something is there but unreadable. Marking it as existing
        // keeps it apart from a missing file, which is a normal state.
        loaded.exists = true;
        loaded.damage = std::string("cannot be read: ") + Describe(e);
        return loaded;
    }
    if (!loaded.exists) {
        // A missing file goes through the same finishing step as one that was read, so the
        // defaults end up in the same form as loaded settings.
        UPreferences::FinishLoaded(loaded.prefs);
        return loaded;
    }
    if (!UPreferences::ParsePreferences(bytes, loaded.prefs)) {
        // Parsing says only that it failed, so the reason is worked out here. The version is the
        // first two bytes, high byte first: 00 05 gives 5.
        uint16_t version = bytes.size() >= 2 ? static_cast<uint16_t>(bytes[0] << 8 | bytes[1]) : 0;
        // The length is tested before the version, because a file of one byte has no version to
        // read and would otherwise be reported as version 0.
        if (bytes.size() < PrefsLayout::kMinSize)
            loaded.damage = "shorter than " + std::to_string(PrefsLayout::kMinSize) + " bytes (" +
                            std::to_string(bytes.size()) + ")";
        else if (version != PrefsLayout::kVersion && version != PrefsLayout::kOldVersion)
            loaded.damage = "format version " + std::to_string(version) + ", not 4 or 5";
        else
            loaded.damage = "a text runs past the end of the file";
        return loaded;
    }
    loaded.version = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    UPreferences::FinishLoaded(loaded.prefs);
    return loaded;
}

int RunPrefsShow(SContext& ctx) {
    if (!ctx.args.empty()) Fail("usage: corvane-admin prefs show", kExitUsage);
    SLoadedPrefs loaded = LoadPrefs(ctx.folder);
    if (!loaded.damage.empty())
        Fail("Prefs is damaged: " + loaded.damage +
             ". The server starts with the defaults; move the file away to start afresh.");
    if (loaded.exists)
        std::cout << "# " << ctx.folder << "/Prefs, version " << loaded.version << "\n";
    else
        std::cout << "# no Prefs in " << ctx.folder << ": the defaults\n";
    for (const auto& key : UPrefsSettings::Keys()) {
        // Values go through Show and not straight from the record, so the display rules for each
        // key, passwords included, stay in one place.
        std::string line = key.name + ": " + UPrefsSettings::Show(loaded.prefs, key.name);
        std::cout << line << "\n";
    }
    std::cout << "# server identity (sent to trackers): ";
    if (loaded.exists)
        std::cout << loaded.prefs.serverId << "\n";
    else
        std::cout << "drawn at the first save\n";
    // Announcing needs both a server name and at least one tracker address, so the note appears
    // when either is missing.
    if ((loaded.prefs.options & kOptionAnnounce) &&
        (loaded.prefs.serverName.empty() || !UOptionRules::AnyTrackerAddress(loaded.prefs)))
        std::cout << "# announce is on but has no effect without a name and a tracker address\n";
    return kExitOk;
}

// A tracker address whose port a round could not read would end every round at that entry
// (the later entries never announced): refused here, with the rule the sending uses.
void CheckTrackerAddress(const SPreferences& prefs, const std::string& key) {
    for (size_t i = 0; i < prefs.trackers.size(); ++i) {
        // Only the entry that `key` names is checked. Entries count from 0 and keys from 1, so
        // "tracker1.address" is entry 0. An empty address is let through, which is how an entry is
        // cleared.
        const STrackerEntry& entry = prefs.trackers[i];
        if (key != "tracker" + std::to_string(i + 1) + ".address" || entry.address.empty())
            continue;
        // The address is put in the form used for sending and then parsed, so an entry is accepted
        // here exactly when that parser can read it.
        SNameAddress record = SNameAddress::Make(entry.address, entry.port);
        try {
            UNetAddress::Parse(&record, record.Size());
        } catch (const SError&) {
            Fail(key + ": " + Quoted(MacRomanToUtf8(entry.address)) +
                     " needs a host before the colon and a port from 1 to 65535 after it. "
                     "Nothing changed.",
                 kExitUsage);
        }
    }
}

int RunPrefsSet(SContext& ctx) {
    static const char* usage = "usage: corvane-admin prefs set KEY VALUE [KEY VALUE ...]";
    // Keys and values come in pairs, so an odd count means that one of them is missing.
    if (ctx.args.empty() || ctx.args.size() % 2 != 0) Fail(usage, kExitUsage);
    SLoadedPrefs loaded = LoadPrefs(ctx.folder);
    if (!loaded.damage.empty())
        Fail("Prefs is damaged (" + loaded.damage +
             "); nothing changed. Move it away to start from the defaults.");
    // Changes are made to this copy in memory and written once after the loop. A bad key or value
    // in a later pair therefore ends the command with the file as it was, even when the earlier
    // pairs were good.
    SPreferences prefs = loaded.prefs;
    uint16_t portBefore = prefs.serverPort;
    std::vector<std::string> keys;
    for (size_t i = 0; i < ctx.args.size(); i += 2) {
        const std::string& key = ctx.args[i];
        std::string value = ctx.args[i + 1];
        if (!UPrefsSettings::IsKey(key)) {
            std::string nearest;
            size_t best = 0;
            for (const auto& k : UPrefsSettings::Keys()) {
                // Keeps the name with the smallest edit distance. On a tie the earlier key stays,
                // because only a strictly smaller distance replaces it.
                size_t d = UText::EditDistance(key, k.name);
                if (nearest.empty() || d < best) {
                    nearest = k.name;
                    best = d;
                }
            }
            Fail("unknown setting " + Quoted(key) + "; did you mean " + Quoted(nearest) +
                     "? Nothing changed (corvane-admin prefs keys lists them).",
                 kExitUsage);
        }
        // A secret given as "-" comes from standard input, out of the process list.
        if (UPrefsSettings::IsSecret(key) && value == "-" && !std::getline(std::cin, value))
            Fail("no value for " + key + " on standard input; nothing changed");
        // An empty answer means the value was accepted. Anything else is the reason for refusing
        // it, ready to be shown.
        std::string why = UPrefsSettings::Set(prefs, key, value);
        if (!why.empty()) Fail(why + ". Nothing changed.", kExitUsage);
        // Has to follow Set, because it reads the new address from `prefs` and not from the
        // argument.
        CheckTrackerAddress(prefs, key);
        // A key given twice is reported once, with the value it ends up with.
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    // Applied after the last pair, so the order on the command line does not matter: announce may
    // be turned on before the tracker address it depends on. The result tells whether announcing
    // had to be switched off.
    bool turnedOff = UOptionRules::FinishSave(prefs);
    // Run as root on a folder a service user owns (sudo corvane-admin ...), the new file would
    // be root's and, at mode 0600, unreadable to the server: it keeps the owner of the file it
    // replaces, or of the folder when there was none.
    std::string path = ctx.folder + "/" + PrefsLayout::kFileName;
    struct stat owner {};
    // The owner must be read before the write, since afterwards the path leads to the new file.
    // The folder is asked only when the stat of the file fails, and nothing is looked up unless
    // the tool runs as root.
    bool keepOwner = ::geteuid() == 0 &&
                     (::stat(path.c_str(), &owner) == 0 || ::stat(ctx.folder.c_str(), &owner) == 0);
    try {
        UPreferences::WritePreferences(ctx.folder, prefs);
    } catch (const SError& e) {
        Fail("cannot write Prefs: " + Describe(e) + "; nothing changed");
    }
    // Nothing needs changing when the owner is root already. A failed chown is only a warning,
    // because the settings have been written by then and the command has done its work.
    if (keepOwner && owner.st_uid != 0 && ::chown(path.c_str(), owner.st_uid, owner.st_gid) != 0)
        std::cerr << "corvane-admin: Prefs is now root's (" << std::strerror(errno)
                  << "); the server may not read it\n";
    for (const std::string& key : keys)
        std::cout << key << ": " << UPrefsSettings::Show(prefs, key) << "\n";
    if (turnedOff) {
        std::cout << "announce: off, because "
                  << (prefs.serverName.empty() ? "the server name is empty"
                                               : "no tracker has an address")
                  << "\n";
    }
    // The port is compared with its value before the loop, so setting it to the number it already
    // had prints no notice.
    if (prefs.serverPort != portBefore)
        std::cout << "The new port takes effect at the next start of the server.\n";
    std::cout << "Saved. A running server takes the settings on SIGHUP.\n";
    return kExitOk;
}

int RunPrefsKeys(SContext& ctx) {
    if (!ctx.args.empty()) Fail("usage: corvane-admin prefs keys", kExitUsage);
    for (const auto& key : UPrefsSettings::Keys())
        std::cout << Padded(key.name, 26) << " " << key.help << "\n";
    return kExitOk;
}

// ---- Checking the stored files ----

// What a news category file's error says about the file.
std::string NewsDamage(const SError& e) {
    // The news error numbers have their meaning only within the general type. An error of another
    // type, or an unknown number, falls through to the system text and the ID.
    if (e.type == kErrGeneral) {
        switch (e.id) {
            case UNewsFormat::kErrWrongMagic:
                return "not a news category file (no CVNZ magic)";
            case UNewsFormat::kErrWrongVersion:
                return "a format version other than 2";
            case UNewsFormat::kErrDamaged:
                return "cut short, a bad block number or link, a loop, or ids out of order";
            case UNewsFormat::kErrIndexUnreadable:
                return "an id index list cannot be read whole";
            default:
                break;
        }
    }
    std::string id = "ID " + std::to_string(e.type) + "/" + std::to_string(e.id);
    return (e.subcode != 0 ? std::string(std::strerror(e.subcode)) + " " : std::string()) + "(" +
           id + ")";
}

// The news category files (".cnz", any letter case) below a news root, in name order. Hidden
// items are skipped (a file being created is hidden until it is complete) and symbolic links
// are not followed, so the walk stays inside the root.
std::vector<std::string> CategoryFiles(const std::string& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    std::error_code ec;
    // symlink_status looks at the root itself, so a root that is a link is not walked. A missing
    // root gives an empty list, which is what an account without its own News folder needs.
    if (!fs::is_directory(fs::symlink_status(root, ec))) return files;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    // The error_code forms are used throughout so that a folder that cannot be read does not throw
    // a filesystem exception, a type main does not catch. A failed step ends the walk with the
    // files found so far.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.empty() && name[0] == '.') {
            // Skipping the entry alone would still descend into a hidden folder, so recursion is
            // switched off for it as well.
            if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
            continue;
        }
        std::string lower = name;
        // The parameter is unsigned because tolower is undefined for negative values, which the
        // bytes of non-ASCII names can be where char is signed.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".cnz") == 0 &&
            it->is_regular_file(ec) && !it->is_symlink(ec))
            files.push_back(it->path().string());
    }
    // Directory order is unspecified, so sorting keeps the output the same from one run to the
    // next.
    std::sort(files.begin(), files.end());
    return files;
}

int RunCheck(SContext& ctx) {
    if (!ctx.args.empty()) Fail("usage: corvane-admin check", kExitUsage);
    int damaged = 0;
    // An empty damage text means that the file is fine, and `fine` is then printed. Anything else
    // is printed as damage and counted, and the count decides the final line and the exit status.
    auto report = [&](const std::string& file, const std::string& damage, const char* fine) {
        if (damage.empty()) {
            std::cout << file << ": " << fine << "\n";
        } else {
            std::cout << file << ": DAMAGED: " << damage << "\n";
            ++damaged;
        }
    };

    SLoadedPrefs prefs = LoadPrefs(ctx.folder);
    report("Prefs", prefs.damage,
           prefs.exists ? "ok" : "missing (the server starts with the defaults)");

    std::vector<uint8_t> bytes;
    std::string banDamage;
    bool banned = false;
    try {
        // The result tells whether the file is there. A missing ban list is a normal state and is
        // reported without being counted as damage.
        banned = UFileIO::ReadWholeFile(ctx.folder + "/" + UBans::kBanFileName, bytes);
        if (banned) banDamage = UBans::ParseBanList(bytes).damage;
    } catch (const SError& e) {
        banned = true;
        banDamage = "cannot be read: " + Describe(e);
    }
    report(UBans::kBanFileName, banDamage, banned ? "ok" : "missing (no permanent bans)");

    std::vector<UAccounts::SAccountListing> accounts;
    try {
        // If this fails the account list stays empty, and the check goes on with the server's own
        // News folder alone.
        accounts = UAccounts::ListAccounts(ctx.folder);
    } catch (const SError& e) {
        report("Users", "cannot be read: " + Describe(e), "");
    }
    for (const auto& a : accounts)
        report("Users/" + a.folderName + "/UserData", a.record ? "" : Describe(a.error), "ok");

    // News: the server's root and the accounts' own roots. Reading the summary and the whole
    // article tree visits every record, link and index entry a client could reach.
    std::vector<std::string> roots = {"News"};
    for (const auto& a : accounts) roots.push_back("Users/" + a.folderName + "/News");
    for (const std::string& root : roots) {
        for (const std::string& path : CategoryFiles(ctx.folder + "/" + root)) {
            // Cuts off the folder and the slash after it: with the folder ".", "./News/a.cnz" is
            // shown as "News/a.cnz".
            std::string shown = path.substr(ctx.folder.size() + 1);
            try {
                SFileRef file(path);
                NZReadInfo(file);
                NZGetArticleList(file);
                report(shown, "", "ok");
            } catch (const SError& e) {
                // A file held by a writer says nothing about damage, so it is mentioned but not
                // counted. The exit status can then still be 0 with that file unchecked.
                if (e.type == kErrFileSystem && e.id == kErrItemInUse)
                    std::cout << shown << ": in use by a writer; not checked\n";
                else
                    report(shown, NewsDamage(e), "");
            }
        }
    }

    std::cout << (damaged == 0
                      ? "No damage found.\n"
                      : std::to_string(damaged) + " damaged file(s); nothing was changed.\n");
    return damaged == 0 ? kExitOk : kExitFailed;
}

// Declared ahead because the two depend on each other: kCommands holds a pointer to RunHelp, and
// RunHelp prints kCommands.
int RunHelp(SContext& ctx);

// What a command's change means to a server that runs in the folder at the same time (it holds
// the folder's lock). Every command that writes today writes something the server reads
// again by itself: account records at every login and account request, Prefs at its reload.
// A command that wrote a file the server keeps in memory and saves over would have to refuse
// while it runs.
enum class EWhileRunning {
    kReadsOnly,       // changes nothing
    kUsedAtOnce,      // account records: read afresh whenever the server needs one
    kUsedAfterReload  // Prefs: read again on SIGHUP, the operator's reload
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
    {"account add", "LOGIN [--name N] [--password P | --random-password] [--privileges LIST]",
     "create an account (privileges default to the guest set)", RunAccountAdd,
     EWhileRunning::kUsedAtOnce},
    {"account passwd", "LOGIN [--password P | --random-password]", "give an account a new password",
     RunAccountPasswd, EWhileRunning::kUsedAtOnce},
    {"account remove", "LOGIN", "delete an account with its folder", RunAccountRemove,
     EWhileRunning::kUsedAtOnce},
    {"account list", "", "list the accounts with their privileges", RunAccountList},
    {"account show", "LOGIN", "print an account's record (never its password)", RunAccountShow},
    {"privileges", "", "list the privilege names and sets", RunPrivileges},
    {"prefs show", "", "print every setting in words (passwords as set or unset)", RunPrefsShow},
    {"prefs set", "KEY VALUE [KEY VALUE ...]",
     "change settings with the rules of the options window's Save", RunPrefsSet,
     EWhileRunning::kUsedAfterReload},
    {"prefs keys", "", "list the setting names and what they take", RunPrefsKeys},
    {"check", "", "report damage in Prefs, Banned, every UserData and news file; change nothing",
     RunCheck},
    {"help", "", "show this text", RunHelp},
};

int RunHelp(SContext&) {
    std::cout << "usage: corvane-admin [-d DIR] COMMAND [ARGUMENTS]\n"
                 "Works on the server folder DIR (default: the current directory).\n"
                 "A password not given as an option is asked for on a terminal, or read as\n"
                 "one line from standard input.\n\nCommands:\n";
    for (const auto& c : kCommands) {
        // The space goes in only when there are arguments, so a command without any has no
        // trailing blank.
        std::string head = std::string(c.name) + (*c.arguments ? " " : "") + c.arguments;
        std::cout << "  " << head << "\n      " << c.help << "\n";
    }
    return kExitOk;
}

// Finds the command named by the first one or two words; the rest are its arguments.
const SCommand* FindCommand(std::vector<std::string>& words) {
    // Two words are tried before one, so the longer name wins where both could match. "help init"
    // matches no two-word name and is then found as "help" with "init" as its argument.
    for (size_t n : {size_t{2}, size_t{1}}) {
        if (words.size() < n) continue;
        std::string name = words[0] + (n == 2 ? " " + words[1] : "");
        for (const auto& c : kCommands) {
            if (name == c.name) {
                // The matched words are removed from the caller's vector, which leaves just the
                // command's arguments. When nothing matches, the words stay whole for the error
                // message.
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
    // These options count only before the command, and a later "-d" is left to the command's own
    // arguments. When -d is repeated the last folder is used.
    while (!words.empty() &&
           (words[0] == "-d" || words[0] == "--dir" || words[0] == "-h" || words[0] == "--help")) {
        if (words[0] == "-h" || words[0] == "--help") {
            // Replaces everything that was typed, so -h wins over any command after it and leads
            // to the normal help entry with status 0.
            words = {"help"};
            break;
        }
        if (words.size() < 2) Fail("-d needs a folder", kExitUsage);
        ctx.folder = words[1];
        words.erase(words.begin(), words.begin() + 2);
    }
    if (words.empty()) {
        RunHelp(ctx);
        // Calling the tool with no command shows the same text as help but counts as a usage
        // error.
        return kExitUsage;
    }
    const SCommand* command = FindCommand(words);
    if (!command) {
        Fail("unknown command " + Quoted(words[0]) + "; did you mean " +
                 Quoted(NearestCommand(words)) + "? (corvane-admin help lists them)",
             kExitUsage);
    }
    struct stat st;
    // Tested after the command lookup, so a mistyped command is reported first. It applies to help
    // too, which needs an existing folder although it does not read it.
    if (::stat(ctx.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        Fail("no folder " + ctx.folder);
    ctx.args = std::move(words);
    int status = command->run(ctx);
    // The notice is printed only after a successful change. An init that found an existing account
    // returns failed, so it prints none even if it created the other account.
    if (status == kExitOk && command->whileRunning != EWhileRunning::kReadsOnly &&
        UServiceManager::FolderLocked(ctx.folder)) {
        std::cout << (command->whileRunning == EWhileRunning::kUsedAtOnce
                          ? "A server runs in this folder: it uses the change from the next "
                            "login or account request on.\n"
                          : "A server runs in this folder: it takes the settings at its next "
                            "reload (systemctl reload corvane-server, or kill -HUP its "
                            "process).\n");
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Main(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const SToolError& e) {
        std::cerr << "corvane-admin: " << e.message << "\n";
        // The status travels with the error, so a usage error deep inside a handler still ends
        // with 2.
        return e.status;
    } catch (const SError& e) {
        // Reached by store errors that a handler did not turn into a message of its own. They have
        // no context to name, so only the description is printed.
        std::cerr << "corvane-admin: " << Describe(e) << "\n";
        return kExitFailed;
    }
}
