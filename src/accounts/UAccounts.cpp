#include "accounts/UAccounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "accounts/UPassword.h"
#include "accounts/UserDataLayout.h"
#include "files/UFileSys.h"
#include "platform/UFileIO.h"
#include "support/UMacRoman.h"

namespace UAccounts {
namespace {

namespace L = UserDataLayout;

constexpr std::string_view kAliasSuffix = ".lnk";

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string LowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = LowerAscii(c);
    return out;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {  // aliases followed
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of Users that names the folder `target` (already lowered): the exact name, else
// the alias "<target>.lnk", else the same names in another letter case (the first in name
// order). "" when there is none.
std::string FindEntry(const std::string& users, const std::string& target) {
    std::string alias = target + std::string(kAliasSuffix);
    if (Exists(users + "/" + target)) return target;
    if (Exists(users + "/" + alias)) return alias;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(users.c_str()), ::closedir);
    if (!dir) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        RAISE_SYSTEM();
    }
    std::string best, bestAlias;
    while (dirent* e = ::readdir(dir.get())) {
        std::string_view name = e->d_name;
        if (name.size() != target.size() && name.size() != alias.size()) continue;
        std::string lowered = LowerAscii(name);
        if (lowered == target) {
            if (best.empty() || name < best) best = name;
        } else if (lowered == alias) {
            if (bestAlias.empty() || name < bestAlias) bestAlias = name;
        }
    }
    return best.empty() ? bestAlias : best;
}

// Whether the entry of Users carries the hidden attribute: its name starts with "." or is a
// line of Users/.hidden (read as the file tree reads its lists).
bool IsHiddenEntry(const std::string& users, std::string_view entry) {
    if (!entry.empty() && entry.front() == '.') return true;
    return UFileSys::IsListedHidden(users, entry);
}

struct SLocation {
    std::string users;
    std::string entry;  // name of the account folder (or alias) in Users
    std::string Path() const { return users + "/" + entry; }
};

// Finds the existing, not hidden account folder of a login, or raises 4/104 or 4/102.
SLocation Locate(const std::string& serverFolder, std::string_view login) {
    SLocation loc{UsersFolder(serverFolder), {}};
    std::string target = AccountFolderName(login);
    if (target.empty()) RaiseAt(kErrFileSystem, kErrFolderNotFound, __FILE__, __LINE__);
    loc.entry = FindEntry(loc.users, target);
    if (loc.entry.empty() || !IsFolder(loc.Path()))
        RaiseAt(kErrFileSystem, kErrFolderNotFound, __FILE__, __LINE__);
    if (IsHiddenEntry(loc.users, loc.entry))
        RaiseAt(kErrFileSystem, kErrPathNotFound, __FILE__, __LINE__);
    return loc;
}

// The path of the record file in an account folder: UserData, or an alias UserData.lnk.
// Raises 4/103 when neither exists.
std::string RecordPath(const std::string& folder) {
    std::string path = folder + "/" + L::kRecordFile;
    if (Exists(path)) return path;
    std::string alias = path + std::string(kAliasSuffix);
    if (Exists(alias)) return alias;
    RaiseAt(kErrFileSystem, kErrFileNotFound, __FILE__, __LINE__);
}

// Closes a descriptor when the scope ends.
struct SFd {
    int fd = -1;
    ~SFd() {
        if (fd >= 0) ::close(fd);
    }
    int Release() { return std::exchange(fd, -1); }
};

// Opens a record file (aliases followed) that must be a plain file; O_NONBLOCK so that a
// FIFO placed there never blocks the server.
int OpenRecordFile(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) RAISE_SYSTEM();
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        RaiseAt(kErrFileSystem, kErrNotAFile, __FILE__, __LINE__);
    }
    return fd;
}

SAccountRecord ReadRecordAt(const std::string& path) {
    SFd f{OpenRecordFile(path, O_RDONLY)};
    uint8_t bytes[L::kSize];
    size_t got = 0;
    while (got < L::kSize) {
        ssize_t n = ::pread(f.fd, bytes + got, L::kSize - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) RAISE_SYSTEM();
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return UAccountRecord::Decode(std::span<const uint8_t>(bytes, got));
}

// An advisory lock on an account folder, held for one read-modify-write of its record. The
// server and corvane-admin both take it, so their changes of one account follow each other
// instead of one overwriting the other's. flock() on the folder itself: no lock file is added,
// and the record file can be replaced by rename while the lock stays on the folder. Holders
// only read and write (hashes are made before the lock is taken), so a wait is short.
class CRecordLock {
public:
    explicit CRecordLock(const std::string& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) RAISE_SYSTEM();
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd_);
            RaiseSystemCode(err, __FILE__, __LINE__);
        }
    }
    ~CRecordLock() { ::close(fd_); }  // closing the last descriptor releases the lock
    CRecordLock(const CRecordLock&) = delete;
    CRecordLock& operator=(const CRecordLock&) = delete;

