// End-to-end tests of the news requests against the real server: bundles and categories
// listed in both item forms, created and deleted; articles posted, listed, read and deleted;
// every refusal and error with its exact text; damaged categories answered and logged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "accounts/UAccess.h"
#include "handlers/files/FileClient.h"
#include "news/CNZCategoryFile.h"
#include "news/NewsImage.h"
#include "support/ProtocolNumbers.h"
#include "support/ServerHarness.h"
#include "support/TestClient.h"
#include "support/WireBytes.h"

namespace fs = std::filesystem;

namespace {

// (id, parent id, title, poster) of each article of a list field, in order.
struct SEntry {
    uint32_t id, parent;
    std::string title, poster;
    // Number of data flavors the article carries; 0 marks the placeholder left when an article
    // with replies is deleted without the recursive flag.
    uint16_t flavors;
    bool operator==(const SEntry&) const = default;
};
// Walks the binary list field. The article count sits at offset 4 and the first entry at offset
// 10. An entry is 22 fixed bytes (id at 0, parent id at 12, flavor count at 20), then title and
// poster, each behind a length byte, then its flavors. A "reply" by "boss" with one "text/plain"
// flavor takes 22 + 6 + 5 + 13 = 46 bytes.
std::vector<SEntry> Entries(const std::string& list) {
    std::vector<SEntry> out;
    uint32_t count = Get32(list, 4);
    size_t at = 10;
    for (uint32_t i = 0; i < count; ++i) {
        SEntry e{Get32(list, at), Get32(list, at + 12), "", "", Get16(list, at + 20)};
        at += 22;
        e.title = list.substr(at + 1, static_cast<uint8_t>(list.at(at)));
        at += 1 + e.title.size();
        e.poster = list.substr(at + 1, static_cast<uint8_t>(list.at(at)));
        at += 1 + e.poster.size();
        // Flavors are stepped over, not kept: a length byte, the name and 2 more bytes, so
        // "text/plain" advances by 1 + 10 + 2 = 13. Skipping one wrongly would misplace the
        // entries after it.
        for (uint16_t k = 0; k < e.flavors; ++k) at += 1 + static_cast<uint8_t>(list.at(at)) + 2;
        out.push_back(e);
    }
    // The walk must end exactly at the end of the field, so stray or missing bytes fail the test
    // even when the entries themselves look right.
    EXPECT_EQ(at, list.size());
    return out;
}

// The full set of news privileges. An account holding it can be refused only for a reason other
// than its privileges, which is what the tests of the root folder rely on.
const std::vector<int> kNewsPrivileges = {
    accReadArticles,      accPostArticles,      accDeleteArticles,      accCreateNewsCategories,
    accDeleteNewsBundles, accCreateNewsBundles, accDeleteNewsCategories};

// One server per test on its own folder, where the news tree starts with a single empty bundle,
// "Work". Listings of the root therefore count "Work" besides what the test adds.
struct SNewsServer {
    CServerHarness server;
    SNewsServer() : server(Options()) {}

    static CServerHarness::SOptions Options() {
        CServerHarness::SOptions options;
        // Lays out the folder handed over by the harness. XDG_DATA_HOME is redirected into it so
        // that data looked up through that variable stays out of the user's home. The variable
        // belongs to the whole process, and each new server overwrites the value set by the one
        // before.
        options.setup = [](CTempFolder& folder) {
            fs::create_directories(folder / "News/Work");
            fs::create_directories(folder / "data");
            ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
        };
        return options;
    }

