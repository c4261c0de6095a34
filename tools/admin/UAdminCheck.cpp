// check: reads every stored file the way the server does and reports damage; changes nothing
// unless --repair is given, and then only news category files, each copied aside first.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>

#include "UAdminCommands.h"
#include "accounts/UAccounts.h"
#include "accounts/UBans.h"
#include "news/CNZArticleList.h"
#include "news/UNewsArticles.h"
#include "news/UNewsCategory.h"
#include "news/UNewsCheck.h"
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

// One field of the article list holds this many bytes; a longer list leaves out old threads.
constexpr size_t kListLimit = 65535;

// The kinds of damage the check found in a category file, one text each with its count.
std::string Kinds(const SNZCheckReport& report) {
    std::map<ENZDamage, size_t> counts;
    for (const SNZFinding& f : report.findings) ++counts[f.kind];
    std::string out;
    for (const auto& [kind, n] : counts)
        out += (out.empty() ? "" : "; ") + std::to_string(n) + " x " + NZDamageText(kind);
    return out;
}

// Where the copy of a category file goes before a repair: below the server folder's
// "Repairs", at the file's own path there plus the time, outside every tree clients see.
std::string CopyAside(const SContext& ctx, const std::string& path, const std::string& shown) {
    namespace fs = std::filesystem;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string copy = ctx.folder + "/Repairs/" + shown + "." + stamp;
    const SOwner owner = OwnerFor(ctx, ctx.folder);  // the copies are the folder owner's too
    std::error_code ec;
    fs::create_directories(fs::path(copy).parent_path(), ec);
    if (ec || !fs::copy_file(path, copy, fs::copy_options::none, ec) || ec)
        Fail("cannot keep a copy of " + shown + " as " + copy + ": " + ec.message() +
             "; nothing was repaired");
    GiveOwner(owner, ctx.folder + "/Repairs", true);
    return copy;
}

}  // namespace

int RunCheck(SContext& ctx) {
    const bool repair = TakeFlag(ctx.args, "--repair");
    if (!ctx.args.empty()) Fail("usage: corvane-admin check [--repair]", kExitUsage);
    int damaged = 0;
    int repaired = 0;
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
        for (const std::string& path : NZCategoryFiles(ctx.folder + "/" + root)) {
            std::string shown = path.substr(ctx.folder.size() + 1);
            try {
                SFileRef file(path);
                NZReadInfo(file);
                SNZListFit fit;
                NZGetArticleList(file, kListLimit, &fit);
                const SNZCheckReport found = NZCheckFile(file);
                if (found.Clean()) {
                    report(shown, "", "ok");
                } else if (!repair) {
                    report(shown, Kinds(found), "");
                } else {
                    const std::string copy = CopyAside(ctx, path, shown);
                    NZRepairFile(file);
                    const SNZCheckReport after = NZCheckFile(file);
                    std::cout << shown << ": repaired: " << Kinds(found)
                              << " (the file as it was: " << copy.substr(ctx.folder.size() + 1)
                              << ")\n";
                    if (after.Clean())
                        ++repaired;
                    else
                        report(shown, "still: " + Kinds(after), "");
                }
                if (!fit.Whole())
                    std::cout << shown << ": warning: its article list passes " << kListLimit
                              << " bytes, so clients see only its " << fit.threadsListed
                              << " newest threads of " << fit.threadsTotal
                              << " (corvane-admin news archive moves old threads out)\n";
            } catch (const SError& e) {
                if (e.type == kErrFileSystem && e.id == kErrItemInUse)
                    std::cout << shown << ": in use by a writer; not checked\n";
                else
                    report(shown, NewsDamage(e), "");
            }
        }
    }

    if (repaired > 0) std::cout << repaired << " news file(s) repaired.\n";
    std::cout << (damaged == 0 ? (repaired == 0 ? "No damage found.\n" : "No damage left.\n")
                               : std::to_string(damaged) + " damaged file(s); " +
                                     (repair ? "those were not repaired.\n"
                                             : "nothing was changed (--repair mends news "
                                               "files).\n"));
    return damaged == 0 ? kExitOk : kExitFailed;
}

}  // namespace UAdmin
