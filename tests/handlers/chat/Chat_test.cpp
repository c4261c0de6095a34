// End-to-end tests of chat, private messages, user broadcasts and private chat rooms over the
// real protocol: the bytes of chat lines, the anti-spam limits with their bans, every kind of
// private message against refusing and auto-responding targets, and the life of a room.
//
// Every client connects from its own loopback address (127.0.0.2, .3, ...) so that a ban of one
// sender never touches the others. Negative checks ("receives nothing") are made after a round
// trip through the server on the receiver's connection, which the server answers only after it
// has sent everything earlier requests caused.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/UAccess.h"
#include "support/ProtocolNumbers.h"
#include "support/ServerHarness.h"
#include "support/TestClient.h"

namespace {

// txAgreed options.
constexpr uint16_t kRefuseMessages = 1;
// The option values are single bits, so a user can hold several at once: kAutoRespond |
// kRefuseMessages is 4 + 1 = 5.
constexpr uint16_t kRefuseChats = 2;
constexpr uint16_t kAutoRespond = 4;

// The default privileges of Join. A test that needs a user who cannot speak or cannot read passes
// a list with one of the two left out.
const std::vector<int> kChatter = {accReadChat, accParticipateInChat};

// Owns its connection, so it can be moved but not copied. The id, nick and address stay usable
// after conn is reset, which lets a test check notices about a user who is already gone; the arrow
// operator yields null from then on.
struct SUser {
    std::unique_ptr<CTestClient> conn;
    uint16_t id = 0;
    std::string nick;
    std::string address;
    CTestClient* operator->() { return conn.get(); }
};

// GoogleTest builds a new fixture for each test, so the server, its accounts and the address
// counter start afresh and a ban in one test cannot reach another.
class ChatTest : public ::testing::Test {
protected:
    CServerHarness server;
    int nextAddress_ = 2;

    // A logged-in user from its own address whose nickname is `nick` (also its account's name
    // and login). Options are txAgreed's; an automatic response text goes with them.
    SUser Join(const std::string& nick, const std::vector<int>& privileges = kChatter,
               uint16_t options = 0, const std::string& autoReply = "", int16_t icon = 7) {
        // The account has to exist before the login below. The steps then follow the protocol's
        // order: handshake, login, agreement with nickname and options, and last the lookup of the
        // id.
        server.AddAccount(nick, "pw", nick, privileges);
        SUser user;
        user.nick = nick;
        user.address = "127.0.0." + std::to_string(nextAddress_++);
        user.conn = std::make_unique<CTestClient>(server.Port(), user.address.c_str());
        // The checks here are EXPECT and not ASSERT because GoogleTest's ASSERT macros return
        // without a value, which a function returning SUser cannot do. After a failure Join
        // therefore still goes on and returns a user.
        EXPECT_EQ(user->Handshake(), 0) << nick;
        auto login = user->LoginNew(nick, "pw");
        EXPECT_TRUE(login && login->errorCode == 0) << nick;
        STestFields agreed;
        agreed.Text(kFldUserName, nick).Int(kFldUserIcon, icon).Int(kFldOptions, options);
        if (!autoReply.empty()) agreed.Text(kFldAutomaticResponse, autoReply);
        EXPECT_TRUE(user->Call(kTxAgreed, agreed)) << nick;
        // The lookup is also a round trip, so notices owed to this connection from its own login
        // have arrived when the next line clears them. Notices caused by users who join later are
        // kept.
        user.id = IdOf(user, nick);
        user->Notices().clear();
        return user;
    }

    // The user id of the nickname, from the user list.
    static uint16_t IdOf(SUser& asker, const std::string& nick) {
        // Searches the list for the first entry with this nickname. Returns 0 when the request
        // fails or no entry matches, so a 0 in a later comparison points to a failed Join.
        auto list = asker->Call(kTxGetUserNameList);
        if (!list) return 0;
        for (const auto& f : list->fields) {
            // An entry starts with four 16-bit numbers: id, icon, flags and name length, followed
            // by the name. Anything shorter than these 8 bytes is skipped, which keeps the reads
            // below inside the data.
            if (f.id != kFldUserListEntry || f.data.size() < 8) continue;
            // Reads a big-endian number: the bytes 0x01 0x02 give 258. The casts to uint8_t matter
            // where char is signed, since a byte such as 0x80 would otherwise be widened as a
            // negative number.
            auto u16 = [&](size_t at) {
                return static_cast<uint16_t>((static_cast<uint8_t>(f.data[at]) << 8) |
                                             static_cast<uint8_t>(f.data[at + 1]));
            };
            if (f.data.substr(8, u16(6)) == nick) return u16(0);
        }
        return 0;
    }

    // A round trip: every notice that the server owed this connection before it has arrived.
    static void Sync(SUser& user) { ASSERT_TRUE(user->Call(kTxGetUserNameList)) << user.nick; }

    // After the sender's and the receiver's round trips, the first notice of the type that
    // the receiver got (removed), or none.
    static std::optional<STestTransaction> Got(SUser& receiver, uint16_t type) {
        // Syncs the receiver alone. If the cause was sent with Send or Chat, the caller must first
        // Sync the sender, or the server may not have handled the request yet and a check for
        // "nothing" would prove nothing. The wait of 0 is enough because the round trip has
        // already brought in what was due.
        Sync(receiver);
        return receiver->WaitFor(type, 0);
    }