    // A logged-in client of a new account holding the privileges, at the client version.
    std::unique_ptr<CTestClient> As(const std::string& login, const std::vector<int>& privileges,
                                    uint32_t version = 15) {
        // The login doubles as the account name, while the nickname sent at login is "Nick " plus
        // the login. The two differ on purpose for the checks: a poster of "boss" shows that
        // articles are signed with the account name, not the nickname.
        server.AddAccount(login, "pw", login, privileges);
        auto client = std::make_unique<CFileClient>(server.Port());
        EXPECT_EQ(client->Handshake(), 0);
        server.Clock().AdvanceSeconds(3);  // apart from the connection-flood window
        auto reply =
            client->LoginOld(login, "pw", "Nick " + login, 1, version);  // nick: the account name
        EXPECT_TRUE(reply && reply->errorCode == 0) << login;
        return client;
    }
    std::string At(const std::string& relative) { return server.Folder() / relative; }
    // Uses lstat, so a symbolic link as the last part of the path counts as present in itself,
    // whether or not its target exists.
    bool Exists(const std::string& relative) {
        struct stat st {};
        return ::lstat(At(relative).c_str(), &st) == 0;
    }
};

// With no items the path field is left out altogether, which the server takes as the root of the
// news tree.
STestFields PathFields(const std::vector<std::string>& items) {
    STestFields f;
    if (!items.empty()) f.Text(kFldNewsPath, PathItems(items));
    return f;
}

// Posts one article as "text/plain" and hands back the raw reply, so callers can check for success
// or for an error text. A parent of 0 asks for a top-level article. With an empty text the data
// field is not sent at all, which is how a post without data is provoked.
std::optional<STestTransaction> Post(CTestClient& c, const std::vector<std::string>& path,
                                     const std::string& title, const std::string& text,
                                     uint32_t parent = 0) {
    STestFields f = PathFields(path);
    f.Int(kFldNewsArticleId, parent)
        .Text(kFldNewsArticleTitle, title)
        .Text(kFldNewsDataFlavor, "text/plain");
    if (!text.empty()) f.Text(kFldNewsArticleData, text);
    return c.Call(kTxPostNewsArticle, f);
}

// For listings that should succeed: an error or a missing reply is recorded as a test failure and
// gives an empty list. A good reply without a list field also counts as no articles. Tests that
// expect a refusal call the request directly instead.
std::vector<SEntry> ListArticles(CTestClient& c, const std::vector<std::string>& path) {
    auto reply = c.Call(kTxNewsArticleList, PathFields(path));
    EXPECT_TRUE(reply && reply->errorCode == 0) << CTestClient::ErrorText(reply);
    if (!reply || !reply->Text(kFldNewsArticleList)) return {};
    return Entries(*reply->Text(kFldNewsArticleList));
}

// Asks for one article in one flavor and returns the reply unchecked, since tests use it both for
// contents and for refusals.
std::optional<STestTransaction> Read(CTestClient& c, const std::vector<std::string>& path,
                                     uint32_t id, const std::string& flavor = "text/plain") {
    STestFields f = PathFields(path);
    f.Int(kFldNewsArticleId, id).Text(kFldNewsDataFlavor, flavor);
    return c.Call(kTxNewsArticleData, f);
}

}  // namespace

TEST(NewsHandlers, TheLegacyNewsRequestGetsTheFixedNotice) {
    SNewsServer s;
    auto c = s.As("anyone", {});
    auto reply = c->Call(kTxGetLegacyNews);
    ASSERT_TRUE(reply && reply->errorCode == 0);
    std::string text = reply->Text(kFldData).value_or("");
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // notice begins with this text.
    EXPECT_EQ(text.rfind("This is a Corvane 1.5 Preview Release Server that implements a "
                         "multi-category, multi-threaded news system.\rUsing this news system "
                         "requires Corvane Client 1.5PR or newer.\r\r",
                         0),
              0u)
        << text;
    // The text compared above is 171 characters long, so this asks for at least 10 more characters
    // after it.
    EXPECT_GT(text.size(), 180u);
}

