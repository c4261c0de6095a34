// corvane-client run as a program against the real server: people, chat and administration.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "client/ClientFixture.h"

namespace {

using ClientProgram = CClientProgramTest;

// Without --login the program enters as the guest, whose nickname is "Guest" and whose admin field
// is false. The admin half runs twice, once for the plain table and once for JSON, because each
// Run is a separate connection and must pass its nickname and icon again.
TEST_F(ClientProgram, WhoListsTheGuestUnderItsAccountName) {
    SClientRun run = Run({"--json", "who"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"nick\":\"Guest\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"admin\":false"), std::string::npos) << run.out;

    SClientRun admin = Run({"--nick", "Boss", "--icon", "414", "who"}, "admin");
    ASSERT_EQ(admin.status, 0) << admin.err;
    EXPECT_NE(admin.out.find("admin"), std::string::npos) << admin.out;
    EXPECT_NE(admin.out.find("Boss"), std::string::npos) << admin.out;
    // The three fields are sought as one string, so they must belong to the same entry and stand
    // in this order.
    SClientRun icon = Run({"--nick", "Boss", "--icon", "414", "--json", "who"}, "admin");
    EXPECT_NE(icon.out.find("\"icon\":414,\"flags\":2,\"admin\":true"), std::string::npos)
        << icon.out;
}

// The listener has to be logged in before anyone speaks, which is what Listener waits for.
// LineWith reads past every line that does not match, so the checks must follow the order in which
// the events happen; asking for the leave before the chat would lose the chat line.
TEST_F(ClientProgram, ListenJsonSeesChatMessagesBroadcastsJoinsAndLeaves) {
    auto listener = Listener("admin", "watcher");

    // One say is a whole visit to the server, so this single run gives three events: join, chat
    // and leave. Its words are joined with one space into "hello there", and the chat line carries
    // the sender's name in front.
    ASSERT_EQ(Run({"say", "hello", "there"}).status, 0);
    auto join = listener->LineWith("\"type\":\"join\"");
    ASSERT_TRUE(join);
    EXPECT_NE(join->find("\"nick\":\"Guest\""), std::string::npos) << *join;
    auto chat = listener->LineWith("\"type\":\"chat\"");
    ASSERT_TRUE(chat);
    EXPECT_NE(chat->find("\"text\":\"Guest:  hello there\""), std::string::npos) << *chat;
    auto leave = listener->LineWith("\"type\":\"leave\"");
    ASSERT_TRUE(leave);
    EXPECT_NE(leave->find("\"nick\":\"Guest\""), std::string::npos) << *leave;

    // Lines from standard input, each its own chat line; UTF-8 crosses the wire as Mac OS Roman.
    ASSERT_EQ(Run({"say", "-"}, "", "caf\xC3\xA9 \xE2\x80\x9Cquoted\xE2\x80\x9D\nsecond\n").status,
              0);
    // Both curly quotes and the accented letter exist in Mac OS Roman, so the UTF-8 bytes must
    // come back exactly as they were sent. The join line of this second visit is skipped by the
    // search.
    auto first = listener->LineWith("\"type\":\"chat\"");
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("caf\xC3\xA9 \xE2\x80\x9Cquoted\xE2\x80\x9D"), std::string::npos)
        << *first;
    ASSERT_TRUE(listener->LineWith("second"));

    // The recipient is found by the nickname that Listener passed with --nick at the top of the
    // test.
    SClientRun msg = Run({"msg", "watcher", "psst"});
    ASSERT_EQ(msg.status, 0) << msg.err;
    auto message = listener->LineWith("\"type\":\"message\"");
    ASSERT_TRUE(message);
    EXPECT_NE(message->find("\"from\":\"Guest\""), std::string::npos) << *message;
    EXPECT_NE(message->find("\"text\":\"psst\""), std::string::npos) << *message;

