// The account commands: they go through the same store code as the server (src/accounts),
// so the records they write are the server's records.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "UAdminCommands.h"
#include "accounts/UAccess.h"
#include "accounts/UAccounts.h"
#include "accounts/UPassword.h"
#include "support/UMacRoman.h"

namespace UAdmin {

namespace L = UserDataLayout;

namespace {

// Privileges: a list of items as ApplyPrivilegeList takes them ("-ITEM" takes one away).
SAccessSet AllPrivileges() {
    // Sets every bit of the set, whether or not PrivilegeTable() has a name for it.
    SAccessSet set;
    set.fill(0xFF);
    return set;
}

// A list whose every item starts with "+" or "-" changes `current`; any other list is the
// whole set (corvane-client reads its lists the same way).
SAccessSet ParsePrivileges(std::string_view text, const SAccessSet& current) {
    // An empty list never counts as changes, so it is taken as a whole set that starts from
    // nothing.
    bool onlyChanges = !text.empty();
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find_first_of(", ", pos);
        if (end == std::string_view::npos) end = text.size();
        // Comma and space both separate, so ", " leaves an empty item between them that must not
        // be judged. In "+1, -2" the items are read at 0, 3 (empty) and 4, and the list still
        // counts as changes. One item without a sign makes the whole list a full set.
        if (end > pos && text[pos] != '+' && text[pos] != '-') onlyChanges = false;
        pos = end + 1;
    }
    std::string bad;
    // The base decides the meaning: with bits 2 and 9 held, "+5" gives 2, 5 and 9, while "5"
    // leaves only 5.
    std::optional<SAccessSet> set =
        ApplyPrivilegeList(text, onlyChanges ? current : SAccessSet{}, &bad);
    if (set) return *set;
    // An item of digits and minus signs alone, such as 99, was meant as a bit number, so it gets
    // the range message instead of "unknown privilege". Control must not come back from Fail:
    // nothing is returned after it.
    if (!bad.empty() && bad.find_first_not_of("0123456789-") == std::string::npos)
        Fail("privilege bits are numbered 0 to 63", kExitUsage);
    Fail("unknown privilege " + Quoted(bad) + " (see: corvane-admin privileges)", kExitUsage);
}

// Tries mkdir first and accepts EEXIST, which makes a second run harmless. EEXIST is also reported
// for a plain file, hence the stat; stat follows links, so a link to a folder passes.
void MakeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        Fail(path + " exists and is not a folder");
    }
    // Reached only when mkdir failed for a reason other than EEXIST; no stat has run by then, so
    // errno is still the one mkdir set.
    Fail("cannot create " + path + ": " + std::strerror(errno));
}

// Login and name go into the record unconverted, so they must already be Mac Roman; the plain
// ASCII names that RunInit passes are the same in both encodings.
SAccountRecord NewRecord(const std::string& login, const std::string& name,
                         const SAccessSet& access, const std::string& password) {
    SAccountRecord record;
    record.login = login;
    record.name = name;
    record.access = access;
    UAccountRecord::SetPassword(record, password);
    return record;
}

// Creates the account; its folder and record take the owner of the server folder (see
// OwnerFor). Raises as UAccounts::CreateAccount.
void CreateOwned(const SContext& ctx, const SAccountRecord& record) {
    // The owner comes from the server folder because the account's own folder may not exist yet.
    // If CreateAccount raises, the error leaves from there and no ownership is changed.
    SOwner owner = OwnerFor(ctx, ctx.folder);
    UAccounts::CreateAccount(ctx.folder, record);
    if (auto folder = UAccounts::AccountFolderPath(ctx.folder, record.login))
        GiveOwner(owner, *folder, true);
}

// Creates the account unless one of that login exists; true when it was made.
bool CreateIfMissing(const SContext& ctx, const SAccountRecord& record) {
    // Creates at once and reads the outcome from the error, with no separate look beforehand that
    // could be out of date by the time of the creation.
    try {
        CreateOwned(ctx, record);
        return true;
    } catch (const SError& e) {
        // Error type and number must both match to mean "already there". Any other failure ends
        // the command, so false never hides a real error.
        if (e.type == kErrFileSystem && e.id == kErrItemExists) return false;
        Fail("cannot create account " + Quoted(MacRomanToUtf8(record.login)) + ": " + Describe(e));
    }
}

// The path of the account's record; fails when the account was never finished (a folder
// without its record).
std::string FinishedRecordPath(const SContext& ctx, const std::string& login,
                               const std::string& loginUtf8) {
    // Only the unfinished case is refused here. For a login with no folder the result is just "/"
    // and the record's file name, and callers leave the missing account to the store call that
    // follows.
    if (UAccounts::IsUnfinishedAccount(ctx.folder, login))
        Fail("account " + Quoted(loginUtf8) +
             " was never finished (its folder has no record): make it with corvane-admin "
             "account add " +
             loginUtf8);
    return UAccounts::AccountFolderPath(ctx.folder, login).value_or("") + "/" + L::kRecordFile;
}

}  // namespace

