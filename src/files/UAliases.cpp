#include <unistd.h>

#include <cerrno>
#include <climits>

#include "files/UFilePath.h"
#include "files/UFileSys.h"

// Aliases: absolute symbolic links named ".lnk", made and followed here.

namespace UFileSys {

using namespace UFilePath;

void MakeAliasOf(SFileRef& aliasRef, const SFileRef& target) {
    std::string aliasPath = Trimmed(aliasRef.path);
    if (!IsAliasName(LastComponent(aliasPath))) aliasPath += ".lnk";
    if (LastComponent(aliasPath).size() > NAME_MAX || aliasPath.size() >= kMaxPathBytes)
        RAISE(kErrFileSystem, kErrBadName);
    // Only an alias is replaced: a file or a folder that happens to carry an alias's name holds
    // someone's data, and a new alias never costs that.
    UFileStat::SStat existing;
    const bool replacing = LStat(aliasPath, existing);
    if (replacing && !existing.isLink) RAISE(kErrFileSystem, kErrItemExists);
    const std::string targetPath = Absolute(target.path);
    // Made under a temporary name and renamed into place, so that an existing alias is
    // replaced in one step and a failure leaves it as it was.
    static unsigned counter = 0;
    std::string temp = ParentOf(aliasPath);
    AppendComponent(temp,
                    ".cvalias-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    if (::symlink(targetPath.c_str(), temp.c_str()) != 0) RAISE_SYSTEM();
    // Where nothing was, nothing that appeared meanwhile is replaced either.
    const int err = replacing ? (::rename(temp.c_str(), aliasPath.c_str()) == 0 ? 0 : errno)
                              : UFileStat::RenameNoReplace(temp.c_str(), aliasPath.c_str());
    if (err != 0) {
        ::unlink(temp.c_str());
        RAISE_CODE(err);
    }
    aliasRef.path = std::move(aliasPath);
}

std::optional<SAliasTarget> ResolveAlias(const std::string& aliasDiskPath) {
    std::string current = Trimmed(aliasDiskPath);
    for (int link = 0; link < kMaxAliasChain; ++link) {
        char buffer[PATH_MAX];
        ssize_t n = ::readlink(current.c_str(), buffer, sizeof buffer);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
        std::string content(buffer, static_cast<size_t>(n));
        if (content.find('\0') != std::string::npos) return std::nullopt;
        std::string next;
        if (content.front() == '/') {
            next = Trimmed(content);
        } else {
            next = ParentOf(current);
            AppendComponent(next, content);
            next = Trimmed(next);
        }
        if (next.size() >= kMaxPathBytes) return std::nullopt;
        UFileStat::SStat st;
        if (!LStat(next, st)) return std::nullopt;
        if (st.isLink && IsAliasName(LastComponent(next))) {
            current = std::move(next);
            continue;
        }
        if (st.isLink && !Stat(next, st)) return std::nullopt;
        return SAliasTarget{std::move(next), st.isFolder};
    }
    return std::nullopt;  // a chain longer than the limit, or a loop
}
}  // namespace UFileSys