TEST(NewsHandlers, BundlesAndCategoriesAreCreatedListedAndDeleted) {
    SNewsServer s;
    auto admin = s.As("boss", kNewsPrivileges);
    // A category: ".cnz" added to a name without it, kept when present in any case.
    STestFields cat = PathFields({"Work"});
    cat.Text(kFldNewsCategoryName, "Talk");
    EXPECT_TRUE(IsEmptyReply(admin->Call(kTxCreateNewsCategory, cat)));
    EXPECT_TRUE(s.Exists("News/Work/Talk.cnz"));
    STestFields upper = PathFields({"Work"});
    upper.Text(kFldNewsCategoryName, "Loud.CNZ");
    EXPECT_TRUE(IsEmptyReply(admin->Call(kTxCreateNewsCategory, upper)));
    EXPECT_TRUE(s.Exists("News/Work/Loud.CNZ"));
    EXPECT_FALSE(s.Exists("News/Work/Loud.CNZ.cnz"));
    // A category without articles is 1024 bytes long; the first article's record follows right
    // behind, a position the damage test writes to.
    EXPECT_EQ(fs::file_size(s.At("News/Work/Talk.cnz")), 1024u);
    // A bundle at the top.
    STestFields bundle;
    bundle.Text(kFldFileName, "Play");
    EXPECT_TRUE(IsEmptyReply(admin->Call(kTxCreateNewsBundle, bundle)));
    EXPECT_TRUE(fs::is_directory(s.At("News/Play")));
    // The log holds curly quotes in UTF-8 (three bytes each), while the error texts sent to
    // clients below hold them as the single Mac Roman bytes D2 and D3. Expected strings have to
    // follow the side they are read from.
    EXPECT_TRUE(s.server.WaitForLog("Create news folder \xE2\x80\x9CPlay\xE2\x80\x9D"));
    EXPECT_TRUE(s.server.WaitForLog("Create news category \xE2\x80\x9CTalk.cnz\xE2\x80\x9D"));

    // Existing names and missing bundles.
    EXPECT_EQ(CTestClient::ErrorText(admin->Call(kTxCreateNewsCategory, cat)),
              "Cannot create news category \xD2Talk.cnz\xD3 because there is already an item or "
              "bundle with that name.");
    EXPECT_EQ(CTestClient::ErrorText(admin->Call(kTxCreateNewsBundle, bundle)),
              "Cannot create news bundle \xD2Play\xD3 because there is already an item or bundle "
              "with that name.");
    STestFields lost = PathFields({"Nowhere"});
    lost.Text(kFldFileName, "X");
    EXPECT_EQ(
        CTestClient::ErrorText(admin->Call(kTxCreateNewsBundle, lost)),
        "Cannot create news bundle \xD2X\xD3 because the enclosing bundle could not be found.");
    STestFields lostCat = PathFields({"Nowhere"});
    // The name is sent without a suffix but the error quotes "Y.cnz": the suffix is already added
    // when the missing bundle is reported.
    lostCat.Text(kFldNewsCategoryName, "Y");
    EXPECT_EQ(CTestClient::ErrorText(admin->Call(kTxCreateNewsCategory, lostCat)),
              "Cannot create news category \xD2Y.cnz\xD3 because the enclosing bundle could not be "
              "found.");

    // Deleting: a category, a bundle with what is in it; never the root.
    EXPECT_TRUE(IsEmptyReply(admin->Call(kTxDeleteNewsItem, PathFields({"Work", "Loud.CNZ"}))));
    EXPECT_FALSE(s.Exists("News/Work/Loud.CNZ"));
    // "Work" still holds Talk.cnz here, so this deletes a bundle that is not empty.
    EXPECT_TRUE(IsEmptyReply(admin->Call(kTxDeleteNewsItem, PathFields({"Work"}))));
    EXPECT_FALSE(s.Exists("News/Work"));
    // This account does hold the privilege to delete bundles; the refusal comes from the empty
    // path naming the root.
    EXPECT_EQ(CTestClient::ErrorText(admin->Call(kTxDeleteNewsItem, PathFields({}))),
              "You are not allowed to delete news bundles.");
    EXPECT_EQ(CTestClient::ErrorText(admin->Call(kTxDeleteNewsItem, PathFields({"Work"}))),
              "Cannot delete news item because it could not be found.");
    EXPECT_TRUE(fs::is_directory(s.At("News")));
    // The root reached again through an alias to the server folder is still the root.
    fs::create_directory_symlink(s.server.Folder().Path(), s.At("News/up.lnk"));
    // The path has two items and goes News, up.lnk, server folder, News, ending at the root it
    // started from. Judging the root by an empty path alone would let this request delete the
    // whole tree, so the folder actually reached has to be compared.
    EXPECT_EQ(
        CTestClient::ErrorText(admin->Call(kTxDeleteNewsItem, PathFields({"up.lnk", "News"}))),
        "You are not allowed to delete news bundles.");
    EXPECT_TRUE(fs::is_directory(s.At("News")));
}