// Can be run again on a folder already set up: what exists is kept and only what is missing gets
// made. The exit status is kExitFailed if either account was already there, even though the rest
// was done.
int RunInit(SContext& ctx) {
    if (!ctx.args.empty()) Fail("usage: corvane-admin init", kExitUsage);
    // The folders come before the accounts, since the account records are kept under Users.
    for (const char* name : {"Users", "Files", "News"}) {
        std::string path = ctx.folder + "/" + name;
        // Asked for before MakeFolder, while the path is still as the command found it.
        SOwner owner = OwnerFor(ctx, path);
        MakeFolder(path);
        GiveOwner(owner, path);
    }
    std::cout << "Server folder " << ctx.folder << ": Users, Files and News are in place.\n";
    int status = kExitOk;

    if (CreateIfMissing(ctx, NewRecord("guest", "Guest", GuestPrivileges(), ""))) {
        std::cout << "Created account " << Quoted("guest")
                  << " (no password): chat, read news, list and download files.\n";
    } else {
        std::cout << "Account " << Quoted("guest") << " exists; left as it is.\n";
        // Only the status remembers this; the run goes on, so a missing admin is still created.
        status = kExitFailed;
    }

    // Made before it is known whether admin exists. If it does, this password is dropped without
    // being printed and the old one stays in force.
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

// Takes its own options out of ctx.args first but leaves the password options there, because
// PasswordFor reads them near the end. Whatever can be refused from the command line or the Users
// folder is refused before that, so nobody types a password for a command that cannot succeed.
int RunAccountAdd(SContext& ctx) {
    static const char* usage =
        "account add LOGIN [--name NAME] [--password-file FILE | --random-password] "
        "[--privileges LIST] [--extra TEXT]";
    std::optional<std::string> name = TakeOption(ctx.args, "--name");
    std::optional<std::string> privileges = TakeOption(ctx.args, "--privileges");
    std::optional<std::string> extra = TakeOption(ctx.args, "--extra");
    // The login comes first so that the password prompt can name it.
    std::vector<std::string> rest = ctx.args;
    // Works on the copy: dropping them from ctx.args would lose the choice before PasswordFor sees
    // it.
    DropPasswordOptions(rest);
    // The size is tested here because OnlyLogin checks the arguments only on the next line. This
    // form is for messages, while `login` is the one handed to the store.
    std::string loginUtf8 = rest.size() == 1 ? rest[0] : std::string();
    std::string login = OnlyLogin(rest, usage);
    RequireUsersFolder(ctx);
    // A folder without a record is what a creation cut short leaves; the store takes it over.
    bool unfinished = UAccounts::IsUnfinishedAccount(ctx.folder, login);
    // An early answer, ahead of the password. An account made by someone else after this point is
    // still caught by the handler around CreateOwned.
    if (!unfinished && UAccounts::AccountFolderPath(ctx.folder, login))
        Fail("account " + Quoted(loginUtf8) + " already exists");

    SAccountRecord record;
    record.login = login;
    // The login is already in the store's encoding, so as the default name it needs no conversion.
    record.name = name ? ToMacRoman(*name, "name", L::kNameMax) : login;
    record.extraText = extra ? ToMacRoman(*extra, "extra text", L::kExtraMax) : std::string();
    // A list of changes starts from the guest set, so "-ITEM" means guest without that item; a
    // list without signs replaces the guest set altogether.
    record.access =
        privileges ? ParsePrivileges(*privileges, GuestPrivileges()) : GuestPrivileges();
    UAccountRecord::SetPassword(record, PasswordFor(ctx.args, loginUtf8));
    try {
        CreateOwned(ctx, record);
    } catch (const SError& e) {
        Fail("cannot create account " + Quoted(loginUtf8) + ": " + Describe(e));
    }
    std::cout << "Created account " << Quoted(loginUtf8)
              << " (privileges: " << DescribePrivileges(record.access) << ")"
              << (unfinished ? " in the folder an unfinished creation had left" : "") << ".\n";
    return kExitOk;
}

// Notes the record's owner, lets the store write the new password, then gives the owner back, so
// that running the tool as another user does not change whose file it is.
int RunAccountPasswd(SContext& ctx) {
    std::vector<std::string> rest = ctx.args;
    DropPasswordOptions(rest);
    std::string login =
        OnlyLogin(rest, "account passwd LOGIN [--password-file FILE | --random-password]");
    std::string loginUtf8 = rest[0];
    RequireUsersFolder(ctx);
    const std::string record = FinishedRecordPath(ctx, login, loginUtf8);
    SOwner owner = OwnerFor(ctx, record);
    try {
        // The record read is thrown away; the call is here for the error it raises when the
        // account cannot be read.
        UAccounts::ReadAccount(ctx.folder, login);  // before asking for a password
        // PasswordFor is an argument, so it has finished before the store starts on the change.
        UAccounts::SetAccountPassword(ctx.folder, login, PasswordFor(ctx.args, loginUtf8));
    } catch (const SError& e) {
        Fail("cannot change the password of " + Quoted(loginUtf8) + ": " + Describe(e));
    }
    GiveOwner(owner, record);
    std::cout << "Changed the password of " << Quoted(loginUtf8) << ".\n";
    return kExitOk;
}

int RunAccountSet(SContext& ctx) {
    static const char* usage = "account set LOGIN [--name NAME] [--privileges LIST] [--extra TEXT]";
    std::optional<std::string> name = TakeOption(ctx.args, "--name");
    std::optional<std::string> privileges = TakeOption(ctx.args, "--privileges");
    std::optional<std::string> extra = TakeOption(ctx.args, "--extra");
    // There are no password options here, so ctx.args itself must hold just the login once the
    // three options are taken out.
    std::string login = OnlyLogin(ctx.args, usage);
    if (!name && !privileges && !extra)
        Fail(std::string("usage: corvane-admin ") + usage, kExitUsage);
    std::string loginUtf8 = ctx.args[0];
    // Everything is read from the command line before the record is touched.
    std::string macName = name ? ToMacRoman(*name, "name", L::kNameMax) : std::string();
    std::string macExtra = extra ? ToMacRoman(*extra, "extra text", L::kExtraMax) : std::string();
    // Checks the list only: the resulting set is dropped, since the right base for changes is
    // known only once the record has been read.
    if (privileges) ParsePrivileges(*privileges, SAccessSet{});  // refuses an unknown item
    RequireUsersFolder(ctx);
    const std::string record = FinishedRecordPath(ctx, login, loginUtf8);
    SOwner owner = OwnerFor(ctx, record);
    // Carries the final privileges out of the callback for the closing message.
    SAccessSet now{};
    try {
        // The callback edits the record that UpdateAccount hands it. Fields whose option was not
        // given keep their values, and "+" or "-" items apply to the privileges the record holds
        // at that moment.
        UAccounts::UpdateAccount(ctx.folder, login, [&](SAccountRecord& r) {
            if (name) r.name = macName;
            if (extra) r.extraText = macExtra;
            if (privileges) r.access = ParsePrivileges(*privileges, r.access);
            now = r.access;
        });
    } catch (const SError& e) {
        Fail("cannot change account " + Quoted(loginUtf8) + ": " + Describe(e));
    }
    GiveOwner(owner, record);
    std::cout << "Changed account " << Quoted(loginUtf8)
              << " (privileges: " << DescribePrivileges(now) << ").\n";
    return kExitOk;
}

// Unlike passwd and set, this does not refuse an unfinished account itself; DeleteAccount decides.
// Nothing asks for confirmation.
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

int RunAccountList(SContext& ctx) {
    if (!ctx.args.empty()) Fail("usage: corvane-admin account list", kExitUsage);
    RequireUsersFolder(ctx);
    std::vector<UAccounts::SAccountListing> list;
    try {
        list = UAccounts::ListAccounts(ctx.folder);
    } catch (const SError& e) {
        Fail("cannot read the Users folder: " + Describe(e));
    }
    // The widths 20, 24 and 8 are repeated in the rows below and must change together.
    std::cout << Padded("LOGIN", 20) << " " << Padded("NAME", 24) << " " << Padded("PASSWORD", 8)
              << " PRIVILEGES\n";
    for (const auto& a : list) {
        std::string flags = a.hidden ? " (hidden: no account)" : "";
        // An account without a readable record still gets its line, with the reason in place of
        // the other columns, and does not stop the list.
        if (!a.record) {
            std::cout << Padded(a.folderName, 20) << " "
                      << (a.unfinished ? UnfinishedNote(a.folderName) : Describe(a.error)) << flags
                      << "\n";
            continue;
        }
        // The plain form is tested first, so an empty password stored unhashed shows as PLAIN, not
        // as empty.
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
        // Reading comes first, so an account that cannot be read ends the command before anything
        // is printed.
        r = UAccounts::ReadAccount(ctx.folder, login);
        folder = UAccounts::AccountFolderPath(ctx.folder, login).value_or("");
    } catch (const SError& e) {
        Fail("cannot read account " + Quoted(ctx.args[0]) + ": " + Describe(e));
    }
    // Room for 8 bytes of two digits each and the final zero; a larger SAccessSet would need a
    // larger buffer.
    char hex[17];
    // Each call writes two digits and a zero that the next call overwrites: byte 0 fills places 0
    // and 1, and byte 7 fills 14 and 15 with the last zero at 16.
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
    // The numbers printed are the bit numbers, 0 to 63, that a privilege list accepts as items.
    for (const auto& p : PrivilegeTable()) std::printf("%2d  %s\n", p.bit, p.name);
    // The described text is a temporary that lives until printf returns, so its c_str() must not
    // be kept beyond this call.
    std::printf("Sets: all (all 64 bits), none, guest (%s).\n",
                DescribePrivileges(GuestPrivileges()).c_str());
    return kExitOk;
}

}  // namespace UAdmin
