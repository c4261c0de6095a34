// Password checks off the loop, and the throttle on guessing: a slow check holds up nobody
// else, failures are counted per address with a growing refusal, and 20 failures within ten
// minutes ban the address.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "accounts/UAccess.h"
#include "core/CLoginThrottle.h"
#include "support/HashGate.h"
#include "support/ProtocolNumbers.h"
#include "support/ServerHarness.h"
#include "support/TestClient.h"

namespace {

std::unique_ptr<CTestClient> Ready(CServerHarness& server, const char* from = nullptr) {
    auto client = std::make_unique<CTestClient>(server.Port(), from);
    EXPECT_EQ(client->Handshake(), 0);
    return client;
}

}  // namespace

// A login whose password check takes as long as it likes does not hold up the loop: a chat
// line sent after it reaches its receiver before the slow login gets its reply.
TEST(LoginChecks, ASlowPasswordCheckDoesNotDelayAnotherClientsChat) {
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    CServerHarness::SOptions options;
    options.started = [&](CMyApplication&) { UHashGate::Install(gate[0]); };
    CServerHarness server(options);
    server.AddAccount("slowpoke", "slow", "Slow", {accReadChat});
    auto alice = Ready(server, "127.0.0.2");
    ASSERT_TRUE(alice->LoginOld("admin", "adminpw", "alice", 1));
    auto bob = Ready(server, "127.0.0.3");
    ASSERT_TRUE(bob->LoginOld("admin", "adminpw", "bob", 1));

    auto slow = Ready(server, "127.0.0.4");
    STestFields login;
    login.Text(kFldUserLogin, CTestClient::Complement("slowpoke")).Text(kFldUserPassword, "slow");
    const uint32_t loginId = slow->Send(kTxLogin, login);

    STestFields line;
    line.Text(kFldData, "hello while a hash runs");
    alice->Send(kTxChatSend, line);
    auto heard = bob->WaitFor(kTxChatMessage);
    ASSERT_TRUE(heard) << "the chat line waited for the slow login";
    EXPECT_FALSE(slow->ReplyTo(loginId, 0)) << "the slow login was answered before its check";

    ASSERT_EQ(::write(gate[1], "x", 1), 1);  // the check may finish now
    auto reply = slow->ReplyTo(loginId);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->errorCode, 0u);
    EXPECT_TRUE(slow->WaitFor(kTxShowAgreement));
    ::close(gate[0]);
    ::close(gate[1]);
}

// Guesses from one address: the first five are checked; then the address is refused unchecked
// for a delay that grows; the twentieth failure within ten minutes bans it, logged. Meanwhile
// the right password from another address logs in (no account is locked).
TEST(LoginChecks, GuessesFromOneAddressAreThrottledThenBanned) {
    CServerHarness server;
    server.AddAccount("victim", "secret", "Victim", {accReadChat});
    auto guesser = Ready(server, "127.0.0.5");
    // Logged in as the guest first, so that the ten minutes of guessing outlast no login
    // time-out (a logged-in client may send txLogin again).
    ASSERT_TRUE(guesser->LoginOld("guest", "", "guesser", 1));
    auto guess = [&]() {
        STestFields f;
        f.Text(kFldUserLogin, CTestClient::Complement("victim")).Text(kFldUserPassword, "wrong");
        return guesser->Call(kTxLogin, f);
    };
    for (int i = 0; i < 5; ++i) {
        auto reply = guess();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Text(kFldErrorText), "Incorrect login.") << "guess " << i + 1;
    }
    // Five failures within a minute: the next guess is refused without a check.
    auto refused = guess();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Text(kFldErrorText),
              "Login failed: too many failed logins from your address. Please try again later.");

    auto owner = Ready(server, "127.0.0.6");
    auto ok = owner->LoginOld("victim", "secret", "owner", 1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->errorCode, 0u) << "the right password from elsewhere is never locked out";

    // Each refusal lasts longer; guesses made after it are checked (and fail) again.
    int failures = 5;
    while (failures < 19) {
        server.Clock().AdvanceSeconds(CLoginThrottle::kMaxDelaySeconds);
        auto reply = guess();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Text(kFldErrorText), "Incorrect login.");
        ++failures;
    }
    server.Clock().AdvanceSeconds(CLoginThrottle::kMaxDelaySeconds);
    STestFields f;
    f.Text(kFldUserLogin, CTestClient::Complement("victim")).Text(kFldUserPassword, "wrong");
    guesser->Send(kTxLogin, f);  // the 20th failure within ten minutes
    EXPECT_TRUE(guesser->WaitClosed());
    EXPECT_TRUE(server.WaitForLog("Autobanned for too many failed logins"));
    auto again = std::make_unique<CTestClient>(server.Port(), "127.0.0.5");
    EXPECT_TRUE(again->WaitClosed()) << "the address is banned";
}