TEST(NewsHandlers, ChangesOfTheTreeNeedTheirPrivileges) {
    SNewsServer s;
    auto admin = s.As("boss", kNewsPrivileges);
    STestFields cat = PathFields({"Work"});
    cat.Text(kFldNewsCategoryName, "Talk");
    ASSERT_TRUE(IsEmptyReply(admin->Call(kTxCreateNewsCategory, cat)));
    // Can read but change nothing, so each refusal below belongs to the one privilege its text
    // names.
    auto nobody = s.As("nobody", {accReadArticles});
    STestFields bundle;
    bundle.Text(kFldFileName, "Mine");
    EXPECT_EQ(CTestClient::ErrorText(nobody->Call(kTxCreateNewsBundle, bundle)),
              "You are not allowed to create news bundles.");
    EXPECT_EQ(CTestClient::ErrorText(nobody->Call(kTxCreateNewsCategory, cat)),
              "You are not allowed to create news categories.");
    // One request deletes both kinds of item; what the path leads to decides which privilege is
    // asked for, as this bundle and the category after it show.
    EXPECT_EQ(CTestClient::ErrorText(nobody->Call(kTxDeleteNewsItem, PathFields({"Work"}))),
              "You are not allowed to delete news bundles.");
    EXPECT_EQ(
        CTestClient::ErrorText(nobody->Call(kTxDeleteNewsItem, PathFields({"Work", "Talk.cnz"}))),
        "You are not allowed to delete news categories.");
    EXPECT_EQ(CTestClient::ErrorText(Post(*nobody, {"Work", "Talk.cnz"}, "t", "x")),
              "You are not allowed to post articles.");
    // The same post succeeds for the administrator, which ties the refusal above to the privilege.
    // It also supplies article 1 for the delete and read requests that follow.
    EXPECT_TRUE(IsEmptyReply(Post(*admin, {"Work", "Talk.cnz"}, "t", "x")));
    EXPECT_EQ(
        CTestClient::ErrorText(nobody->Call(kTxDeleteNewsArticle,
                                            [] {
                                                STestFields f = PathFields({"Work", "Talk.cnz"});
                                                f.Int(kFldNewsArticleId, 1);
                                                return f;
                                            }())),
        "You are not allowed to delete articles.");
    auto blind = s.As("blind", {});
    EXPECT_EQ(ListArticles(*blind, {"Work", "Talk.cnz"}).size(), 1u) << "listing needs nothing";
    EXPECT_EQ(CTestClient::ErrorText(Read(*blind, {"Work", "Talk.cnz"}, 1)),
              "You are not allowed to read articles.");
    // The refused deletions, of the category and of the bundle around it, left the file in place.
    EXPECT_TRUE(s.Exists("News/Work/Talk.cnz"));
}

TEST(NewsHandlers, ListingItemsComeInTheFormOfTheClientsVersion) {
    SNewsServer s;
    auto admin = s.As("boss", kNewsPrivileges);
    STestFields cat;
    cat.Text(kFldNewsCategoryName, "Talk");
    ASSERT_TRUE(IsEmptyReply(admin->Call(kTxCreateNewsCategory, cat)));
    ASSERT_TRUE(IsEmptyReply(Post(*admin, {"Talk.cnz"}, "hello", "x")));
    s.server.Folder().WriteFile("News/readme.txt", "plain text");
    // Named like a category but without the contents of one. The newer listing opens files and
    // drops it; the older one goes by the name and shows it.
    s.server.Folder().WriteFile("News/SHOUT.CNZ", "not a category file at all");

    // Version 15: a bundle of 4 characters is 10 bytes; the category carries its summary;
    // files that are not category files are left out.
    auto reply = admin->Call(kTxNewsCategoryList);
    ASSERT_TRUE(reply && reply->errorCode == 0);
    EXPECT_EQ(reply->Count(kFldNewsCategoryOldItem), 0u);
    ASSERT_EQ(reply->Count(kFldNewsCategoryItem), 2u);
    std::string bundle, category;
    // The second byte is the low half of the item's 16-bit type, 2 for a bundle and 3 for a
    // category. Sorting by it keeps the test independent of the order in which the items arrive.
    for (const STestField& f : reply->fields) (f.data.at(1) == 2 ? bundle : category) = f.data;
    // The explicit length of 10 is needed because the item contains zero bytes, at which a plain
    // literal would end: 4 bytes, the length byte, "Work" and a closing zero.
    EXPECT_EQ(bundle, std::string("\x00\x02\x00\x00\x04Work\x00", 10));
    // 8 bytes are the name "Talk.cnz". The other 32 are type 2, article count 2, GUID 16, two
    // counters of 4 each, the name's length byte and 3 closing zeros.
    ASSERT_EQ(category.size(), 8u + 32);
    EXPECT_EQ(Get16(category, 0), 3);
    EXPECT_EQ(Get16(category, 2), 1) << "one article";
    std::ifstream file(s.At("News/Talk.cnz"), std::ios::binary);
    // The GUID occupies bytes 8 to 23 of the file, so the first 24 bytes are enough. Comparing raw
    // bytes also shows that it is sent without reordering.
    std::string head(24, '\0');
    file.read(head.data(), 24);
    EXPECT_EQ(category.substr(4, 16), head.substr(8, 16)) << "the GUID as stored";
    EXPECT_EQ(Get32(category, 20), 2u) << "post counter";
    EXPECT_EQ(Get32(category, 24), 1u) << "second counter";
    EXPECT_EQ(category.substr(28), std::string("\x08Talk.cnz\x00\x00\x00", 12));
    // An empty path and one of 5 bytes both mean the root.
    STestFields five;
    five.Text(kFldNewsPath, std::string(5, '\0'));
    auto again = admin->Call(kTxNewsCategoryList, five);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Count(kFldNewsCategoryItem), 2u);
    // Inside a bundle; and one that is not there.
    auto inside = admin->Call(kTxNewsCategoryList, PathFields({"Work"}));
    ASSERT_TRUE(inside && inside->errorCode == 0);
    EXPECT_EQ(inside->Count(kFldNewsCategoryItem), 0u);
    EXPECT_EQ(CTestClient::ErrorText(admin->Call(kTxNewsCategoryList, PathFields({"Nowhere"}))),
              "Cannot get news list because the specified folder could not be found.");

    // Version 14: every item in the old form, no file opened.
    auto old = s.As("old", {}, 14);
    auto oldReply = old->Call(kTxNewsCategoryList);
    ASSERT_TRUE(oldReply && oldReply->errorCode == 0);
    EXPECT_EQ(oldReply->Count(kFldNewsCategoryItem), 0u);
    // Collected in a set because the order of the items is not part of what is tested.
    std::set<std::string> items;
    for (const STestField& f : oldReply->fields) items.insert(f.data);
    // An old item is one type byte and the name: 01 for a bundle, 0A for a name ending in .cnz in
    // either case, FF for another file. The hex escapes end where they should because the next
    // letter is no hex digit; a name starting with A to F would need a split literal.
    EXPECT_EQ(items,
              (std::set<std::string>{std::string("\x01Work"), std::string("\x0ATalk.cnz"),
                                     std::string("\x0ASHOUT.CNZ"), std::string("\xFFreadme.txt")}));
}