private:
    int fd_;
};

void CloseOrRaise(SFd& f) {
    if (::close(f.Release()) != 0) RAISE_SYSTEM();
}

// Writes a record (hashed first if need be) over an existing record file. The new record is
// written beside it and renamed into place, so a crash leaves the old record or the new one,
// never a mixture.
void WriteRecordAt(const std::string& path, SAccountRecord record) {
    UAccountRecord::EnsureHashed(record);
    SUserDataBytes bytes = UAccountRecord::Encode(record);
    SFd existing{OpenRecordFile(path, O_RDONLY)};  // the errors of a missing or odd record file
    CloseOrRaise(existing);
    UFileIO::ReplaceFile(path, bytes, 0600);
}

}  // namespace

std::string AccountFolderName(std::string_view login) {
    if (login.empty()) return {};
    std::string name(login);
    for (char& c : name) {
        if (c == '/' || c == '\\' || c == ':' || c == '\r' || c == '\0') c = '-';
        c = LowerAscii(c);
    }
    if (name.front() == '.') name.front() = '-';
    return MacRomanToUtf8(name);
}

std::string UsersFolder(const std::string& serverFolder) {
    return serverFolder + "/" + L::kUsersFolder;
}

std::optional<std::string> AccountFolderPath(const std::string& serverFolder,
                                             std::string_view login) {
    try {
        return Locate(serverFolder, login).Path();
    } catch (const SError&) {
        return std::nullopt;
    }
}

SAccountRecord ReadAccount(const std::string& serverFolder, std::string_view login) {
    SLocation loc = Locate(serverFolder, login);
    return ReadRecordAt(RecordPath(loc.Path()));
}

// Whether an existing entry of Users is a folder that creation may take over: a real folder
// (no alias, not hidden) without a record that can be read. A creation cut short by a crash
// (the folder made, the record not yet linked in) leaves exactly that.
bool IsFreeAccountFolder(const std::string& users, const std::string& entry) {
    const std::string path = users + "/" + entry;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (IsHiddenEntry(users, entry)) return false;
    try {
        ReadRecordAt(RecordPath(path));
        return false;
    } catch (const SError& e) {
        // No record, or one cut short: what a creation killed midway leaves (older servers
        // wrote the record in place). A whole record of another version or with a damaged
        // hash is somebody's account and stays.
        return (e.type == kErrFileSystem && e.id == kErrFileNotFound) ||
               (e.type == kErrGeneral && e.id == UAccountRecord::kErrShortRecord);
    }
}

bool IsUnfinishedAccount(const std::string& serverFolder, std::string_view login) {
    try {
        SLocation loc = Locate(serverFolder, login);
        return IsFreeAccountFolder(loc.users, loc.entry);
    } catch (const SError&) {
        return false;
    }
}

void CreateAccount(const std::string& serverFolder, const SAccountRecord& record) {
    std::string users = UsersFolder(serverFolder);
    std::string target = AccountFolderName(record.login);
    if (target.empty()) RaiseAt(kErrFileSystem, kErrBadName, __FILE__, __LINE__);
    const std::string existing = FindEntry(users, target);
    const bool reuse = !existing.empty() && IsFreeAccountFolder(users, existing);
    if (!existing.empty() && !reuse) RaiseAt(kErrFileSystem, kErrItemExists, __FILE__, __LINE__);

    SAccountRecord hashed = record;
    UAccountRecord::EnsureHashed(hashed);
    SUserDataBytes bytes = UAccountRecord::Encode(hashed);

    // The record appears whole or not at all: it is written unnamed and linked into the
    // folder (never replacing a record another creator linked first).
    std::string folder = users + "/" + (reuse ? existing : target);
    const std::string recordPath = folder + "/" + L::kRecordFile;
    if (reuse) {
        // Under the folder's lock, so that two creators taking over the same folder follow
        // each other: the second finds the first one's record and gets 4/115.
        CRecordLock lock(folder);
        if (!IsFreeAccountFolder(users, existing))
            RaiseAt(kErrFileSystem, kErrItemExists, __FILE__, __LINE__);
        ::unlink(recordPath.c_str());  // a record cut short, if any
        UFileIO::CreateFileWhole(recordPath, bytes, 0600);
        return;
    }
    if (::mkdir(folder.c_str(), 0755) != 0) RAISE_SYSTEM();
    try {
        UFileIO::CreateFileWhole(recordPath, bytes, 0600);
    } catch (const SError&) {
        ::rmdir(folder.c_str());
        throw;
    }
    UFileIO::SyncFolder(users);
}