    // Sends without waiting, so the line may still be unhandled on return. An option or chat id of
    // 0 leaves its field out altogether; without a chat id the line goes to the public chat.
    static void Chat(SUser& sender, const std::string& text, int64_t options = 0,
                     int64_t chatId = 0) {
        STestFields f;
        f.Text(kFldData, text);
        if (options) f.Int(kFldChatOptions, options);
        if (chatId) f.Int(kFldChatId, chatId);
        sender->Send(kTxChatSend, f);
    }

    // Waits for the reply, so it counts as the sender's round trip and the receiver can be checked
    // with Got at once. Kind 1, the default, is the one that the message window counts.
    static std::optional<STestTransaction> Message(SUser& sender, int64_t targetId,
                                                   const std::string& text, int64_t kind = 1,
                                                   const std::string& attached = "") {
        STestFields f;
        f.Int(kFldUserId, targetId).Int(kFldOptions, kind).Text(kFldData, text);
        if (!attached.empty()) f.Text(kFldAttachedText, attached);
        return sender->Call(kTxSendPrivateMessage, f);
    }

    // Moves the server's clock. The pass reads the time once, and a pass already serving a
    // sender goes on taking that sender's requests; a round trip of a user who joined after the
    // sender ends any such pass, so the sender's next request sees the new time.
    void Advance(uint32_t seconds, SUser& joinedLater) {
        // The clock must move before the round trip: the pass that serves joinedLater is what
        // separates the sender's old requests from the new time.
        server.Clock().AdvanceSeconds(seconds);
        Sync(joinedLater);
    }

    // True when the server dropped the user and now refuses its address at accept.
    bool Banned(SUser& user) {
        // The old connection must close first; a user who is still connected is not banned. The
        // second client then sends no handshake, so its closing shows a refusal of the address and
        // not of anything it said.
        if (!user->WaitClosed()) return false;
        CTestClient again(server.Port(), user.address.c_str());
        return again.WaitClosed();
    }
};

// ---- Chat lines ----

TEST_F(ChatTest, ChatLineBytesReachEveryReaderIncludingTheSender) {
    SUser bob = Join("bob");
    SUser ann = Join("ann");
    // The nickname is right-aligned in 13 columns: ten spaces and "bob" here, nine spaces and
    // "deaf" in the privilege test. The leading carriage return starts the line, and the prefix is
    // repeated for each line of a text.
    const std::string normal = "\r          bob:  ";
    struct {
        const char* name;
        std::string text;
        int64_t options;
        std::string line;
    } cases[] = {
        {"normal", "hello", 0, normal + "hello"},
        {"action", "hello!", 1, "\r *** bob hello!"},
        {"other options are normal", "hello?", 2, normal + "hello?"},
        {"two lines", "a\rb", 0, normal + "a" + normal + "b"},
        {"two action lines", "c\rd", 1, "\r *** bob c\r *** bob d"},
    };
    // Got removes the line it returns, so each row starts with no chat line left over from the row
    // before.
    for (const auto& c : cases) {
        Chat(bob, c.text, c.options);
        Sync(bob);
        for (SUser* reader : {&ann, &bob}) {
            auto line = Got(*reader, kTxChatMessage);
            ASSERT_TRUE(line) << c.name << " to " << reader->nick;
            EXPECT_EQ(line->Text(kFldData), c.line) << c.name;
            // The absence of a chat id is what tells a public line from a line of a private room.
            EXPECT_EQ(line->Count(kFldChatId), 0u) << c.name;
        }
    }
}

TEST_F(ChatTest, ChatPrivilegesDecideWhoSpeaksAndWhoReads) {
    SUser bob = Join("bob");
    SUser mute = Join("mute", {accReadChat});
    SUser deaf = Join("deaf", {accParticipateInChat});

    // The refusal comes as a server message, not as an error reply to the chat request. Got(mute)
    // is also the sender's round trip, so the check on bob below is made after the server has
    // dealt with the line.
    Chat(mute, "can I?");
    auto refusal = Got(mute, kTxServerMessage);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->Int(kFldChatOptions), 1);
    EXPECT_EQ(refusal->Text(kFldData), "You are not allowed to participate in chat.");
    EXPECT_FALSE(Got(bob, kTxChatMessage));

    Chat(deaf, "hi all");
    Sync(deaf);
    auto line = Got(bob, kTxChatMessage);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->Text(kFldData), "\r         deaf:  hi all");
    // Speaking does not include reading: deaf gets no copy even of its own line.
    EXPECT_FALSE(Got(deaf, kTxChatMessage));
}

// ---- Repeats ----

TEST_F(ChatTest, SixthIdenticalChatLineBans) {
    SUser bob = Join("bob");
    SUser ann = Join("ann");
    for (int i = 0; i < 5; ++i) Chat(bob, "buy now");
    // The round trip succeeds only while bob is connected, so it shows that five identical lines
    // are still allowed before the sixth goes out.
    Sync(bob);
    Chat(bob, "buy now");
    EXPECT_TRUE(server.WaitForLog("Autobanned for Chat Spam"));
    EXPECT_TRUE(Banned(bob));
    // Five lines reached ann, the sixth did not.
    Sync(ann);
    // Each WaitFor takes one line out of ann's notices, so the loop ends when none is left and the
    // count is exact.
    int lines = 0;
    while (ann->WaitFor(kTxChatMessage, 0)) ++lines;
    EXPECT_EQ(lines, 5);
}

