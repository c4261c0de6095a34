// Runs the built corvane-dump on files the server writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "accounts/UAccess.h"
#include "accounts/UAccountRecord.h"
#include "accounts/UAccounts.h"
#include "accounts/UBans.h"
#include "news/UNewsArticles.h"
#include "news/UNewsCategory.h"
#include "support/TempFolder.h"

namespace {

// Runs the tool through the shell and returns all it printed, with error output merged in because
// some tests look for error messages. The exit status is dropped, and a failed start gives an
// empty string. Callers put paths in single quotes so that spaces survive the shell.
std::string RunDump(const std::string& arguments) {
    std::string command = std::string(CORVANE_BINARY_DIR) + "/corvane-dump " + arguments + " 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        pclose(pipe);
    }
    return out;
}

}  // namespace

TEST(CorvaneDump, ShowsBanListsAndAccountRecordsButNeverAPassword) {
    CTempFolder dir;
    // Writes the "Banned" file in the folder, which the tool then reads. 0x0A000001 should come
    // out as 10.0.0.1.
    UBans::AddPermanentBan(dir.Path(), 0x0A000001, "12/22/26 10:00:00", "spam");
    std::string bans = RunDump("banned '" + (dir / "Banned") + "'");
    EXPECT_NE(bans.find("10.0.0.1"), std::string::npos) << bans;
    EXPECT_NE(bans.find("\"spam\""), std::string::npos) << bans;

    SAccountRecord record;
    record.login = "bob";
    record.name = "Bob";
    SetPrivilege(record.access, accReadChat);
    // Set directly, without SetPassword, so the record holds readable text. The tool has to report
    // its form and that it is set without printing it.
    record.password = "hunter2";  // plain form
    // The explicit length keeps zero bytes inside the binary record, where a plain C string would
    // stop at the first one.
    dir.WriteFile(
        "UserData",
        std::string(reinterpret_cast<const char*>(UAccountRecord::Encode(record).data()), 734));
    std::string account = RunDump("userdata '" + (dir / "UserData") + "'");
    EXPECT_NE(account.find("\"bob\""), std::string::npos) << account;
    EXPECT_NE(account.find("ReadChat"), std::string::npos) << account;
    EXPECT_NE(account.find("plain form, set"), std::string::npos) << account;
    EXPECT_EQ(account.find("hunter2"), std::string::npos) << account;

    // A misspelled command should bring a suggestion.
    EXPECT_NE(RunDump("bannd x").find("did you mean \"banned\""), std::string::npos);
}

TEST(CorvaneDump, ShowsACategoryFileWithItsThreads) {
    CTempFolder dir;
    const SFileRef file(dir / "Talk.cnz");
    NZCreateFile(file, "Talk", "All things");
    const std::string body = "hello";
    // The span only borrows the bytes of body, so body must outlive both calls that add articles.
    const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    NZAddArticle(file, 0, "First", "ann", 0, std::nullopt, SNZFlavor{"text/plain", data});
    // The 1 makes this a reply to the first article, while 0 above starts a thread.
    NZAddArticle(file, 1, "Re: First", "bob", 0, std::nullopt, SNZFlavor{"text/plain", data});
    std::string out = RunDump("news '" + file.path + "'");
    EXPECT_NE(out.find("\"Talk\""), std::string::npos) << out;
    EXPECT_NE(out.find("articles             2"), std::string::npos) << out;
    EXPECT_NE(out.find("#1 \"First\" by \"ann\""), std::string::npos) << out;
    // The newline and two spaces are part of the match: they show that the reply is indented one
    // level under its parent.
    EXPECT_NE(out.find("\n  #2 \"Re: First\" by \"bob\""), std::string::npos) << out;
    // 5 is the length of "hello".
    EXPECT_NE(out.find("\"text/plain\":5"), std::string::npos) << out;
    // Four bytes are not a complete category file, so the tool must say it cannot read it.
    dir.WriteFile("Bad.cnz", "CVNZ");
    EXPECT_NE(RunDump("news '" + (dir / "Bad.cnz") + "'").find("not a readable category file"),
              std::string::npos);
}
