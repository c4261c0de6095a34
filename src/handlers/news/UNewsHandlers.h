// The news requests, each inside the client's news root (its account's News folder when it
// has one, else the server's; found again for every request, see accounts/UFileRoots.h).
// Folders below the root are bundles, files are categories (news category files, news/):
//   txGetLegacyNews (101)       the fixed notice that old flat news is not served
//   txNewsCategoryList (370)    list a bundle: one item field per entry, in the new form for
//                               clients of version 15 and later, in the old form before
//   txNewsArticleList (371)     the article list of a category
//   txDeleteNewsItem (380)      delete a bundle (accDeleteNewsBundles) or a category
//                               (accDeleteNewsCategories); the news root never
//   txCreateNewsBundle (381)    create a bundle (accCreateNewsBundles)
//   txCreateNewsCategory (382)  create a category (accCreateNewsCategories); ".cnz" is added
//                               to a name without it
//   txNewsArticleData (400)     read one flavor of an article (accReadArticles)
//   txPostNewsArticle (410)     post an article or a reply (accPostArticles)
//   txDeleteNewsArticle (411)   delete an article, with its replies or not (accDeleteArticles)
//
// Each sends exactly one reply, empty or with fields on success, an error reply with
// fldErrorText on a refusal or a failure. A category file that turns out damaged is answered
// with its request's error text and written to "Error Log.txt". The news root itself is never
// created or deleted here: the server makes it at start-up. Nothing is kept between requests.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "core/CServer.h"
#include "core/CServerModule.h"

class UFieldData;
struct SMyClient;
struct SRequest;

namespace UNewsHandlers {

void GetLegacyNews(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
void NewsCategoryList(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
// A list cut to one field's size is logged once per category (`cutLogged` holds the paths told
// while they stay cut).
void NewsArticleList(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields,
                     std::set<std::string>& cutLogged);
void DeleteNewsItem(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
void CreateNewsBundle(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
void CreateNewsCategory(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
void NewsArticleData(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
void PostNewsArticle(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
void DeleteNewsArticle(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);

// The text of the legacy-news notice.
extern const char* const kLegacyNewsNotice;

// A category's file name: the name as it is when it ends in ".cnz" (any letter case), else with
// ".cnz" put over its end so that it stays within 255 bytes.
std::string CategoryFileName(std::string_view name);

}  // namespace UNewsHandlers

// The family. Its rows are served only after login; 381, 382, 400, 410 and 411 take their
// privileges in the row (the dispatcher answers the refusal), 380 decides by the kind of item.
// An SError that leaves one of its handlers (a name the file layer refuses, a folder that
// cannot be read) is written to "Error Log.txt" and the request is dropped without a reply,
// without counting toward the server's reset after too many errors.
class CNewsModule final : public CServerModule {
public:
    void Register(CDispatchTable& table) override;

private:
    std::set<std::string> listCutsLogged_;
};