    ASSERT_EQ(Run({"--nick", "op", "broadcast", "maintenance", "soon"}, "admin").status, 0);
    auto broadcast = listener->LineWith("\"type\":\"broadcast\"");
    ASSERT_TRUE(broadcast);
    EXPECT_NE(broadcast->find("\"text\":\"maintenance soon\""), std::string::npos) << *broadcast;

    // An interrupt is the normal way to end a listen, so it counts as success and not as a lost
    // connection.
    EXPECT_EQ(listener->Stop(SIGINT), 0);
}

// Each case must end with status 1 and carry the server's own sentence on standard error. No
// listener runs here, so the "Guest" that kick and userinfo name is the command's own connection.
TEST_F(ClientProgram, GuestIsRefusedAdministrationWithTheServersText) {
    struct SCase {
        std::vector<std::string> words;
        const char* text;
    };
    const SCase cases[] = {
        {{"account", "show", "admin"}, "You are not allowed to get user information."},
        {{"account", "rm", "admin"}, "You are not allowed to delete users."},
        {{"broadcast", "hi"}, "You are not allowed to broadcast."},
        {{"kick", "Guest"}, "You are not allowed to disconnect users."},
        {{"userinfo", "Guest"}, "You are not allowed to get client information."},
    };
    for (const SCase& c : cases) {
        SClientRun run = Run(c.words);
        EXPECT_EQ(run.status, 1) << c.words[0] << ": " << run.err;
        EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
    }
}

// The statuses under test are 2 for a command line that cannot be used, 1 for a refusal by the
// server and 3 when no connection comes about. Scripts can branch on them, so a change in one of
// these numbers is a change of the interface.
TEST_F(ClientProgram, ExitStatusTellsUsageRefusalAndConnectionApart) {
    SClientRun none = Run({});
    EXPECT_EQ(none.status, 2);
    SClientRun unknown = Run({"whoo"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("did you mean \"who\""), std::string::npos) << unknown.err;
    SClientRun tooMany = Run({"who", "extra"});
    EXPECT_EQ(tooMany.status, 2);
    // Call puts the server address first when no login is given, so the option is inserted at the
    // front to stand before the address.
    SClientRun password = RunClientProgram([&] {
        SClientCall call = Call({"who"});
        call.args.insert(call.args.begin(), {"--password", "x"});
        return call;
    }());
    EXPECT_EQ(password.status, 2);
    EXPECT_NE(password.err.find("not taken on the command line"), std::string::npos);

    // Call has already stored admin's right password; overwriting it before the run leaves a
    // well-formed login that the server turns down.
    SClientCall wrong = Call({"who"}, "admin");
    wrong.env["CORVANE_PASSWORD"] = "not-it";
    SClientRun refused = RunClientProgram(wrong);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Incorrect login."), std::string::npos) << refused.err;

    const CRefusingPort refusing;
    // args[0] is the address only because Call got no login; with one, "--login" would stand there
    // and the address would be third.
    SClientCall nowhere = Call({"who"});
    nowhere.args[0] = "127.0.0.1:" + std::to_string(refusing.Port());
    SClientRun closed = RunClientProgram(nowhere);
    EXPECT_EQ(closed.status, 3);
    EXPECT_NE(closed.err.find("cannot connect"), std::string::npos) << closed.err;
}

// Call gets no login and therefore sets no CORVANE_PASSWORD, which leaves the file as the source
// of the password. The file ends in a newline that is not part of "adminpw", so the login works
// only if the client drops the line end.
TEST_F(ClientProgram, PasswordFileLogsIn) {
    server_->Folder().WriteFile("pw", "adminpw\n");
    SClientCall call = Call({"who"});
    call.args.insert(call.args.begin(),
                     {"--login", "admin", "--password-file", server_->Folder() / "pw"});
    SClientRun run = RunClientProgram(call);
    EXPECT_EQ(run.status, 0) << run.err;
}

// One account goes through its whole life, and each step needs the one before it. Success is
// judged twice, by what the administrator is shown and by whether bob can log in.
TEST_F(ClientProgram, AccountsAreCreatedShownChangedAndDeleted) {
    // Two passwords travel in the environment: CORVANE_PASSWORD, set by Call, logs admin in, and
    // CORVANE_NEW_PASSWORD becomes bob's.
    SClientCall add = Call(
        {"account", "add", "bob", "--name", "Bob B", "--access", "guest,PostArticles"}, "admin");
    add.env["CORVANE_NEW_PASSWORD"] = "bobpw";
    SClientRun added = RunClientProgram(add);
    ASSERT_EQ(added.status, 0) << added.err;

    SClientRun shown = Run({"--json", "account", "show", "bob"}, "admin");
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("\"name\":\"Bob B\""), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\"password\":true"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\"PostArticles\""), std::string::npos) << shown.out;

    // The new account logs in with its password.
    SClientCall bob = Call({"who"});
    // The login is added by hand because Call gives every account but admin an empty password. The
    // same call is run again after the change and after the deletion; those repeats do not move
    // the clock, which only Call does.
    bob.args.insert(bob.args.begin(), {"--login", "bob"});
    bob.env["CORVANE_PASSWORD"] = "bobpw";
    EXPECT_EQ(RunClientProgram(bob).status, 0);

    // A change list takes one privilege away and keeps the password.
    ASSERT_EQ(Run({"account", "set", "bob", "--privileges", "-PostArticles"}, "admin").status, 0);
    // ReadChat must survive: "-PostArticles" edits the present set and does not replace it, so
    // guest,PostArticles becomes the guest's privileges alone.
    SClientRun changed = Run({"account", "show", "bob"}, "admin");
    EXPECT_EQ(changed.out.find("PostArticles"), std::string::npos) << changed.out;
    EXPECT_NE(changed.out.find("ReadChat"), std::string::npos) << changed.out;
    EXPECT_EQ(RunClientProgram(bob).status, 0);

    SClientRun list = Run({"account", "list"}, "admin");
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("admin"), std::string::npos) << list.out;

    ASSERT_EQ(Run({"account", "rm", "bob"}, "admin").status, 0);
    SClientRun gone = Run({"account", "show", "bob"}, "admin");
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("No user with login"), std::string::npos) << gone.err;
    // The same login that worked twice is now refused with 1; a 3 would mean that the server could
    // not be reached.
    EXPECT_EQ(RunClientProgram(bob).status, 1);
}

