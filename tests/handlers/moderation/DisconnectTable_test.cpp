// Disconnecting users, in process: the moderation family's rows run against the recording
// server, so each case states the reply and exactly what the request asks of the server (in
// order), without a forked server. The end-to-end tests beside it check the same requests
// against the real server.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "accounts/UAccess.h"
#include "handlers/moderation/UModerationHandlers.h"
#include "support/CRecordingServer.h"
#include "support/ProtocolNumbers.h"
#include "support/TestClient.h"

namespace {

using Calls = std::vector<std::string>;

// Selects whose id the request carries. The last three values name no user at all, so their rows
// expect a successful empty reply and no calls to the server.
enum class ETarget { kVictim, kShield, kSelf, kNone0, kNone999, kWrapped };

// The defaults describe a plain disconnect of an unprotected user by a moderator who may do it, so
// a row states only what differs. Designated initializers must follow the order of declaration
// here. A row that leaves out calls expects that the server is asked for nothing.
struct SCase {
    const char* name;
    ETarget target = ETarget::kVictim;
    int64_t kind = 0;
    bool moderatorMayDisconnect = true;
    bool banListFails = false;
    bool twin = false;      // a second client from the victim's address
    // Compared as a prefix, so the real error may go on after it.
    std::string errorText;  // empty: no error
    std::string replyText;  // fldData of the reply; empty: an empty reply
    Calls calls;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of SCase. A
// failing row is then shown by its name instead of as raw bytes.
void PrintTo(const SCase& row, std::ostream* out) { *out << row.name; }

// 0xD2 and 0xD3 are the curly double quotes in Mac Roman, one byte each. Both strings must be
// defined above kCases, which joins them while it is being initialized.
const std::string kVictim = "\xD2victim\xD3";
const std::string kLogMod = "log mod: ";

// The order inside calls matters: a ban comes before the abort of the target, and the moderator's
// log line after it. Only a permanent ban goes on to the twin, so the twin in the plain and
// temporary rows shows that it is left alone.
const SCase kCases[] = {
    {.name = "APlainDisconnect",
     .twin = true,
     .calls = {"abort victim", kLogMod + "Disconnect " + kVictim}},
    {.name = "AnUnknownKindIsAPlainDisconnect",
     .kind = 7,
     .calls = {"abort victim", kLogMod + "Disconnect " + kVictim}},
    {.name = "ATemporaryBan",
     .kind = 1,
     .twin = true,
     .calls = {"autoban 127.0.0.7", "abort victim",
               kLogMod + "Disconnect & temporary ban " + kVictim}},
    {.name = "APermanentBanSaysNoOtherConnectionWent",
     .kind = 2,
     .replyText = "Banned for good. No other connections from 127.0.0.7 were closed.",
     .calls = {"ban-for-good 127.0.0.7 spamming", "abort victim",
               kLogMod + "Disconnect & permanent ban " + kVictim}},
    {.name = "APermanentBanEndsTheOtherConnectionsOfTheAddress",
     .kind = 2,
     .twin = true,
     .replyText = "Banned for good. 1 other connection from 127.0.0.7 was closed.",
     .calls = {"ban-for-good 127.0.0.7 spamming", "abort victim",
               kLogMod + "Disconnect & permanent ban " + kVictim, "abort twin",
               "log twin: Disconnect & permanent ban \xD2twin\xD3"}},
    {.name = "APermanentBanThatCannotBeSavedStillBansFor30Minutes",
     .kind = 2,
     .banListFails = true,
     .errorText = "The permanent ban of " + kVictim +
                  " could not be saved; the user is disconnected and banned for 30 minutes.",
     .calls = {"autoban 127.0.0.7", "abort victim",
               kLogMod + "Disconnect & temporary ban " + kVictim +
                   " (the permanent ban could not be saved)"}},
    {.name = "AProtectedUserStays",
     .target = ETarget::kShield,
     .kind = 2,
     .errorText = "You are not allowed to disconnect user \xD2wall\xD3 (user is protected)."},
    {.name = "AModeratorMayThrowItselfOff",
     .target = ETarget::kSelf,
     .calls = {"abort mod", kLogMod + "Disconnect \xD2mod\xD3"}},
    {.name = "IdZeroNamesNobody", .target = ETarget::kNone0, .kind = 1},
    {.name = "AnIdNobodyHasNamesNobody", .target = ETarget::kNone999, .kind = 1},
    {.name = "AnIdPast16BitsNamesNobody", .target = ETarget::kWrapped, .kind = 1},
    {.name = "WithoutThePrivilegeNothingHappens",
     .kind = 2,
     .moderatorMayDisconnect = false,
     .twin = true,
     .errorText = "You are not allowed to disconnect users."},
};

class DisconnectTable : public testing::TestWithParam<SCase> {};

TEST_P(DisconnectTable, TheReplyAndWhatTheServerIsAskedToDo) {
    const SCase& row = GetParam();
    CRecordingServer server;
    server.AddModule(std::make_unique<CModerationModule>());
    // The moderator without the privilege still holds another one, so the refusal depends on
    // accDisconnectUsers itself and not on an empty set.
    SMyClient& moderator =
        row.moderatorMayDisconnect
            ? server.AddClient("mod", "127.0.0.1", {accDisconnectUsers}, true)
            : server.AddClient("mod", "127.0.0.1", {accGetClientInformation}, true);
    SMyClient& victim = server.AddClient("victim", "127.0.0.7", {});
    SMyClient& shield = server.AddClient("wall", "127.0.0.8", {accUserIsProtected});
    if (row.twin) server.AddClient("twin", "127.0.0.7", {}, true);
    server.failBanForGood = row.banListFails;

    int64_t id = 0;
    switch (row.target) {
        case ETarget::kVictim:
            id = victim.userId;
            break;
        case ETarget::kShield:
            id = shield.userId;
            break;
        case ETarget::kSelf:
            id = moderator.userId;
            break;
        case ETarget::kNone0:
            id = 0;
            break;
        case ETarget::kNone999:
            id = 999;
            break;
        case ETarget::kWrapped:
            // The low 16 bits are the victim's id: with id 2 this gives 65538, which cut to 16
            // bits is 2 again. A handler that narrowed the id before the lookup would disconnect
            // the victim.
            id = 0x10000 + victim.userId;
            break;
    }
    // Drops what the setup recorded, because the comparison at the end is exact.
    server.Take();
    // The reason goes out with every kind, but only the permanent ban's call is expected to carry
    // it.
    auto reply = server.Call(
        moderator, kTxDisconnectUser,
        STestFields().Int(kFldUserId, id).Int(kFldOptions, row.kind).Text(kFldData, "spamming"));
    ASSERT_TRUE(reply);
    if (row.errorText.empty()) {
        EXPECT_EQ(reply->errorCode, 0u) << CTestClient::ErrorText(reply);
        if (row.replyText.empty()) {
            EXPECT_TRUE(reply->fields.empty());
        } else {
            EXPECT_EQ(reply->Text(kFldData), row.replyText);
        }
    } else {
        // A reply shorter than the expected text is compared whole and fails. The search for a
        // source file name covers the full text, including what follows the prefix.
        EXPECT_EQ(CTestClient::ErrorText(reply).substr(0, row.errorText.size()), row.errorText);
        EXPECT_EQ(CTestClient::ErrorText(reply).find(".cpp"), std::string::npos)
            << "no source location for clients";
    }
    // Compares the whole list, so an extra, missing or reordered call fails the row, also after a
    // refusal.
    EXPECT_EQ(server.Take(), row.calls);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(ModerationInProcess, DisconnectTable, testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