void WriteAccount(const std::string& serverFolder, const SAccountRecord& record) {
    SAccountRecord hashed = record;
    UAccountRecord::EnsureHashed(hashed);
    SLocation loc = Locate(serverFolder, record.login);
    CRecordLock lock(loc.Path());
    WriteRecordAt(RecordPath(loc.Path()), hashed);
}

void UpdateAccount(const std::string& serverFolder, std::string_view login,
                   const std::function<void(SAccountRecord&)>& change) {
    SLocation loc = Locate(serverFolder, login);
    CRecordLock lock(loc.Path());
    std::string path = RecordPath(loc.Path());
    SAccountRecord record = ReadRecordAt(path);
    change(record);
    WriteRecordAt(path, record);
}

void SetAccountPassword(const std::string& serverFolder, std::string_view login,
                        std::string_view password) {
    SAccountRecord fresh;
    UAccountRecord::SetPassword(fresh, password);  // the hash is made before the lock
    UpdateAccount(serverFolder, login, [&](SAccountRecord& record) {
        record.password = fresh.password;
        record.passwordHashed = true;
    });
}

void DeleteAccount(const std::string& serverFolder, std::string_view login) {
    SLocation loc = Locate(serverFolder, login);
    std::string path = loc.Path();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) RAISE_SYSTEM();
    if (S_ISLNK(st.st_mode)) {
        // An alias: remove the link, keep what it leads to.
        if (::unlink(path.c_str()) != 0) RAISE_SYSTEM();
        return;
    }
    // remove_all never follows symbolic links inside the folder.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) RaiseSystemCode(ec.value(), __FILE__, __LINE__);
}

bool IsMissingAccount(const SError& error) {
    return error.type == kErrFileSystem &&
           (error.id == kErrPathNotFound || error.id == kErrFolderNotFound);
}

std::optional<SAccountRecord> CheckLogin(const std::string& serverFolder, std::string_view login,
                                         std::string_view password) {
    SLocation loc;
    std::string path;
    SAccountRecord record;
    try {
        loc = Locate(serverFolder, login);
        path = RecordPath(loc.Path());
        record = ReadRecordAt(path);
    } catch (const SError& e) {
        if (!IsMissingAccount(e)) throw;
        UPassword::SpendOneHash(password);
        return std::nullopt;
    }

    bool matches = UAccountRecord::PasswordMatches(record, password);
    if (!record.passwordHashed && !matches) UPassword::SpendOneHash(password);
    if (!matches) return std::nullopt;

    if (!record.passwordHashed || UPassword::NeedsRehash(record.password)) {
        // Replace the plain password (or the old hash) by a current hash of the same bytes,
        // unless someone changed the password meanwhile; every other field is taken as it is
        // now, so a change made since the read is kept.
        SAccountRecord fresh;
        UAccountRecord::SetPassword(fresh, password);
        try {
            CRecordLock lock(loc.Path());
            SAccountRecord now = ReadRecordAt(path);
            if (now.password == record.password && now.passwordHashed == record.passwordHashed) {
                now.password = fresh.password;
                now.passwordHashed = true;
                WriteRecordAt(path, now);
                record = std::move(now);
            }
        } catch (const SError&) {
            // Read-only or full disk: the login stands, the record stays as it was.
        }
    }
    return record;
}

std::vector<SAccountListing> ListAccounts(const std::string& serverFolder) {
    std::string users = UsersFolder(serverFolder);
    std::vector<std::string> names;
    {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(users.c_str()), ::closedir);
        if (!dir) {
            if (errno == ENOENT) return {};
            RAISE_SYSTEM();
        }
        while (dirent* e = ::readdir(dir.get())) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            if (IsFolder(users + "/" + name)) names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end());
    std::vector<SAccountListing> out;
    for (auto& name : names) {
        SAccountListing item;
        item.hidden = IsHiddenEntry(users, name);
        try {
            item.record = ReadRecordAt(RecordPath(users + "/" + name));
        } catch (const SError& e) {
            item.error = e;
            item.unfinished = IsFreeAccountFolder(users, name);
        }
        item.folderName = std::move(name);
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace UAccounts