TEST_F(ChatTest, RepeatCountRestartsAfterAChangedCharacterAndSpansChatAndMessages) {
    SUser bob = Join("bob");
    SUser ann = Join("ann");
    // Sequences of (chat or message, text); the last one sent decides.
    struct SStep {
        bool chat;
        const char* text;
    };
    // The first row holds ten "x1" in all but never more than five in a row, so the limit of six
    // is not reached. In the other two, chat lines and messages share one count, and the kind of
    // the sixth item decides which text is logged.
    struct {
        const char* name;
        std::vector<SStep> steps;
        const char* banLog;  // nullptr: still connected
    } cases[] = {
        {"changed character restarts",
         {{true, "x1"},
          {true, "x1"},
          {true, "x1"},
          {true, "x1"},
          {true, "x1"},
          {true, "x2"},
          {true, "x1"},
          {true, "x1"},
          {true, "x1"},
          {true, "x1"},
          {true, "x1"}},
         nullptr},
        {"alternating ends in a message",
         {{true, "same"},
          {false, "same"},
          {true, "same"},
          {false, "same"},
          {true, "same"},
          {false, "same"}},
         "Autobanned for Message Spam"},
        {"alternating ends in a chat line",
         {{false, "again"},
          {true, "again"},
          {false, "again"},
          {true, "again"},
          {false, "again"},
          {true, "again"}},
         "Autobanned for Chat Spam"},
    };
    for (const auto& c : cases) {
        // The counter is read before Join raises it, so the first sender, after bob and ann, is
        // "s4". A new name and address per row are needed because the last two rows end with a
        // banned address.
        SUser sender = Join(std::string("s") + std::to_string(nextAddress_));
        for (const auto& step : c.steps) {
            // The results are not checked here, as the last step of a row may end the connection.
            // The verdict is taken after the loop from the log and the state of the connection.
            if (step.chat)
                Chat(sender, step.text);
            else
                Message(sender, ann.id, step.text);
        }
        if (c.banLog) {
            EXPECT_TRUE(server.WaitForLog(c.banLog)) << c.name;
            EXPECT_TRUE(Banned(sender)) << c.name;
        } else {
            EXPECT_TRUE(sender->Call(kTxGetUserNameList)) << c.name;
        }
    }
    // bob sent nothing, and must still be served after the bans of the others.
    Sync(bob);
}

// ---- Counting windows ----

TEST_F(ChatTest, TwentySecondPrivateMessageInAWindowBans) {
    SUser bob = Join("bob");
    SUser ann = Join("ann");
    // Kinds other than 1 are not counted.
    for (int i = 0; i < 25; ++i) {
        // Twenty-five messages is more than the window allows, so the counted ones below could not
        // all pass if kind 4 were included. The number in each text keeps the limit on repeats out
        // of the way.
        auto reply = Message(bob, ann.id, "auto " + std::to_string(i), 4);
        ASSERT_TRUE(reply && reply->errorCode == 0) << i;
    }
    for (int i = 1; i <= 21; ++i) {
        auto reply = Message(bob, ann.id, "note " + std::to_string(i));
        ASSERT_TRUE(reply && reply->errorCode == 0) << i;
    }
    // Sent without waiting for a reply, since this message is expected to end the connection. The
    // outcome is read from the log.
    bob->Send(kTxSendPrivateMessage,
              STestFields().Int(kFldUserId, ann.id).Int(kFldOptions, 1).Text(kFldData, "note 22"));
    EXPECT_TRUE(server.WaitForLog("Autobanned for flooding"));
    EXPECT_TRUE(Banned(bob));
}

TEST_F(ChatTest, MessageWindowRestartsAfterSixtySeconds) {
    SUser bob = Join("bob");
    SUser ann = Join("ann");
    // Fills the window to the last permitted message; one more at the same time would ban.
    for (int i = 1; i <= 21; ++i) ASSERT_TRUE(Message(bob, ann.id, "a" + std::to_string(i)));
    // ann can serve here because she joined after bob, as Advance requires.
    Advance(61, ann);
    // Without a restart "b1" would already be the 22nd message. A full second set of 21 shows that
    // the count began again from zero and was not just lowered a little.
    for (int i = 1; i <= 21; ++i) {
        auto reply = Message(bob, ann.id, "b" + std::to_string(i));
        ASSERT_TRUE(reply && reply->errorCode == 0) << i;
    }
    EXPECT_FALSE(bob->WaitClosed(100));
}

TEST_F(ChatTest, ChatVolumePastTheLimitBansTheNextLine) {
    SUser bob = Join("bob");
    // Ten-character texts cost 90 bytes each: after 114 lines the volume is 10260.
    for (int i = 0; i < 114; ++i) {
        // Four letters and six digits make the ten characters, and with the terminating zero they
        // fit the 16 bytes. The running number makes each text different, so that only the volume
        // can cause the ban.
        char text[16];
        snprintf(text, sizeof text, "line%06d", i);
        Chat(bob, text);
    }
    // The line that carries the volume over the limit is itself accepted: bob is still connected
    // at 114 * 90 = 10260, and it is the next line that bans.
    Sync(bob);
    EXPECT_FALSE(bob->WaitClosed(50));
    Chat(bob, "one more!!");
    EXPECT_TRUE(server.WaitForLog("Autobanned for flooding"));
    EXPECT_TRUE(Banned(bob));
}

