// check: reads every stored file the way the server does and reports damage; changes nothing.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "UAdminCommands.h"
#include "accounts/UAccounts.h"
#include "accounts/UBans.h"
#include "news/UNewsArticles.h"
#include "news/UNewsCategory.h"
#include "news/UNewsFormat.h"
#include "platform/UFileIO.h"

namespace UAdmin {

namespace {

// What a news category file's error says about the file.
std::string NewsDamage(const SError& e) {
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
    if (!fs::is_directory(fs::symlink_status(root, ec))) return files;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.empty() && name[0] == '.') {
            if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
            continue;
        }
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".cnz") == 0 &&
            it->is_regular_file(ec) && !it->is_symlink(ec))
            files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int RunCheck(SContext& ctx) {
    if (!ctx.args.empty()) Fail("usage: corvane-admin check", kExitUsage);
    int damaged = 0;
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
        banned = UFileIO::ReadWholeFile(ctx.folder + "/" + UBans::kBanFileName, bytes);
        if (banned) banDamage = UBans::ParseBanList(bytes).damage;
    } catch (const SError& e) {
        banned = true;
        banDamage = "cannot be read: " + Describe(e);
    }
    report(UBans::kBanFileName, banDamage, banned ? "ok" : "missing (no permanent bans)");

    std::vector<UAccounts::SAccountListing> accounts;
    try {
        accounts = UAccounts::ListAccounts(ctx.folder);
    } catch (const SError& e) {
        report("Users", "cannot be read: " + Describe(e), "");
    }
    for (const auto& a : accounts) {
        std::string shown = "Users/" + a.folderName + "/UserData";
        // No record at all is what a creation cut short leaves, not damage; a record cut
        // short is damage, though the folder is free for a new account all the same.
        bool noRecord = a.error.type == kErrFileSystem && a.error.id == kErrFileNotFound;
        if (a.unfinished && noRecord)
            std::cout << shown << ": " << UnfinishedNote(a.folderName) << "\n";
        else
            report(shown,
                   a.record ? ""
                            : Describe(a.error) +
                                  (a.unfinished ? "; the folder is free: "
                                                  "corvane-admin account add " +
                                                      a.folderName + " makes the account again"
                                                : ""),
                   "ok");
    }
    // News: the server's root and the accounts' own roots. Reading the summary and the whole
    // article tree visits every record, link and index entry a client could reach.
    std::vector<std::string> roots = {"News"};
    for (const auto& a : accounts) roots.push_back("Users/" + a.folderName + "/News");
    for (const std::string& root : roots) {
        for (const std::string& path : CategoryFiles(ctx.folder + "/" + root)) {
            std::string shown = path.substr(ctx.folder.size() + 1);
            try {
                SFileRef file(path);
                NZReadInfo(file);
                NZGetArticleList(file);
                report(shown, "", "ok");
            } catch (const SError& e) {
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

}  // namespace UAdmin