// The words corvane-admin uses work here too, and what the client quietly changed or ignored
// is said on standard error.
TEST_F(ClientProgram, SharedWordsAndWhatIsIgnoredOrLostIsSaid) {
    // This account is made with --privileges, where the test above used --access; both take the
    // same list.
    SClientCall add =
        Call({"account", "add", "carl", "--privileges", "guest,PostArticles"}, "admin");
    add.env["CORVANE_NEW_PASSWORD"] = "carlpw";
    ASSERT_EQ(RunClientProgram(add).status, 0);
    EXPECT_NE(Run({"account", "show", "carl"}, "admin").out.find("PostArticles"),
              std::string::npos);
    SClientCall passwd = Call({"account", "passwd", "carl"}, "admin");
    passwd.env["CORVANE_NEW_PASSWORD"] = "newpw";
    ASSERT_EQ(RunClientProgram(passwd).status, 0);
    // Logging in with "newpw" shows that passwd replaced the password set at creation.
    SClientCall carl = Call({"who"});
    carl.args.insert(carl.args.begin(), {"--login", "carl"});
    carl.env["CORVANE_PASSWORD"] = "newpw";
    EXPECT_EQ(RunClientProgram(carl).status, 0);
    SClientRun removed = Run({"account", "remove", "carl"}, "admin");
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(Run({"account", "show", "carl"}, "admin").status, 1);

    // A missing password file is a failure (1), as the manual says, not a usage error.
    SClientCall missing = Call({"who"});
    missing.args.insert(missing.args.begin(),
                        {"--login", "admin", "--password-file", "/nonexistent/pw"});
    SClientRun noFile = RunClientProgram(missing);
    EXPECT_EQ(noFile.status, 1) << noFile.err;
    EXPECT_NE(noFile.err.find("/nonexistent/pw"), std::string::npos) << noFile.err;

    // The guest may not choose its name: --nick is ignored, and the client says so.
    SClientRun guest = Run({"--nick", "Zed", "who"});
    EXPECT_EQ(guest.status, 0) << guest.err;
    EXPECT_NE(guest.err.find("--nick is ignored"), std::string::npos) << guest.err;
    SClientRun admin = Run({"--nick", "Zed", "who"}, "admin");
    EXPECT_EQ(admin.err.find("--nick is ignored"), std::string::npos) << admin.err;

    // Characters Mac OS Roman lacks go as "?", with one warning for the command.
    SClientRun lossy = Run({"say", "\u4E2D\u6587", "and", "\u263A"});
    EXPECT_EQ(lossy.status, 0) << lossy.err;
    // The second search starts one past the first hit, so it fails if the warning comes twice,
    // though two of the words hold lost characters. Were there no warning, first + 1 would wrap
    // round to 0 and that search would find nothing either, which is why the first hit is checked
    // by itself.
    size_t first = lossy.err.find("Mac OS Roman lacks");
    EXPECT_NE(first, std::string::npos) << lossy.err;
    EXPECT_EQ(lossy.err.find("Mac OS Roman lacks", first + 1), std::string::npos) << lossy.err;
    // A question mark that was typed must not be mistaken for a replaced character, and an
    // accented letter that Mac OS Roman has must not warn.
    SClientRun plain = Run({"say", "caf\u00E9 ?"});
    EXPECT_EQ(plain.err.find("Mac OS Roman lacks"), std::string::npos) << plain.err;
}

