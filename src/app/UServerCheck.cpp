/*
 * Examines a server folder step by step and collects one line per finding in an SReport, counting
 * those that are problems. Check runs the steps in order and hands results on: the preferences
 * decide the banner and the ports, and the account list decides which news folders are read. The
 * helpers catch the SError of a file they read and turn it into a report line, so one damaged file
 * does not hide the next. CReporter is the one place where lines are added and problems counted.
 */
#include "app/UServerCheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "accounts/UAccounts.h"
#include "accounts/UBans.h"
#include "handlers/login/UAgreement.h"
#include "net/SNetAddress.h"
#include "news/UNewsArticles.h"
#include "news/UNewsCategory.h"
#include "persistence/CServerSettings.h"
#include "persistence/PrefsLayout.h"
#include "persistence/UPreferences.h"
#include "platform/UFileIO.h"
#include "platform/URez.h"
#include "platform/UServiceManager.h"
#include "support/SError.h"

namespace UServerCheck {

namespace {

// A nonzero subcode is read as an errno value, giving for example "Permission denied (ID 3/7)";
// without one only "ID 3/7" remains.
std::string Describe(const SError& e) {
    std::string id = "ID " + std::to_string(e.type) + "/" + std::to_string(e.id);
    return e.subcode != 0 ? std::string(std::strerror(e.subcode)) + " (" + id + ")" : id;
}

// Writes into the caller's SReport through a reference, so the report must outlive the reporter.
// Bad and Problem raise the count; Fine does not, whatever its note says.
class CReporter {
public:
    explicit CReporter(SReport& report) : report_(report) {}
    void Fine(const std::string& what, const std::string& note = "ok") {
        report_.lines.push_back(what + ": " + note);
    }
    void Bad(const std::string& what, const std::string& why) {
        report_.lines.push_back(what + ": DAMAGED: " + why);
        ++report_.problems;
    }
    void Problem(const std::string& line) {
        report_.lines.push_back(line);
        ++report_.problems;
    }

private:
    SReport& report_;
};

// Prefs as the server reads it; returns the settings it would run with.
SPreferences CheckPrefs(const std::string& folder, CReporter& out) {
    SPreferences prefs;
    std::vector<uint8_t> bytes;
    bool exists = false;
    try {
        exists = UFileIO::ReadWholeFile(folder + "/" + PrefsLayout::kFileName, bytes,
                                        PrefsLayout::kMaxReadSize);
    } catch (const SError& e) {
        out.Bad("Prefs", "cannot be read: " + Describe(e));
        // Run on each way out, so that the caller gets finished settings even when the file could
        // not be read.
        UPreferences::FinishLoaded(prefs);
        return prefs;
    }
    if (!exists) {
        out.Fine("Prefs", "missing (the server starts with the defaults)");
    } else if (!UPreferences::ParsePreferences(bytes, prefs)) {
        // A failed parse may already have filled some fields; starting over keeps half-read values
        // out of the later banner and port checks.
        prefs = SPreferences{};
        // The size only picks the wording: a file of at least kMinSize bytes can still fail to
        // parse.
        out.Bad("Prefs", bytes.size() < PrefsLayout::kMinSize
                             ? "shorter than " + std::to_string(PrefsLayout::kMinSize) + " bytes"
                             : "not a preferences file of version 4 or 5, or cut short");
    } else {
        out.Fine("Prefs");
    }
    UPreferences::FinishLoaded(prefs);
    return prefs;
}

void CheckBans(const std::string& folder, CReporter& out) {
    std::vector<uint8_t> bytes;
    try {
        if (!UFileIO::ReadWholeFile(folder + "/" + UBans::kBanFileName, bytes)) {
            out.Fine(UBans::kBanFileName, "missing (no permanent bans)");
            return;
        }
    } catch (const SError& e) {
        out.Bad(UBans::kBanFileName, "cannot be read: " + Describe(e));
        return;
    }
    // The damage comes back as text rather than as an exception; an empty text means the list was
    // read whole.
    const std::string damage = UBans::ParseBanList(bytes).damage;
    if (damage.empty())
        out.Fine(UBans::kBanFileName);
    else
        out.Bad(UBans::kBanFileName, damage);
}

std::vector<UAccounts::SAccountListing> CheckAccounts(const std::string& folder, CReporter& out) {
    std::vector<UAccounts::SAccountListing> accounts;
    try {
        // An exception here concerns the listing as a whole. A fault in a single record arrives in
        // that entry's error field instead, so the loop below still reports the others.
        accounts = UAccounts::ListAccounts(folder);
    } catch (const SError& e) {
        out.Bad("Users", "cannot be read: " + Describe(e));
        return accounts;
    }
    for (const auto& a : accounts) {
        const std::string shown = "Users/" + a.folderName + "/UserData";
        // Only a missing record file is excused, and only together with the unfinished mark. An
        // unfinished account whose record exists but cannot be read is still reported as damaged.
        const bool noRecord = a.error.type == kErrFileSystem && a.error.id == kErrFileNotFound;
        if (a.record)
            out.Fine(shown);
        else if (a.unfinished && noRecord)
            out.Fine(shown, "missing (an account creation was cut short; the name is free)");
        else
            out.Bad(shown, Describe(a.error));
    }
    return accounts;
}

void CheckNews(const std::string& folder, const std::vector<UAccounts::SAccountListing>& accounts,
               CReporter& out) {
    // The server's own news comes first, then that of each listed account, including accounts
    // whose record is damaged. When the listing failed, the list is empty and only the server's
    // news is checked.
    std::vector<std::string> roots = {"News"};
    for (const auto& a : accounts) roots.push_back("Users/" + a.folderName + "/News");
    for (const std::string& root : roots) {
        for (const std::string& path : NZCategoryFiles(folder + "/" + root)) {
            // Cuts off the folder and the slash after it: with folder "/srv/hl" (7 characters),
            // "/srv/hl/News/a" is shown as "News/a". This relies on the paths starting with the
            // folder as it was passed in.
            const std::string shown = path.substr(folder.size() + 1);
            try {
                // What is read is thrown away; the check is whether opening the file, reading its
                // info and reading its article list get through without an SError.
                SFileRef file(path);
                NZReadInfo(file);
                NZGetArticleList(file);
                out.Fine(shown);
            } catch (const SError& e) {
                // A file held by a writer says nothing about damage, so it is listed without
                // raising the problem count.
                if (e.type == kErrFileSystem && e.id == kErrItemInUse)
                    out.Fine(shown, "in use by a writer; not checked");
                else
                    out.Bad(shown, Describe(e));
            }
        }
    }
}

// The agreement or the banner image: a plain file of at most 65535 bytes.
void CheckServedFile(const std::string& folder, const std::string& name, const char* missing,
                     CReporter& out) {
    std::string bytes;
    try {
        // Each outcome returns from inside the switch. Only a missing file is acceptable besides a
        // loaded one, and the caller's `missing` text says what that means for clients.
        switch (UAgreement::ReadLimitedFile(folder + "/" + name, bytes)) {
            case UAgreement::EReadResult::kLoaded:
                out.Fine(name);
                return;
            case UAgreement::EReadResult::kMissing:
                out.Fine(name, missing);
                return;
            case UAgreement::EReadResult::kNotAFile:
                out.Bad(name, "not a plain file");
                return;
            case UAgreement::EReadResult::kTooLarge:
                out.Bad(name, "larger than 65535 bytes: clients would get none");
                return;
        }
    } catch (const SError& e) {
        out.Bad(name, "cannot be read: " + Describe(e));
    }
}

std::string AddressText(uint32_t hostOrder) {
    // The shifts bind tighter than the masks, so each part is one byte, highest first: 0x7F000001
    // becomes 127.0.0.1.
    return std::to_string(hostOrder >> 24) + "." + std::to_string(hostOrder >> 16 & 0xFF) + "." +
           std::to_string(hostOrder >> 8 & 0xFF) + "." + std::to_string(hostOrder & 0xFF);
}

}  // namespace

std::string TryBind(uint32_t hostOrderAddress, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    // As the listeners do: SO_REUSEADDR, so a socket of an earlier run in TIME_WAIT is no
    // obstacle while a listening server still is.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(hostOrderAddress);
    std::string why;
    // listen is tried only after bind succeeds, and errno is turned into text before close can
    // overwrite it.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 1) != 0)
        why = std::strerror(errno);
    ::close(fd);
    return why;
}

SReport Check(const std::string& folder) {
    SReport report;
    CReporter out(report);
    try {
        // An already open data file is kept; opening is tried only when there is none. A failure
        // is reported and the remaining checks still run.
        if (!URez::IsOpen()) URez::Open();
        out.Fine("cvserver.dat");
    } catch (const SError& e) {
        out.Problem("cvserver.dat: cannot be used: " + Describe(e));
    }
    const SPreferences prefs = CheckPrefs(folder, out);

    std::vector<std::string> problems;
    const CServerSettings settings = CServerSettings::Load(folder, &problems);
    if (problems.empty()) out.Fine(std::string(CServerSettings::kFileName));
    // Each settings line that could not be used becomes a problem of its own, so the count can
    // rise by more than one here.
    for (const std::string& problem : problems) out.Problem(problem);

    CheckBans(folder, out);
    const auto accounts = CheckAccounts(folder, out);
    CheckNews(folder, accounts, out);
    CheckServedFile(folder, UAgreement::kAgreementFileName, "missing (logins get no agreement)",
                    out);
    // The banner file matters only when the local banner option is on and a name is set; otherwise
    // it gets no line at all.
    if ((prefs.options & kOptionLocalBanner) && !prefs.bannerImageName.empty())
        CheckServedFile(folder, prefs.bannerImageName, "missing (clients get no banner)", out);

    uint32_t bind = 0;
    const std::string bindText = settings.Text("bind");
    // ParseDotted gives network order, while TryBind and AddressText expect host order. The
    // starting value 0 stands for every address.
    if (UNetAddress::ParseDotted(bindText, bind)) bind = ntohl(bind);
    const uint16_t port = prefs.serverPort;
    // This must come before the port tests: the running server's own listeners would make both
    // binds fail and look like problems.
    if (UServiceManager::FolderLocked(folder)) {
        out.Fine("ports", "a server runs in this folder and holds them; not tried");
    } else if (port == 0 || port == 0xFFFF) {
        out.Problem("port " + std::to_string(port) +
                    ": not usable (1 to 65534; set it with corvane-admin prefs set port N)");
    } else {
        // With port 6000 this tries 6000 as control and 6001 as transfer. The test above keeps out
        // 65535, whose successor would wrap to 0, and 0 itself, for which the system would pick
        // some free port.
        for (uint16_t p : {port, static_cast<uint16_t>(port + 1)}) {
            const std::string what = std::string(p == port ? "control" : "transfer") + " port " +
                                     AddressText(bind) + ":" + std::to_string(p);
            const std::string why = TryBind(bind, p);
            if (why.empty())
                out.Fine(what, "can be bound");
            else
                out.Problem(what + ": cannot be bound: " + why +
                            " (change it with corvane-admin prefs set port N)");
        }
    }
    return report;
}

}  // namespace UServerCheck