TEST_F(ChatTest, ChatVolumeWindowRestartsAfterSixtySeconds) {
    SUser bob = Join("bob");
    SUser ann = Join("ann");
    // Five letters and a number from 10000 to 10113 again give ten characters, so the volume
    // reaches the same 10260 as in the test before and the next line would ban without the
    // restart.
    for (int i = 0; i < 114; ++i) Chat(bob, "first" + std::to_string(10000 + i));
    Sync(bob);
    Advance(61, ann);
    Chat(bob, "after the window");
    Sync(bob);
    // Stays empty if no line arrived, and the comparison then fails. Otherwise the loop leaves the
    // text of the newest line, passing over the 114 earlier ones.
    std::optional<std::string> last;
    while (auto line = bob->WaitFor(kTxChatMessage, 0)) last = line->Text(kFldData);
    EXPECT_EQ(last, "\r          bob:  after the window");
}

// ---- Private messages ----

TEST_F(ChatTest, PrivateMessageKindsAgainstRefusingAndRespondingTargets) {
    const std::string away = "gone fishing";
    // Each row sends "hi" and states both effects. A refusing sender gets neither the refusal
    // notice nor the automatic response; a target that responds and refuses sends only the
    // response. For kinds 2 and 3 the server puts its own text in place of "hi". Kinds 3 and 4
    // draw no response from a responding target, so two such users do not answer each other
    // endlessly.
    struct {
        const char* name;
        int64_t kind;
        uint16_t senderOptions;
        uint16_t targetOptions;
        const char* attached;
        // Notice back to the sender: kind and text, or 0.
        int64_t backKind;
        std::string backText;
        // Delivered to the target: kind and text, or 0.
        int64_t deliveredKind;
        std::string deliveredText;
    } cases[] = {
        {"plain", 1, 0, 0, "", 0, "", 1, "hi"},
        {"attached text", 1, 0, 0, "extra", 0, "", 1, "hi"},
        {"target refuses", 1, 0, kRefuseMessages, "", 2, "@T does not accept private messages.", 0,
         ""},
        {"both refuse", 1, kRefuseMessages, kRefuseMessages, "", 0, "", 0, ""},
        {"target responds", 1, 0, kAutoRespond, "", 4, away, 1, "hi"},
        {"sender refusing gets no response", 1, kRefuseMessages, kAutoRespond, "", 0, "", 1, "hi"},
        {"target responds and refuses", 1, 0, kAutoRespond | kRefuseMessages, "", 4, away, 0, ""},
        {"refuse-messages notice", 2, 0, 0, "", 0, "", 2, "@S does not accept private messages."},
        {"refuse-chat notice", 3, 0, kAutoRespond, "", 0, "", 3,
         "@S does not accept private chats."},
        {"automatic response", 4, 0, kAutoRespond, "", 0, "", 4, "hi"},
        {"other kinds pass", 9, 0, 0, "", 0, "", 9, "hi"},
        {"refusing target gets no notice", 2, 0, kRefuseMessages, "", 0, "", 0, ""},
    };
    // Numbers the users, so that each row has its own pair, such as s3 and t3, and no options or
    // notices carry over.
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        SUser s = Join("s" + std::to_string(n), kChatter, c.senderOptions);
        SUser t = Join("t" + std::to_string(n), kChatter, c.targetOptions,
                       (c.targetOptions & kAutoRespond) ? away : "");
        // Puts the row's nicknames in for the two-character marks. In the third row "@T does not
        // accept private messages." becomes "t3 does not accept private messages."
        auto fill = [&](std::string text) {
            for (auto [key, value] : {std::pair{"@S", s.nick}, std::pair{"@T", t.nick}})
                if (auto at = text.find(key); at != std::string::npos) text.replace(at, 2, value);
            return text;
        };
        // The reply is an empty success in each row, even when the target refuses. A sender learns
        // of a refusal from the separate notice alone.
        auto reply = Message(s, t.id, "hi", c.kind, c.attached);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->errorCode, 0u) << c.name;
        EXPECT_TRUE(reply->fields.empty()) << c.name;

        auto back = Got(s, kTxServerMessage);
        // A missing notice is reported with ADD_FAILURE and not with ASSERT, so the delivery check
        // and the remaining rows still run, and the empty optional is never read.
        if (c.backKind == 0) {
            EXPECT_FALSE(back) << c.name;
        } else if (!back) {
            ADD_FAILURE() << c.name << ": no notice back";
        } else {
            // The notice back names the target as its sender, while the delivered message below
            // names the real sender.
            EXPECT_EQ(back->Int(kFldUserId), t.id) << c.name;
            EXPECT_EQ(back->Text(kFldUserName), t.nick) << c.name;
            EXPECT_EQ(back->Int(kFldOptions), c.backKind) << c.name;
            EXPECT_EQ(back->Text(kFldData), fill(c.backText)) << c.name;
        }

        auto delivered = Got(t, kTxServerMessage);
        if (c.deliveredKind == 0) {
            EXPECT_FALSE(delivered) << c.name;
        } else if (!delivered) {
            ADD_FAILURE() << c.name << ": nothing delivered";
        } else {
            EXPECT_EQ(delivered->Int(kFldUserId), s.id) << c.name;
            EXPECT_EQ(delivered->Text(kFldUserName), s.nick) << c.name;
            EXPECT_EQ(delivered->Int(kFldOptions), c.deliveredKind) << c.name;
            EXPECT_EQ(delivered->Text(kFldData), fill(c.deliveredText)) << c.name;
            // With no text attached the field must be absent, not present and empty.
            if (*c.attached)
                EXPECT_EQ(delivered->Text(kFldAttachedText), c.attached) << c.name;
            else
                EXPECT_EQ(delivered->Count(kFldAttachedText), 0u) << c.name;
        }
    }
}