// With --json, a failure is a JSON line too, whose "kind" names the exit status's meaning.
TEST_F(ClientProgram, JsonErrorsNameTheirKind) {
    struct SCase {
        std::vector<std::string> words;
        const char* line;
    } cases[] = {
        {{"--json", "whoo"}, "{\"type\":\"error\",\"kind\":\"usage\",\"status\":2,"},
        {{"--json", "info", "no-such-file"},
         "{\"type\":\"error\",\"kind\":\"refused\",\"status\":1,"},
    };
    for (const SCase& c : cases) {
        SClientRun run = Run(c.words);
        // rfind with position 0 can match only at the very start, so this asks whether the output
        // begins with the error line.
        EXPECT_EQ(run.out.rfind(c.line, 0), 0u) << run.out;
        EXPECT_NE(run.out.find("\"message\":\""), std::string::npos) << run.out;
        EXPECT_FALSE(run.err.empty());  // the line for people stays
    }
    const CRefusingPort refusing;
    SClientCall nowhere = Call({"--json", "who"});
    // Call places "--json" after the address as one of the words, so args[0] is still the server.
    nowhere.args[0] = "127.0.0.1:" + std::to_string(refusing.Port());
    SClientRun closed = RunClientProgram(nowhere);
    EXPECT_EQ(closed.status, 3);
    EXPECT_EQ(closed.out.rfind("{\"type\":\"error\",\"kind\":\"connection\",\"status\":3,", 0), 0u)
        << closed.out;

    // The first line succeeds and the second is refused: the error object gains the input line's
    // number, and the batch as a whole ends with that refusal's status.
    SClientRun batch = Run({"--json", "batch"}, "", "who\nnews read nowhere.cnz 1\n");
    EXPECT_EQ(batch.status, 1);
    EXPECT_NE(batch.out.find("{\"type\":\"error\",\"kind\":\"refused\",\"status\":1,\"line\":2,"),
              std::string::npos)
        << batch.out;
}

TEST_F(ClientProgram, AdministratorSeesUserInfoAndKicksWithABan) {
    // The nickname passed here has no effect for a guest, so the commands below address this
    // listener as "Guest".
    auto guest = Listener("", "ignored");
    SClientRun info = Run({"userinfo", "Guest"}, "admin");
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Nickname:   Guest"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Account:    guest"), std::string::npos) << info.out;

    SClientRun kick = Run({"kick", "Guest", "--ban", "temporary"}, "admin");
    ASSERT_EQ(kick.status, 0) << kick.err;
    // The listener's connection is gone: a connection failure.
    EXPECT_EQ(guest->Wait(), 3);
    // And the address is banned for a while.
    EXPECT_EQ(Run({"who"}).status, 3);
}

