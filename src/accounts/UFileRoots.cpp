/*
 * Finds where a login's file or news paths begin: the account's own subfolder if it resolves,
 * otherwise the folder of that name under the server folder. FilesRoot and NewsRoot differ only in
 * the name they give RootIn.
 */
#include "accounts/UFileRoots.h"

#include "accounts/UAccounts.h"
#include "support/SError.h"

namespace UFileRoots {

namespace {

SFileRef RootIn(const std::string& serverFolder, std::string_view login,
                std::string_view folderName) {
    if (auto account = UAccounts::AccountFolderPath(serverFolder, login)) {
        try {
            SFileRef accountRef(*account);
            auto root = UFileSys::ResolveTextPath(
                accountRef, std::nullopt, folderName,
                UFileSys::kFollowAliases | UFileSys::kFailUnlessFolder | UFileSys::kFailIfMissing);
            if (root) return std::move(*root);
        } catch (const SError&) {
            // An account folder that cannot be read falls back to the server's folder.
        }
    }
    // Existence is not checked for this path. Both "/srv" and "/srv/" with "News" give
    // "/srv/News".
    std::string fallback = serverFolder;
    if (fallback.empty() || fallback.back() != '/') fallback += '/';
    fallback += folderName;
    return SFileRef(std::move(fallback));
}

}  // namespace

SFileRef FilesRoot(const std::string& serverFolder, std::string_view login) {
    return RootIn(serverFolder, login, "Files");
}

SFileRef NewsRoot(const std::string& serverFolder, std::string_view login) {
    return RootIn(serverFolder, login, "News");
}

}  // namespace UFileRoots