TEST(NewsHandlers, ArticlesArePostedListedReadAndDeleted) {
    SNewsServer s;
    auto admin = s.As("boss", kNewsPrivileges);
    STestFields cat = PathFields({"Work"});
    cat.Text(kFldNewsCategoryName, "Talk");
    ASSERT_TRUE(IsEmptyReply(admin->Call(kTxCreateNewsCategory, cat)));
    const std::vector<std::string> talk = {"Work", "Talk.cnz"};
    // 32 characters is the first length refused and 31, posted next, the last accepted. The
    // refused post uses up no id, since the next article becomes number 1.
    EXPECT_EQ(CTestClient::ErrorText(Post(*admin, talk, std::string(32, 'T'), "first")),
              "Cannot post article because its title is longer than 31 characters.");
    ASSERT_TRUE(IsEmptyReply(Post(*admin, talk, std::string(31, 'T'), "first")));
    ASSERT_TRUE(IsEmptyReply(Post(*admin, talk, "reply", "second", 1)));
    // There is no article 99; the post is still accepted and becomes a top-level article, listed
    // below with parent 0.
    ASSERT_TRUE(IsEmptyReply(Post(*admin, talk, "orphan", "third", 99)));
    EXPECT_EQ(CTestClient::ErrorText(Post(*admin, talk, "empty", "")),
              "Cannot post article beacuase invalid data was specified.");
    EXPECT_EQ(ListArticles(*admin, talk),
              (std::vector<SEntry>{{1, 0, std::string(31, 'T'), "boss", 1},
                                   {2, 1, "reply", "boss", 1},
                                   {3, 0, "orphan", "boss", 1}}));

    auto read = Read(*admin, talk, 2);
    ASSERT_TRUE(read && read->errorCode == 0) << CTestClient::ErrorText(read);
    // The order of the fields in the reply is checked as well as their values, so adding or moving
    // a field on the server shows up here.
    std::vector<uint16_t> order;
    for (const STestField& f : read->fields) order.push_back(f.id);
    EXPECT_EQ(order, (std::vector<uint16_t>{
                         kFldNewsArticleData, kFldNewsPrevArticleId, kFldNewsNextArticleId,
                         kFldNewsParentArticleId, kFldNewsFirstChildArticleId, kFldNewsArticleTitle,
                         kFldNewsArticlePoster, kFldNewsDataFlavor, kFldNewsArticleDate}));
    EXPECT_EQ(read->Text(kFldNewsArticleData), "second");
    EXPECT_EQ(read->Int(kFldNewsParentArticleId), 1);
    // Article 2 is the only reply to article 1, so it has no previous sibling and the id is 0.
    EXPECT_EQ(read->Int(kFldNewsPrevArticleId), 0);
    EXPECT_EQ(read->Text(kFldNewsArticlePoster), "boss");
    EXPECT_EQ(read->Text(kFldNewsDataFlavor), "text/plain");
    EXPECT_EQ(read->Text(kFldNewsArticleDate)->size(), 8u);
    EXPECT_EQ(Read(*admin, talk, 1)->Int(kFldNewsFirstChildArticleId), 2);
    // The article exists but has no such flavor, and that is answered with the text for an invalid
    // category.
    EXPECT_EQ(CTestClient::ErrorText(Read(*admin, talk, 1, "text/html")),
              "Cannot get article data because an invalid category was specified.");
    EXPECT_EQ(CTestClient::ErrorText(Read(*admin, {"Work", "Gone.cnz"}, 1)),
              "Cannot get article data because the specified category could not be found.");
    EXPECT_EQ(
        CTestClient::ErrorText(admin->Call(kTxNewsArticleList, PathFields({"Work", "Gone.cnz"}))),
        "Cannot get article list because the specified category could not be found.");
    // The path exists but leads to a bundle, which is answered like a category that is not there.
    EXPECT_EQ(CTestClient::ErrorText(Post(*admin, {"Work"}, "t", "x")),
              "Cannot post article because the specified category could not be found.");

    // Without the recursive flag an article with replies stays as a placeholder.
    auto del = [&](uint32_t id, bool recursive) {
        STestFields f = PathFields(talk);
        f.Int(kFldNewsArticleId, id);
        if (recursive) f.Int(kFldNewsRecursiveDelete, 1);
        return admin->Call(kTxDeleteNewsArticle, f);
    };
    // Article 1 has reply 2, so its entry stays first in the list with no flavors and the reply
    // keeps its parent.
    EXPECT_TRUE(IsEmptyReply(del(1, false)));
    EXPECT_EQ(ListArticles(*admin, talk).at(0).flavors, 0);
    // The placeholder can itself be deleted. With the flag its reply goes too, leaving article 3
    // alone and making the later request for article 2 fail.
    EXPECT_TRUE(IsEmptyReply(del(1, true)));
    EXPECT_EQ(ListArticles(*admin, talk), (std::vector<SEntry>{{3, 0, "orphan", "boss", 1}}));
    EXPECT_EQ(CTestClient::ErrorText(del(0, false)),
              "Cannot delete article because an invalid category or item was specified.");
    EXPECT_EQ(CTestClient::ErrorText(del(2, false)),
              "Cannot delete article because an invalid category or item was specified.");
    STestFields gone = PathFields({"Work", "Gone.cnz"});
    gone.Int(kFldNewsArticleId, 3);
    EXPECT_EQ(CTestClient::ErrorText(admin->Call(kTxDeleteNewsArticle, gone)),
              "Cannot delete article because the specified category could not be found.");
    ASSERT_TRUE(IsEmptyReply(Post(*admin, talk, "after", "x")));
    // Three posts were accepted before, so the next id is 4 although articles 1 and 2 are gone.
    EXPECT_EQ(ListArticles(*admin, talk).back().id, 4u) << "ids are not handed out again";
}