// The administrator shares the address it bans for good: it stays connected, exits 0 and is
// told what else the ban closed.
TEST_F(ClientProgram, APermanentKickFromTheSameAddressSucceedsAndSaysWhatItClosed) {
    auto guest = Listener("", "ignored");
    // The kicked guest shares the banned address too, yet it is not counted among the "other
    // connections".
    SClientRun kick = Run({"kick", "Guest", "--ban", "permanent"}, "admin");
    ASSERT_EQ(kick.status, 0) << kick.err;
    EXPECT_NE(kick.out.find("Banned for good. No other connections from 127.0.0.1 were closed."),
              std::string::npos)
        << kick.out;
    EXPECT_EQ(guest->Wait(), 3);
    EXPECT_EQ(Run({"who"}).status, 3);
}

// A server stopped by its service manager tells its users; a listener prints the event and
// ends with status 0, and the server does not wait out its grace for it.
TEST_F(ClientProgram, ListenPrintsTheShutdownAndEndsWhenTheServerIsStopped) {
    auto listener = Listener("", "watcher");
    // The listener is past its login once it shows what others say.
    ASSERT_EQ(Run({"say", "ready?"}, "admin").status, 0);
    ASSERT_TRUE(listener->LineWith("ready?"));
    // The signal may go out only after the chat line was seen: Listener waits for the server's log
    // entry, which can come before the client has begun to print events.
    server_->Signal(SIGTERM);
    auto line = listener->LineWith("\"type\":\"shutdown\"");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("The server is shutting down."), std::string::npos) << *line;
    // Status 0 sets an announced shutdown apart from a kick, after which the listener ends with 3.
    EXPECT_EQ(listener->Wait(), 0);
    EXPECT_EQ(server_->WaitForExit(), 0);
}

TEST_F(ClientProgram, BatchRunsTheLinesOfStandardInputInOneLogin) {
    auto listener = Listener("admin", "watcher");
    // Counted after the listener's own login, so before + 1 below means that the whole batch
    // shared one login.
    size_t before = Logins();
    // The input mixes the forms a line may take. Comment and blank lines are skipped, quotes and
    // the backslash keep spaces inside a word, so say gets "hello from" and "a batch", a carriage
    // return before the newline does no harm, and the last line runs without a newline.
    SClientRun batch = Run({"batch"}, "admin",
                           "who\n"
                           "# a comment, then a blank line\n"
                           "\n"
                           "say \"hello from\" a\\ batch\n"
                           "--json who\r\n"
                           "account show guest");
    ASSERT_EQ(batch.status, 0) << batch.err;
    EXPECT_EQ(Logins(), before + 1);
    // The JSON form can come only from the "--json who" line, and the plain "Login:" after it
    // shows that the option holds for its own line and not for the next.
    EXPECT_NE(batch.out.find("\"nick\":\"watcher\""), std::string::npos) << batch.out;
    EXPECT_NE(batch.out.find("Login:      guest"), std::string::npos) << batch.out;
    auto chat = listener->LineWith("\"type\":\"chat\"");
    ASSERT_TRUE(chat);
    EXPECT_NE(chat->find("hello from a batch"), std::string::npos) << *chat;

    SClientRun failing = Run({"batch"}, "", "who\naccount show admin\nwho\n");
    EXPECT_EQ(failing.status, 1);
    EXPECT_NE(failing.err.find("line 2: cannot read the account admin"), std::string::npos)
        << failing.err;
    // Standard input already supplies the batch's commands, so a command that wants to read it as
    // well is a usage error.
    SClientRun stdinCommand = Run({"batch"}, "", "say -\n");
    EXPECT_EQ(stdinCommand.status, 2);
}

}  // namespace