TEST_F(ChatTest, PrivateMessageToNobodyIsAnError) {
    SUser bob = Join("bob");
    // 70000 does not fit in a 16-bit user id; cut down to 16 bits it would be 4464. It must be
    // refused like an unused id.
    for (int64_t target : {int64_t{4000}, int64_t{0}, int64_t{70000}}) {
        auto reply = Message(bob, target, "anyone?");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->errorCode, 1u);
        EXPECT_EQ(reply->Text(kFldErrorText),
                  "Couldn't send your message because the client is not connected to this "
                  "server.");
    }
}

// ---- User broadcasts ----

TEST_F(ChatTest, UserBroadcastNeedsThePrivilegeAndReachesEveryOtherUser) {
    // boss has no right to speak in chat, which shows that broadcasting depends on its own
    // privilege.
    SUser boss = Join("boss", {accReadChat, accBroadcast});
    SUser ann = Join("ann");
    SUser ben = Join("ben");

    auto refused = ann->Call(kTxUserBroadcast, STestFields().Text(kFldData, "me too"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->errorCode, 1u);
    EXPECT_EQ(refused->Text(kFldErrorText), "You are not allowed to broadcast.");

    auto reply = boss->Call(kTxUserBroadcast, STestFields().Text(kFldData, "line 1\rline 2"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->errorCode, 0u);
    // Got returns the earliest broadcast held, so if ann's refused "me too" had gone out to ben,
    // his text would not match here.
    for (SUser* receiver : {&ann, &ben}) {
        auto got = Got(*receiver, kTxUserBroadcast);
        ASSERT_TRUE(got) << receiver->nick;
        EXPECT_EQ(got->Int(kFldUserId), boss.id);
        EXPECT_EQ(got->Text(kFldUserName), "boss");
        EXPECT_EQ(got->Text(kFldData), "line 1\rline 2");
    }
    EXPECT_FALSE(Got(boss, kTxUserBroadcast));
}

TEST_F(ChatTest, SixthIdenticalBroadcastBansAfterItsReply) {
    SUser boss = Join("boss", {accBroadcast});
    for (int i = 0; i < 5; ++i) {
        auto reply = boss->Call(kTxUserBroadcast, STestFields().Text(kFldData, "sale"));
        ASSERT_TRUE(reply && reply->errorCode == 0) << i;
    }
    auto last = boss->Call(kTxUserBroadcast, STestFields().Text(kFldData, "sale"));
    EXPECT_TRUE(last);  // the empty reply goes out before the check
    EXPECT_TRUE(server.WaitForLog("Autobanned for Message Spam"));
    EXPECT_TRUE(Banned(boss));
}

// ---- Private rooms ----

struct SEntry {
    // The members stand in the order of the entry's bytes, which Entries relies on when it fills
    // them by position.
    uint16_t id;
    int16_t icon;
    uint16_t flags;
    std::string nick;
};

// Keeps the order of the fields in the reply. The room tests depend on this, since they expect
// members in the order in which they joined.
std::vector<SEntry> Entries(const STestTransaction& t) {
    std::vector<SEntry> out;
    for (const auto& f : t.fields) {
        if (f.id != kFldUserListEntry || f.data.size() < 8) continue;
        auto u16 = [&](size_t at) {
            return static_cast<uint16_t>((static_cast<uint8_t>(f.data[at]) << 8) |
                                         static_cast<uint8_t>(f.data[at + 1]));
        };
        // Bytes 0-1 are the id, 2-3 the icon, 4-5 the flags and 6-7 the length of the name that
        // starts at byte 8. The icon is turned back into a signed number, the type that Join
        // sends.
        out.push_back({u16(0), static_cast<int16_t>(u16(2)), u16(4), f.data.substr(8, u16(6))});
    }
    return out;
}

// One continuous story: each stage uses the room and members left by the one before, and Got
// removes the notices it checks so that later checks for "nothing" hold. Moving a stage means
// checking which notices it leaves behind.
TEST_F(ChatTest, RoomLife) {
    // The privilege to disconnect users is what makes ann an administrator in the flags. Her icon
    // 5 differs from Join's default 7, so her entry cannot be mistaken for ben's.
    SUser ann = Join("ann", {accReadChat, accParticipateInChat, accDisconnectUsers}, 0, "", 5);
    SUser ben = Join("ben");
    SUser shy = Join("shy", kChatter, kRefuseChats);
    SUser out = Join("out", kChatter, kAutoRespond, "back soon");

    // Create, inviting everyone (and ann herself, and nobody at 4000).
    STestFields invite;
    for (uint16_t id : {ben.id, shy.id, out.id, ann.id, uint16_t{4000}}) invite.Int(kFldUserId, id);
    auto created = ann->Call(kTxInviteToNewChat, invite);
    ASSERT_TRUE(created);
    ASSERT_EQ(created->errorCode, 0u);
    // A missing id becomes 0, so the next check catches both a missing and a zero id.
    const int64_t room = created->Int(kFldChatId).value_or(0);
    ASSERT_NE(room, 0);
    EXPECT_EQ(created->Int(kFldUserId), ann.id);
    EXPECT_EQ(created->Int(kFldUserIcon), 5);
    EXPECT_EQ(created->Int(kFldUserFlags), 2);  // administrator
    EXPECT_EQ(created->Text(kFldUserName), "ann");

    // ben and out are invited; shy refuses and ann hears of it; out answers automatically.
    for (SUser* invited : {&ben, &out}) {
        auto inv = Got(*invited, kTxInviteToChat);
        ASSERT_TRUE(inv) << invited->nick;
        EXPECT_EQ(inv->Int(kFldChatId), room);
        EXPECT_EQ(inv->Int(kFldUserId), ann.id);
        EXPECT_EQ(inv->Text(kFldUserName), "ann");
    }
    EXPECT_FALSE(Got(shy, kTxInviteToChat));
    EXPECT_FALSE(Got(ann, kTxInviteToChat)) << "the creator invited into its own room";
    std::vector<STestTransaction> notices;
    while (auto n = ann->WaitFor(kTxServerMessage, 0)) notices.push_back(*n);
    // Exactly two: neither the unknown id 4000 nor ann's own id causes a notice. They come in the
    // order of the invitation list, shy before out.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].Int(kFldUserId), shy.id);
    EXPECT_EQ(notices[0].Int(kFldOptions), 3);
    EXPECT_EQ(notices[0].Text(kFldData), "shy does not accept private chats.");
    EXPECT_EQ(notices[1].Int(kFldUserId), out.id);
    EXPECT_EQ(notices[1].Int(kFldOptions), 4);
    EXPECT_EQ(notices[1].Text(kFldData), "back soon");

    // ben joins: ann is told, the reply lists ann then ben, no subject yet.
    auto joined = ben->Call(kTxJoinChat, STestFields().Int(kFldChatId, room));
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->errorCode, 0u);
    EXPECT_EQ(joined->Count(kFldChatSubject), 0u);
    auto entries = Entries(*joined);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, ann.id);
    EXPECT_EQ(entries[0].icon, 5);
    EXPECT_EQ(entries[0].flags, 2);
    EXPECT_EQ(entries[0].nick, "ann");
    EXPECT_EQ(entries[1].id, ben.id);
    EXPECT_EQ(entries[1].nick, "ben");
    auto seen = Got(ann, kTxNotifyChatUserJoined);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Int(kFldChatId), room);
    EXPECT_EQ(seen->Int(kFldUserId), ben.id);
    EXPECT_EQ(seen->Int(kFldUserIcon), 7);
    EXPECT_EQ(seen->Int(kFldUserFlags), 0);
    EXPECT_EQ(seen->Text(kFldUserName), "ben");

    // A line in the room reaches its members only, with the room's id.
    Chat(ben, "psst", 0, room);
    Sync(ben);
    for (SUser* member : {&ann, &ben}) {
        auto line = Got(*member, kTxChatMessage);
        ASSERT_TRUE(line) << member->nick;
        EXPECT_EQ(line->Text(kFldData), "\r          ben:  psst");
        EXPECT_EQ(line->Int(kFldChatId), room);
    }
    // out has been invited but has not joined, and an invitation alone does not give access to the
    // room's lines.
    EXPECT_FALSE(Got(out, kTxChatMessage));

    // Subject: both members are told; a later join sees it, and the new member is announced.
    ann->Send(kTxSetChatSubject,
              STestFields().Int(kFldChatId, room).Text(kFldChatSubject, "plans"));
    // Setting a subject is sent without waiting, so this round trip is what ensures that both
    // members' notices are on their way before they are checked.
    Sync(ann);
    for (SUser* member : {&ann, &ben}) {
        auto subject = Got(*member, kTxNotifyChatSubject);
        ASSERT_TRUE(subject) << member->nick;
        EXPECT_EQ(subject->Int(kFldChatId), room);
        EXPECT_EQ(subject->Text(kFldChatSubject), "plans");
    }
    auto third = out->Call(kTxJoinChat, STestFields().Int(kFldChatId, room));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->Text(kFldChatSubject), "plans");
    ASSERT_EQ(Entries(*third).size(), 3u);
    EXPECT_EQ(Entries(*third)[2].nick, "out");
    // These also take out's announcement away from both members. Otherwise the check after the
    // repeated join would find the old notice.
    EXPECT_TRUE(Got(ann, kTxNotifyChatUserJoined));
    EXPECT_TRUE(Got(ben, kTxNotifyChatUserJoined));
    // Joining again changes nothing and announces nothing.
    auto again = out->Call(kTxJoinChat, STestFields().Int(kFldChatId, room));
    ASSERT_TRUE(again);
    EXPECT_EQ(Entries(*again).size(), 3u);
    EXPECT_FALSE(Got(ann, kTxNotifyChatUserJoined));

    // Leaving: the others are told; the last one out closes the room.
    ben->Send(kTxLeaveChat, STestFields().Int(kFldChatId, room));
    Sync(ben);
    for (SUser* member : {&ann, &out}) {
        auto left = Got(*member, kTxNotifyChatUserLeft);
        ASSERT_TRUE(left) << member->nick;
        EXPECT_EQ(left->Int(kFldChatId), room);
        EXPECT_EQ(left->Int(kFldUserId), ben.id);
    }
    ann->Send(kTxLeaveChat, STestFields().Int(kFldChatId, room));
    out->Send(kTxLeaveChat, STestFields().Int(kFldChatId, room));
    // The two leave over separate connections, so each needs its own round trip. With only one of
    // them the room might still have a member when ben tries to join.
    Sync(ann);
    Sync(out);
    auto closed = ben->Call(kTxJoinChat, STestFields().Int(kFldChatId, room));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->errorCode, 1u);
    EXPECT_EQ(closed->Text(kFldErrorText),
              "Cannot join private chat because it has been closed already.");
}