// A category another process holds locked is no damage: each request says to try again, and
// nothing is written to the error log.
TEST(NewsHandlers, ACategoryLockedElsewhereIsAnsweredBusyNotDamaged) {
    SNewsServer s;
    auto admin = s.As("boss", kNewsPrivileges);
    STestFields cat;
    cat.Text(kFldNewsCategoryName, "Talk");
    ASSERT_TRUE(IsEmptyReply(admin->Call(kTxCreateNewsCategory, cat)));
    ASSERT_TRUE(IsEmptyReply(Post(*admin, {"Talk.cnz"}, "one", "x")));
    {
        // Opening the category for writing keeps it locked until this object goes out of scope.
        // The surrounding braces therefore decide when the server gets it back, and the post after
        // them depends on that. Requests that merely read are turned away too.
        CNZCategoryFile held(SFileRef(s.At("News/Talk.cnz")), CNZCategoryFile::EMode::kWrite);
        EXPECT_EQ(CTestClient::ErrorText(Post(*admin, {"Talk.cnz"}, "two", "y")),
                  "Cannot post article because the category is in use. Please try again.");
        EXPECT_EQ(CTestClient::ErrorText(admin->Call(kTxNewsArticleList, PathFields({"Talk.cnz"}))),
                  "Cannot get the article list because the category is in use. Please try again.");
        EXPECT_EQ(CTestClient::ErrorText(Read(*admin, {"Talk.cnz"}, 1)),
                  "Cannot get article data because the category is in use. Please try again.");
        STestFields del = PathFields({"Talk.cnz"});
        del.Int(kFldNewsArticleId, 1);
        EXPECT_EQ(CTestClient::ErrorText(admin->Call(kTxDeleteNewsArticle, del)),
                  "Cannot delete article because the category is in use. Please try again.");
    }
    EXPECT_FALSE(s.Exists("Error Log.txt")) << "a lock is not damage";
    ASSERT_TRUE(IsEmptyReply(Post(*admin, {"Talk.cnz"}, "two", "y")));
    // "one" survived the refused delete, and the refused "two" was not stored: the second article
    // is the one posted after the lock was gone.
    EXPECT_EQ(ListArticles(*admin, {"Talk.cnz"}).size(), 2u);
}

