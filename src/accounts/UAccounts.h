// The account store: one folder per account inside the server folder's Users folder, each
// holding the 734-byte record file UserData (see UAccountRecord.h and docs/account-record.md).
//
// Every operation works on the disk; nothing is cached. `serverFolder` is the folder that
// holds Users (the server's working folder; tests give a temporary one). Logins are given in
// plain form (the wire complement already undone) as Mac OS Roman bytes.
//
// A login names exactly one folder directly inside Users, by AccountFolderName: so no login
// can reach Users itself, its siblings, or anything deeper. Logins are matched without regard
// to the case of the ASCII letters: new account folders are named in lower case, and an
// existing folder whose name differs only in case (or that is an alias "<name>.lnk") is found
// too. A folder with the hidden attribute (a name starting with "." or listed in
// Users/.hidden) counts as no account.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/UAccountRecord.h"
#include "support/SError.h"

namespace UAccounts {

// The name on disk (UTF-8) of the account folder of a login: the ASCII letters lowered; every
// "/", "\", ":", carriage return and NUL replaced by "-", and a leading "." too. An empty
// login names no account and gives "".
std::string AccountFolderName(std::string_view login);

// serverFolder + "/Users".
std::string UsersFolder(const std::string& serverFolder);

// The path of the existing, not hidden account folder of the login (as found on disk: of any
// letter case, or an alias), or nothing. Never raises. File and news roots start here.
std::optional<std::string> AccountFolderPath(const std::string& serverFolder,
                                             std::string_view login);

// Reads the record of the login. Raises kErrFolderNotFound when the account folder does not exist
// (and for an empty login), kErrPathNotFound when it is hidden, kErrFileNotFound when it holds no
// UserData, UAccountRecord::kErrShortRecord when fewer than 734 bytes can be read,
// UAccountRecord::kErrBadVersion for a version other than 1, kErrDamaged for a damaged hash, and
// the mapped system error for other failures.
SAccountRecord ReadAccount(const std::string& serverFolder, std::string_view login);

// Creates the account folder (named by the record's login, lowered) and its UserData. The
// password is stored hashed (a plain-form password in the record is hashed first). The record
// is written unnamed and linked into place, so a crash at any moment leaves the account whole
// or not at all: at worst a folder without UserData, which creation takes over as free.
// Raises kErrItemExists when an item of that name (in any letter case) already exists in Users
// (other than such a free folder) or another creator linked its record first, kErrBadName for an
// empty login; after any failure past the folder's creation, a folder it made is removed again.
void CreateAccount(const std::string& serverFolder, const SAccountRecord& record);

// True when the login names an account folder that creation takes over as free: a real folder
// (not an alias, not hidden) without a whole record, which is what a creation cut short between
// making the folder and linking its record leaves. CreateAccount of that login completes it.
// Never raises.
bool IsUnfinishedAccount(const std::string& serverFolder, std::string_view login);

// Writes the record over the existing UserData of the account its login names, with the
// password in the hashed form. Raises kErrFolderNotFound or kErrPathNotFound as ReadAccount when
// the account is missing or hidden, kErrFileNotFound when it has no UserData.
//
// Every write of a record takes the account folder's advisory lock (flock), which the server
// and corvane-admin share, and replaces the file through a temporary file of its own: writers
// of one record follow each other and none is lost or fails for the other.
void WriteAccount(const std::string& serverFolder, const SAccountRecord& record);

// One read-modify-write under the account's lock: reads the record, lets `change` edit it and
// writes it back (hashing a plain-form password). `change` should not hash (others wait for
// the lock meanwhile): make a hash before the call. Raises as ReadAccount and WriteAccount;
// an error raised by `change` writes nothing.
void UpdateAccount(const std::string& serverFolder, std::string_view login,
                   const std::function<void(SAccountRecord&)>& change);

// Gives the account the login names a new password (stored hashed), keeping everything else
// of its record. Raises as ReadAccount.
void SetAccountPassword(const std::string& serverFolder, std::string_view login,
                        std::string_view password);

// Deletes the account folder with everything in it. An account folder that is an alias loses
// the alias only, never the folder it leads to. Raises kErrFolderNotFound when the account folder
// does not exist as a folder (and for an empty login), kErrPathNotFound when it is hidden.
void DeleteAccount(const std::string& serverFolder, std::string_view login);

// True for the errors that callers answer as a missing account: kErrPathNotFound and
// kErrFolderNotFound.
bool IsMissingAccount(const SError& error);

// The login check: reads the account and compares the password. Returns the record when the
// password matches, nothing for a missing (or hidden) account or a wrong password; other
// errors of ReadAccount are raised. Every answer costs at least one password hash, so the
// time taken does not tell the cases apart. A matching plain-form record, or a hash made with
// other limits, is rewritten in the current hashed form (best effort: a failed write leaves
// the record as it was).
std::optional<SAccountRecord> CheckLogin(const std::string& serverFolder, std::string_view login,
                                         std::string_view password);

// One folder of Users as the operator tool lists it.
struct SAccountListing {
    std::string folderName;  // the name on disk (UTF-8)
    bool hidden = false;
    std::optional<SAccountRecord> record;  // when UserData could be read
    SError error;                          // why not, otherwise
    bool unfinished = false;               // no record: free for CreateAccount of that name
};

// Every folder (or alias to one) in Users, sorted by name, with its record when readable.
// Raises the mapped system error when Users cannot be read; a missing Users gives no entries.
std::vector<SAccountListing> ListAccounts(const std::string& serverFolder);

}  // namespace UAccounts