TEST_F(ChatTest, InvitationsToAnOpenRoomAndDeclines) {
    SUser ann = Join("ann");
    SUser ben = Join("ben");
    SUser cat = Join("cat");
    // A member who may not read chat: it shows below both that members are not invited again and
    // that the declining line skips those without the privilege.
    SUser deaf = Join("deaf", {accParticipateInChat});
    // Without any user ids the request still creates a room, with ann as its sole member.
    auto created = ann->Call(kTxInviteToNewChat);
    ASSERT_TRUE(created);
    const int64_t room = created->Int(kFldChatId).value_or(0);
    ASSERT_NE(room, 0);
    // Nobody invited deaf; knowing the room's id is enough to join.
    ASSERT_TRUE(deaf->Call(kTxJoinChat, STestFields().Int(kFldChatId, room)));

    // Members and the inviter are not invited again; others are.
    ann->Send(kTxInviteToChat, STestFields()
                                   .Int(kFldChatId, room)
                                   .Int(kFldUserId, ann.id)
                                   .Int(kFldUserId, deaf.id)
                                   .Int(kFldUserId, ben.id)
                                   .Int(kFldUserId, cat.id));
    Sync(ann);
    // Takes the invitations out of both users' notices, which the later checks that ben and cat
    // receive none depend on.
    EXPECT_TRUE(Got(ben, kTxInviteToChat));
    EXPECT_TRUE(Got(cat, kTxInviteToChat));
    EXPECT_FALSE(Got(deaf, kTxInviteToChat));
    EXPECT_FALSE(Got(ann, kTxInviteToChat));

    // A non-member cannot invite into the room.
    ben->Send(kTxInviteToChat, STestFields().Int(kFldChatId, room).Int(kFldUserId, cat.id));
    Sync(ben);
    EXPECT_FALSE(Got(cat, kTxInviteToChat));

    // ben declines: the members who read chat see the line.
    ben->Send(kTxRejectChatInvite, STestFields().Int(kFldChatId, room));
    Sync(ben);
    auto line = Got(ann, kTxChatMessage);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->Int(kFldChatId), room);
    EXPECT_EQ(line->Text(kFldData), "\r<<< \"ben\" declined invitation to chat >>>");
    EXPECT_FALSE(Got(deaf, kTxChatMessage));

    // Requests for a room that does not exist are ignored without a reply.
    const int64_t gone = room ^ 0x80000000;
    // The id differs from the real room's in one bit, so it cannot name that room. The user id
    // matters for the invitation, which would otherwise reach ben.
    for (uint16_t type : {kTxInviteToChat, kTxRejectChatInvite, kTxLeaveChat, kTxSetChatSubject})
        cat->Send(type, STestFields().Int(kFldChatId, gone).Int(kFldUserId, ben.id));
    Chat(cat, "anyone?", 0, gone);
    // Also shows that cat is still connected and served after the five ignored requests.
    Sync(cat);
    EXPECT_FALSE(Got(ben, kTxInviteToChat));
    EXPECT_FALSE(Got(ann, kTxChatMessage));
}