// Five logins from one address checked at once: the fifth is refused unchecked, and its reply
// says which limit it met.
TEST(LoginChecks, TheFifthCheckFromOneAddressIsRefusedNamingTheLimit) {
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    CServerHarness::SOptions options;
    options.started = [&](CMyApplication&) { UHashGate::Install(gate[0]); };
    CServerHarness server(options);
    server.AddAccount("member", "secret", "Member", {accReadChat});
    std::vector<std::unique_ptr<CTestClient>> guests;
    std::vector<uint32_t> ids;
    STestFields login;
    login.Text(kFldUserLogin, CTestClient::Complement("member")).Text(kFldUserPassword, "slow");
    for (int i = 0; i < 5; ++i) {
        guests.push_back(Ready(server, "127.0.0.7"));
        ids.push_back(guests.back()->Send(kTxLogin, login));
        if (i < 4) {
            EXPECT_FALSE(guests.back()->ReplyTo(ids.back(), 0)) << "answered before its check";
        }
    }
    auto fifth = guests[4]->ReplyTo(ids[4]);
    ASSERT_TRUE(fifth);
    EXPECT_EQ(fifth->Text(kFldErrorText),
              "Login failed: too many logins from your address are being checked at once. "
              "Please try again in a moment.");
    ASSERT_EQ(::write(gate[1], "xxxx", 4), 4);
    for (int i = 0; i < 4; ++i) {
        auto reply = guests[i]->ReplyTo(ids[i]);
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->Text(kFldErrorText), "Incorrect login.") << i;
    }
    ::close(gate[0]);
    ::close(gate[1]);
}

TEST(LoginThrottle, DelaysGrowAndTheTableStaysBounded) {
    CLoginThrottle t;
    const uint32_t a = 0x7F000001;
    uint32_t now = 1000;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t.Failed(a, now), CLoginThrottle::EVerdict::kCounted);
    EXPECT_FALSE(t.IsThrottled(a, now));
    EXPECT_EQ(t.Failed(a, now), CLoginThrottle::EVerdict::kThrottled);  // the fifth
    EXPECT_TRUE(t.IsThrottled(a, now));
    EXPECT_FALSE(t.IsThrottled(a, now + 1));  // 1 s
    EXPECT_EQ(t.Failed(a, now + 1), CLoginThrottle::EVerdict::kThrottled);
    EXPECT_TRUE(t.IsThrottled(a, now + 2));
    EXPECT_FALSE(t.IsThrottled(a, now + 3));  // 2 s
    EXPECT_FALSE(t.IsThrottled(a + 1, now)) << "another address is not concerned";
    // Ten minutes later the old failures no longer count.
    EXPECT_EQ(t.Failed(a, now + 700), CLoginThrottle::EVerdict::kCounted);

    for (uint32_t i = 0; i < CLoginThrottle::kMaxAddresses + 100; ++i)
        t.Failed(0x0A000000 + i, now);
    EXPECT_LE(t.Size(), CLoginThrottle::kMaxAddresses);
}
