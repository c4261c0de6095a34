// corvane-client against the real server's threaded news: bundles, categories, posting,
// threads and reading, and the refusals a guest gets.
#include "client/ClientFixture.h"

namespace {

using ClientNews = CClientProgramTest;

// The steps build on one another on a single server: the bundle must exist before its category,
// the category before its articles, and the reply names article 1, so the first post must have
// taken that number. Creating and deleting run as admin, while listing and reading run without a
// login, which shows that a guest may do both.
TEST_F(ClientNews, BundlesCategoriesAndAThreadOfArticles) {
    ASSERT_EQ(Run({"news", "mkdir", "General"}, "admin").status, 0);
    SClientRun mkcat = Run({"news", "mkcat", "General/Talk"}, "admin");
    ASSERT_EQ(mkcat.status, 0) << mkcat.err;

    SClientRun top = Run({"news", "ls"});
    ASSERT_EQ(top.status, 0) << top.err;
    EXPECT_NE(top.out.find("bundle        1 item      General/"), std::string::npos) << top.out;
    // mkcat was given General/Talk, yet the listing names Talk.cnz: the extension is added on the
    // way, and later paths use the full name.
    SClientRun inside = Run({"--json", "news", "ls", "General"});
    EXPECT_NE(inside.out.find("{\"kind\":\"category\",\"name\":\"Talk.cnz\",\"articles\":0}"),
              std::string::npos)
        << inside.out;

    // The title is an argument and the body comes from standard input.
    SClientRun post =
        Run({"--nick", "Amy", "news", "post", "General/Talk.cnz", "Caf\xC3\xA9 opens"}, "admin",
            "Come at eight.\nBring friends.\n");
    ASSERT_EQ(post.status, 0) << post.err;
    SClientRun reply =
        Run({"--nick", "Bo", "news", "post", "General/Talk.cnz", "Re: opens", "--reply", "1"},
            "admin", "I will.\n");
    ASSERT_EQ(reply.status, 0) << reply.err;

    SClientRun list = Run({"news", "ls", "General/Talk.cnz"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("Amy               Caf\xC3\xA9 opens"), std::string::npos) << list.out;
    // The reply's title starts further right than the title it answers, which is how the listing
    // shows a thread.
    EXPECT_NE(list.out.find("Bo                  Re: opens"), std::string::npos) << list.out;

    // The extension may be left out when listing.
    EXPECT_EQ(Run({"news", "ls", "General/Talk"}).out, list.out);

    SClientRun read = Run({"news", "read", "General/Talk.cnz", "1"});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find("Title:  Caf\xC3\xA9 opens\nFrom:   Amy\n"), std::string::npos)
        << read.out;
    EXPECT_NE(read.out.find("\n\nCome at eight.\nBring friends.\n"), std::string::npos) << read.out;
    // The parent is the number given to --reply; the reply itself became article 2.
    SClientRun json = Run({"--json", "news", "read", "General/Talk.cnz", "2"});
    EXPECT_NE(json.out.find("\"parent\":1"), std::string::npos) << json.out;
    // The server's text for a missing article speaks of an invalid category; the client
    // names what is missing.
    SClientRun missing = Run({"news", "read", "General/Talk.cnz", "99"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("there is no article 99 in /General/Talk.cnz"), std::string::npos)
        << missing.err;

    SClientRun guest = Run({"news", "post", "General/Talk.cnz", "Mine"}, "", "text\n");
    EXPECT_EQ(guest.status, 1);
    EXPECT_NE(guest.err.find("You are not allowed to post articles."), std::string::npos)
        << guest.err;
    // Besides the message, the refusal must leave General in place, since the admin steps below
    // still work inside it.
    SClientRun guestRm = Run({"news", "rm", "General"});
    EXPECT_EQ(guestRm.status, 1);
    EXPECT_NE(guestRm.err.find("You are not allowed to delete news bundles."), std::string::npos)
        << guestRm.err;

    // Only the reply is removed here; article 1 stays until its category goes.
    ASSERT_EQ(Run({"news", "remove", "General/Talk.cnz", "2"}, "admin").status, 0);
    SClientRun after = Run({"news", "ls", "General/Talk.cnz"});
    EXPECT_EQ(after.out.find("Re: opens"), std::string::npos) << after.out;
    // Taken down from the inside out, category before bundle; an empty root then prints nothing at
    // all, not even a heading.
    ASSERT_EQ(Run({"news", "rm", "General/Talk.cnz"}, "admin").status, 0);
    ASSERT_EQ(Run({"news", "rm", "General"}, "admin").status, 0);
    SClientRun empty = Run({"news", "ls"});
    EXPECT_EQ(empty.out, "");
}

}  // namespace