TEST_F(ChatTest, AUserNamedSeveralTimesIsInvitedOnce) {
    SUser ann = Join("ann");
    SUser ben = Join("ben");
    SUser cat = Join("cat");
    // A short list, and a long one padded with ids nobody has.
    STestFields shortList;
    shortList.Int(kFldUserId, ben.id).Int(kFldUserId, ben.id).Int(kFldUserId, cat.id);
    STestFields longList;
    // Every third entry is ben, 100 of the 300, and the other 200 are ids from 5001 to 5299.
    // Repeats are therefore far apart, so comparing neighbours would not find them.
    for (int i = 0; i < 300; ++i) longList.Int(kFldUserId, i % 3 == 0 ? ben.id : 5000 + i);
    longList.Int(kFldUserId, cat.id).Int(kFldUserId, cat.id);
    for (const STestFields* list : {&shortList, &longList}) {
        auto created = ann->Call(kTxInviteToNewChat, *list);
        ASSERT_TRUE(created);
        const int64_t room = created->Int(kFldChatId).value_or(0);
        for (SUser* invited : {&ben, &cat}) {
            Sync(*invited);
            size_t invitations = 0;
            while (auto inv = (*invited)->WaitFor(kTxInviteToChat, 0)) {
                // Ties the invitation to the room just created, so one left over from the earlier
                // list would be noticed.
                EXPECT_EQ(inv->Int(kFldChatId), room);
                ++invitations;
            }
            EXPECT_EQ(invitations, 1u) << invited->nick << " of " << list->fields.size();
        }
        // The same for an open room: ben, cat and dan are not members and are invited once.
        SUser dan = Join("dan" + std::to_string(list->fields.size()));
        // A copy, because the list itself must stay as it is for the messages below. ben and cat
        // were invited before but never joined, so they are due another invitation.
        STestFields again = *list;
        again.Int(kFldUserId, dan.id).Int(kFldUserId, dan.id).Int(kFldChatId, room);
        ann->Send(kTxInviteToChat, again);
        Sync(ann);
        for (SUser* invited : {&ben, &cat, &dan}) {
            Sync(*invited);
            size_t invitations = 0;
            while ((*invited)->WaitFor(kTxInviteToChat, 0)) ++invitations;
            EXPECT_EQ(invitations, 1u) << invited->nick << " of " << list->fields.size();
        }
    }
}

