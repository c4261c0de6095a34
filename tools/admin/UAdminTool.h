// UAdminTool: what every corvane-admin command shares: the folder it works on, failures that
// end the run with a status, the texts of the command line (UTF-8) as the records' Mac OS
// Roman, options, and the password an account gets.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/SError.h"

namespace UAdmin {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr size_t kRandomPasswordLength = 20;

// A failure the tool reports in words and ends on.
struct SToolError {
    std::string message;
    int status = kExitFailed;
};

[[noreturn]] void Fail(std::string message, int status = kExitFailed);

struct SContext {
    std::string folder = ".";
    std::vector<std::string> args;  // the command's own arguments
};

// Quotes a UTF-8 text the way the server's messages do.
std::string Quoted(std::string_view text);

// What a store error means, for the operator.
std::string Describe(const SError& e);

// A command-line text as Mac OS Roman, refused when it has characters Mac OS Roman lacks or
// is longer than `max` bytes.
std::string ToMacRoman(std::string_view utf8, const char* what, size_t max);

// A login from the command line as Mac OS Roman; an empty one is a usage error.
std::string LoginArgument(std::string_view utf8);

// Takes "--option VALUE" or "--option=VALUE" out of the arguments.
std::optional<std::string> TakeOption(std::vector<std::string>& args, std::string_view option);

// Takes "--flag" out of the arguments; true when it was there.
bool TakeFlag(std::vector<std::string>& args, std::string_view flag);

// The one positional argument left, the login; anything else is a usage error.
std::string OnlyLogin(const std::vector<std::string>& args, const char* usage);

// The text padded with spaces to `width` characters (UTF-8 characters, not bytes).
std::string Padded(std::string text, size_t width);

// The password for an account, as Mac OS Roman bytes: --random-password (made here and printed
// once), --password-file FILE (its first line), a prompt (twice) on a terminal, or else one
// line of standard input. A password is never taken from the command line itself (others see
// it in the process list): --password is a usage error that says so.
std::string PasswordFor(std::vector<std::string>& args, std::string_view loginUtf8);

// Takes the password options out of the arguments without reading anything, so that the
// positional arguments can be checked before a prompt appears.
void DropPasswordOptions(std::vector<std::string>& args);

// Who is to own a file the tool writes. Run as root on a folder a service user owns (sudo
// corvane-admin ...), a new file would be root's and, at mode 0600, unreadable to the server:
// every file or folder the tool writes keeps the owner of the file it replaces, or takes the
// owner of the server folder. Taken before the write; `change` is false unless the tool runs
// as root (nobody else can give files away).
struct SOwner {
    uid_t uid = 0;
    gid_t gid = 0;
    bool change = false;
};
SOwner OwnerFor(const SContext& ctx, const std::string& path);

// Gives `path` (never following a symbolic link) to the owner; with `tree`, everything below
// a folder too. A failure is a warning on standard error: the file is written either way.
void GiveOwner(const SOwner& owner, const std::string& path, bool tree = false);

// What the tool says of an account folder without a record (a creation cut short).
std::string UnfinishedNote(const std::string& folderName);

// Fails unless the folder has a Users folder.
void RequireUsersFolder(const SContext& ctx);

}  // namespace UAdmin