namespace {

// Sets or clears the file's immutable flag; false where the file system or the user cannot.
bool SetImmutable(const std::string& path, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // Changes the one bit and writes the other flags back as they were read. If reading them
    // failed, the write below is not attempted.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// A category the system will not let the server write (here an immutable file) is no damage
// either: the post is answered with the system's own reason.
TEST(NewsHandlers, ASystemErrorOnAPostIsAnsweredWithItsOwnText) {
    SNewsServer s;
    auto admin = s.As("boss", kNewsPrivileges);
    STestFields cat;
    cat.Text(kFldNewsCategoryName, "Talk");
    ASSERT_TRUE(IsEmptyReply(admin->Call(kTxCreateNewsCategory, cat)));
    // Immutable files need both a file system that supports them and a user with the right to set
    // the flag, so the test is skipped elsewhere instead of failing.
    if (!SetImmutable(s.At("News/Talk.cnz"), true)) GTEST_SKIP() << "no immutable files here";
    const std::string text = CTestClient::ErrorText(Post(*admin, {"Talk.cnz"}, "one", "x"));
    // Cleared before anything is checked: an immutable file cannot be deleted, so leaving the flag
    // set would get in the way of removing the test folder, and the last post needs the file
    // writable.
    SetImmutable(s.At("News/Talk.cnz"), false);
    EXPECT_EQ(text.rfind("Cannot post article:\r", 0), 0u) << text;
    // The answer is the prefix, then the system's reason, then a part starting with "ID " on its
    // own line. The reason itself is not compared.
    EXPECT_NE(text.find("\rID "), std::string::npos) << text;
    EXPECT_EQ(text.find("corrupt"), std::string::npos) << text;
    ASSERT_TRUE(IsEmptyReply(Post(*admin, {"Talk.cnz"}, "one", "x")));
}

TEST(NewsHandlers, ADamagedCategoryIsAnsweredAndWrittenToTheErrorLog) {
    SNewsServer s;
    auto admin = s.As("boss", kNewsPrivileges);
    STestFields cat;
    cat.Text(kFldNewsCategoryName, "Talk");
    ASSERT_TRUE(IsEmptyReply(admin->Call(kTxCreateNewsCategory, cat)));
    ASSERT_TRUE(IsEmptyReply(Post(*admin, {"Talk.cnz"}, "one", "x")));
    // The first top-level article's next link points at itself: a loop.
    {
        std::fstream f(s.At("News/Talk.cnz"), std::ios::in | std::ios::out | std::ios::binary);
        // The records start at offset 512 and are 256 bytes apart, so this seeks to the link
        // field, 44 bytes into the record at 1024. Links count records from 1: the record at 1024
        // is number 3, the value written below in big-endian order. The braces close the stream,
        // so the bytes are in the file before the server reads it.
        f.seekp(512 + 2 * 256 + 44);
        const char self[4] = {0, 0, 0, 3};
        f.write(self, 4);
    }
    EXPECT_EQ(CTestClient::ErrorText(admin->Call(kTxNewsArticleList, PathFields({"Talk.cnz"}))),
              "Cannot get news list because an invalid category was specified.");
    EXPECT_EQ(CTestClient::ErrorText(Post(*admin, {"Talk.cnz"}, "two", "y")),
              "Cannot post article because the specified category was corrupt.");
    std::ifstream log(s.At("Error Log.txt"));
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // Requests on a damaged category leave an entry in the error log, unlike those on a locked
    // one.
    EXPECT_NE(text.find("ID 1/9"), std::string::npos) << text;
    // Truncated: the same answers; the server goes on serving.
    fs::resize_file(s.At("News/Talk.cnz"), 200);
    EXPECT_EQ(CTestClient::ErrorText(Read(*admin, {"Talk.cnz"}, 1)),
              "Cannot get article data because an invalid category was specified.");
    // One damaged category does not spoil the listing of its bundle: the request succeeds and the
    // item is missing from it.
    auto listing = admin->Call(kTxNewsCategoryList);
    ASSERT_TRUE(listing && listing->errorCode == 0);
    EXPECT_EQ(listing->Count(kFldNewsCategoryItem), 1u)
        << "only the bundle: the category is left out";
}

TEST(NewsHandlers, AnAccountWithItsOwnNewsFolderWorksInsideIt) {
    SNewsServer s;
    auto own = s.As("own", kNewsPrivileges);
    // Created after the login, so the folder is taken up by an account that is already connected.
    fs::create_directories(s.At("Users/own/News"));
    STestFields cat;
    cat.Text(kFldNewsCategoryName, "Private");
    ASSERT_TRUE(IsEmptyReply(own->Call(kTxCreateNewsCategory, cat)));
    EXPECT_TRUE(s.Exists("Users/own/News/Private.cnz"));
    EXPECT_FALSE(s.Exists("News/Private.cnz"));
    // The root of the account's own tree is guarded like the shared one, although the account may
    // delete bundles.
    EXPECT_EQ(CTestClient::ErrorText(own->Call(kTxDeleteNewsItem, PathFields({}))),
              "You are not allowed to delete news bundles.");
    EXPECT_TRUE(fs::is_directory(s.At("Users/own/News")));
}

TEST(NewsHandlers, AnArticleListPastOneFieldKeepsTheNewestThreadsWhole) {
    SNewsServer s;
    // 1,500 articles in threads of two (a top-level article and its reply): about 94 KB listed.
    std::vector<NewsImage::SArticle> articles(1500);
    for (uint32_t i = 0; i < articles.size(); ++i) {
        articles[i].id = i + 1;
        // Longer than the 31 characters a post may have, which is possible because the file is
        // built directly and not through the server.
        articles[i].title = std::string(40, 't');
        // The parent is an index into the vector, not an id. For i = 1 the article has id 2 and
        // parent index 0, the article with id 1; odd ids are therefore top-level and even ids
        // their replies.
        if (i % 2) articles[i].parent = static_cast<int>(i) - 1;
    }
    NewsImage::WriteAll(s.At("News/Big.cnz"), NewsImage::Build(articles));
    auto c = s.As("reader", {accReadArticles, accPostArticles});
    auto list = [&] {
        auto reply = c->Call(kTxNewsArticleList, PathFields({"Big.cnz"}));
        EXPECT_TRUE(reply && reply->errorCode == 0) << CTestClient::ErrorText(reply);
        return Entries(reply ? reply->Text(kFldNewsArticleList).value_or("") : "");
    };
    auto entries = list();
    ASSERT_GT(entries.size(), 500u);
    ASSERT_LT(entries.size(), 1500u);
    EXPECT_EQ(entries.size() % 2, 0u) << "threads are whole";
    EXPECT_EQ(entries.back().id, 1500u) << "the newest is listed";
    // The listed ids must run without a gap up to 1500. With 1000 entries, for example, the first
    // would be 501, an odd id and so the start of a thread.
    const uint32_t first = 1500 - static_cast<uint32_t>(entries.size()) + 1;
    for (uint32_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].id, first + i);
    // Two articles make a thread, so 1500 articles are 750 threads and the number listed is half
    // the entries. The literal is split before "Big.cnz" because the B would otherwise be read as
    // another digit of the hex escape.
    EXPECT_TRUE(
        s.server.WaitForLog("\xE2\x80\x9C"
                            "Big.cnz\xE2\x80\x9D lists its " +
                            std::to_string(entries.size() / 2) + " newest threads of 750"));
    // What is left out is still there to read; a reply to the oldest thread brings it back.
    EXPECT_EQ(Read(*c, {"Big.cnz"}, 1)->Text(kFldNewsArticleData), "x");
    // The reply gets id 1501 and makes the oldest thread the one with the newest article. That
    // thread is listed again, still in its old place at the front: 1, 2, 1501, with 1500 remaining
    // last.
    ASSERT_TRUE(IsEmptyReply(Post(*c, {"Big.cnz"}, "late reply", "y", 1)));
    entries = list();
    EXPECT_EQ(entries.front().id, 1u);
    EXPECT_EQ(entries.at(2).id, 1501u);
    EXPECT_EQ(entries.back().id, 1500u);
}