TEST_F(ChatTest, OnlyMembersSpeakOrSetTheSubject) {
    SUser ann = Join("ann");
    SUser eve = Join("eve");
    auto created = ann->Call(kTxInviteToNewChat);
    ASSERT_TRUE(created);
    const int64_t room = created->Int(kFldChatId).value_or(0);

    Chat(eve, "boo", 0, room);
    eve->Send(kTxSetChatSubject, STestFields().Int(kFldChatId, room).Text(kFldChatSubject, "x"));
    // Neither request is awaited, so eve's round trip has to come before the checks on ann.
    Sync(eve);
    EXPECT_FALSE(Got(ann, kTxChatMessage));
    EXPECT_FALSE(Got(ann, kTxNotifyChatSubject));
    // Not even to eve herself.
    EXPECT_FALSE(Got(eve, kTxChatMessage));
}

TEST_F(ChatTest, EmptySubjectRemovesIt) {
    SUser ann = Join("ann");
    auto created = ann->Call(kTxInviteToNewChat);
    ASSERT_TRUE(created);
    const int64_t room = created->Int(kFldChatId).value_or(0);
    ann->Send(kTxSetChatSubject, STestFields().Int(kFldChatId, room).Text(kFldChatSubject, "s"));
    // Leaving the subject field out counts as an empty subject.
    ann->Send(kTxSetChatSubject, STestFields().Int(kFldChatId, room));
    // ann is already a member, so joining again changes nothing and serves to read the room's
    // state. Being on the same connection, it is handled after both subject requests.
    auto joined = ann->Call(kTxJoinChat, STestFields().Int(kFldChatId, room));
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->Count(kFldChatSubject), 0u);
    EXPECT_EQ(Entries(*joined).size(), 1u);
}

TEST_F(ChatTest, DisconnectingMemberLeavesItsRooms) {
    SUser ann = Join("ann");
    SUser ben = Join("ben");
    auto created = ann->Call(kTxInviteToNewChat);
    ASSERT_TRUE(created);
    const int64_t room = created->Int(kFldChatId).value_or(0);
    ASSERT_TRUE(ben->Call(kTxJoinChat, STestFields().Int(kFldChatId, room)));
    // Drops the notices of ben's arrival, so what follows comes from his leaving.
    ann->Notices().clear();

    // Destroys the client without a leave request. ben must not be used through the arrow after
    // this, but his id is still needed below.
    ben.conn.reset();
    // Waits with the default time instead of using Got: the end of ben's connection is not tied to
    // any request of ann's, so a round trip would not guarantee that the server has noticed it.
    auto left = ann->WaitFor(kTxNotifyChatUserLeft);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->Int(kFldChatId), room);
    EXPECT_EQ(left->Int(kFldUserId), ben.id);

    // The last member's disconnection frees the room.
    SUser cat = Join("cat");
    // cat must already be logged in here, since it is her notice of ann's departure that tells the
    // test when the server has finished with ann.
    ann.conn.reset();
    ASSERT_TRUE(cat->WaitFor(kTxUserLeft));  // txUserLeft: the server has ended ann
    auto closed = cat->Call(kTxJoinChat, STestFields().Int(kFldChatId, room));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->errorCode, 1u);
}

TEST_F(ChatTest, TwentySecondInvitationBans) {
    SUser ann = Join("ann");
    // These requests invite nobody, so it is the requests that are counted and not the people
    // named in them. The 21 are answered and the next one bans.
    for (int i = 1; i <= 21; ++i) ASSERT_TRUE(ann->Call(kTxInviteToNewChat)) << i;
    ann->Send(kTxInviteToNewChat);
    EXPECT_TRUE(server.WaitForLog("Autobanned for flooding"));
    EXPECT_TRUE(Banned(ann));
}

}  // namespace
