// The commands on the threaded news: bundles (folders), categories (".cnz" files) and the
// articles in a category. News paths are written like file paths: "General/Announcements.cnz".
#include <charconv>

#include "client/CClientError.h"
#include "client/UClientCommands.h"
#include "client/UClientWire.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"
#include "support/UByteStream.h"
#include "support/UMacRoman.h"

namespace {

using UClientWire::FromWire;
using UClientWire::JsonString;
using UClientWire::ParseRemotePath;
using UClientWire::SRemotePath;

// Articles are posted and read in this flavor.
constexpr const char* kTextFlavor = "text/plain";

// Turns the news commands into requests on a tree of bundles and categories, and prints listings
// and articles as text or JSON. Most requests carry the whole path through PathFields; NewsMake
// instead sends the parent's path and the new name apart. Where a first refusal is not the last
// word, in NewsLs and NewsRead, the code uses Start and Await, asks a second question and then
// fails with the first refusal's text or a clearer one. Elsewhere Request ends the command on
// refusal. NewsCommands hands the functions out as a table.
std::string Shown(const SRemotePath& p) {
    std::string text;
    for (const std::string& part : p.All()) text += "/" + MacRomanToUtf8(part);
    return text.empty() ? "/" : text;
}

// Ignores case for the letters A to Z only, so "News.CNZ" matches, and other bytes of the wire
// name are compared as they are. A name under four bytes cannot match.
bool EndsInCnz(const std::string& wire) {
    if (wire.size() < 4) return false;
    std::string tail = wire.substr(wire.size() - 4);
    for (char& ch : tail)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return tail == ".cnz";
}

// Accepts plain digits filling the whole word. "12x" leaves text unread, "-1" and " 5" do not
// start with a digit, and 4294967296 does not fit 32 bits; all are usage errors. 0 is refused as
// well, because NewsPost sends it to mean "not a reply".
uint32_t ArticleId(const std::string& text) {
    uint32_t id = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size() || id == 0)
        FailUsage("\"" + text + "\" is not an article id (a number from 1)");
    return id;
}

// The last name is part of the path here, not a field of its own as in ItemFields of the file
// commands. The root is therefore allowed.
UFieldData PathFields(const SRemotePath& p) {
    UFieldData f;
    f.AddBytes(fldNewsPath, UClientWire::EncodePath(p.All()));
    return f;
}

// Prints the articles of a list reply in decoded order. NewsLs calls it from two places: for a
// path ending in .cnz, and for a category found by adding that ending.
void ListArticles(SCommandContext& c, const UFieldData& reply) {
    auto articles = UClientWire::DecodeArticleList(reply.FieldBytes(fldNewsArticleList));
    for (const UClientWire::SArticle& a : articles) {
        std::string title = FromWire(a.title);
        std::string poster = FromWire(a.poster);
        if (c.options.json) {
            c.Print("{\"id\":" + std::to_string(a.id) + ",\"parent\":" + std::to_string(a.parent) +
                    ",\"date\":" + JsonString(UClientWire::FormatDateIso(a.date, false)) +
                    ",\"poster\":" + JsonString(poster) + ",\"title\":" + JsonString(title) + "}");
            continue;
        }
        char head[80];
        // The poster is padded to 16 columns and limited to 31 bytes, which keeps a long name from
        // filling the buffer. The title is joined on outside it.
        std::snprintf(head, sizeof head, "%6u  %-16s  %-16.31s  ", a.id,
                      UClientWire::FormatDate(a.date, false).c_str(), poster.c_str());
        // Threads show as indentation, two spaces a level: a reply at depth 3 starts its title six
        // spaces in. The JSON form gives the parent's id instead.
        c.Print(head + std::string(static_cast<size_t>(2 * a.depth), ' ') + title);
    }
}

void NewsLs(SCommandContext& c) {
    SRemotePath p = ParseRemotePath(c.args.empty() ? "" : c.args[0]);
    // The ending alone decides that the path is a category, which saves a request. Any other path
    // is tried as a bundle first.
    if (!p.name.empty() && EndsInCnz(p.name)) {
        UFieldData f = PathFields(p);
        ListArticles(c, c.session.Request(txNewsArticleList, f, "cannot list " + Shown(p)));
        return;
    }
    UFieldData f = PathFields(p);
    // Await rather than Request, since a refusal here may only mean that the path is a category.
    CClientSession::SReply r = c.session.Await(c.session.Start(txNewsCategoryList, f));
    if (!r.ok) {
        // A category named without its extension: try it as one before giving up.
        SRemotePath category = p;
        // Changes a copy: "General/Talk" is retried as "General/Talk.cnz", while p keeps what the
        // user typed for the message.
        category.name += ".cnz";
        UFieldData g = PathFields(category);
        CClientSession::SReply articles = c.session.Await(c.session.Start(txNewsArticleList, g));
        // The root has no name to extend, so for it the answer to ".cnz" is not used. The text
        // reported is that of the first refusal, which concerns the path as typed.
        if (!articles.ok || p.name.empty())
            FailRefused("cannot list " + Shown(p) + ": " + r.errorText);
        ListArticles(c, articles.fields);
        return;
    }
    // Positions count from 1. Other fields and items that do not decode are skipped without a
    // message.
    for (uint32_t i = 1; i <= r.fields.GetFieldCount(); ++i) {
        if (r.fields.GetFieldIdAt(i) != fldNewsCategoryItem) continue;
        auto item = UClientWire::DecodeNewsItem(r.fields.FieldBytesAt(i));
        if (!item) continue;
        std::string name = FromWire(item->name);
        // The count means items in a bundle but articles in a category, so the JSON key changes
        // with the kind.
        if (c.options.json) {
            c.Print(std::string("{\"kind\":\"") + (item->isBundle ? "bundle" : "category") +
                    "\",\"name\":" + JsonString(name) +
                    (item->isBundle ? ",\"items\":" : ",\"articles\":") +
                    std::to_string(item->count) + "}");
        } else {
            char head[48];
            std::snprintf(head, sizeof head, "%-8s %6u %-8s  ",
                          item->isBundle ? "bundle" : "category", item->count,
                          item->isBundle ? (item->count == 1 ? "item" : "items")
                                         : (item->count == 1 ? "article" : "articles"));
            c.Print(head + name + (item->isBundle ? "/" : ""));
        }
    }
}

// Fetches one article. On a refusal it asks for the category's list, only to choose the better
// message; both branches end in FailRefused, so the printing below runs only with a good reply.
void NewsRead(SCommandContext& c) {
    SRemotePath p = ParseRemotePath(c.args[0]);
    uint32_t id = ArticleId(c.args[1]);
    UFieldData f = PathFields(p);
    f.AddInteger(fldNewsArticleId, id);
    f.AddText(fldNewsDataFlavor, kTextFlavor);
    CClientSession::SReply got = c.session.Await(c.session.Start(txNewsArticleData, f));
    if (!got.ok) {
        // The server gives one text for every failure of a category it found ("...an invalid
        // category was specified."); a missing article is told apart through the list.
        UFieldData g = PathFields(p);
        CClientSession::SReply list = c.session.Await(c.session.Start(txNewsArticleList, g));
        // Stays false when the list is refused too, so it must be read together with list.ok: only
        // a list that arrived can prove the article absent.
        bool listed = false;
        if (list.ok) {
            for (const auto& a :
                 UClientWire::DecodeArticleList(list.fields.FieldBytes(fldNewsArticleList)))
                listed = listed || a.id == id;
        }
        if (list.ok && !listed)
            FailRefused("there is no article " + std::to_string(id) + " in " + Shown(p) +
                        " (news ls " + c.args[0] + " lists them)");
        FailRefused("cannot read article " + c.args[1] + " of " + Shown(p) + ": " + got.errorText);
    }
    UFieldData& r = got.fields;
    SByteReader dateBytes(r.FieldBytes(fldNewsArticleDate));
    SDateStamp date = UDateStamp::Read(dateBytes);
    std::string title = FromWire(r.GetText(fldNewsArticleTitle));
    std::string poster = FromWire(r.GetText(fldNewsArticlePoster));
    auto body = r.FieldBytes(fldNewsArticleData);
    // Built from pointer and length, because the field's bytes carry no terminator to rely on.
    std::string text =
        FromWire(std::string(reinterpret_cast<const char*>(body.data()), body.size()));
    auto ids = [&](uint16_t field) { return std::to_string(r.GetInteger(field)); };
    if (c.options.json) {
        c.Print("{\"id\":" + std::to_string(id) + ",\"title\":" + JsonString(title) +
                ",\"poster\":" + JsonString(poster) +
                ",\"date\":" + JsonString(UClientWire::FormatDateIso(date, false)) +
                ",\"parent\":" + ids(fldNewsParentArticleId) + ",\"previous\":" +
                ids(fldNewsPrevArticleId) + ",\"next\":" + ids(fldNewsNextArticleId) +
                ",\"firstReply\":" + ids(fldNewsFirstChildArticleId) +
                ",\"text\":" + JsonString(text) + "}");
        return;
    }
    c.Print("Title:  " + title);
    c.Print("From:   " + poster);
    c.Print("Date:   " + UClientWire::FormatDate(date, false));
    // A parent id of 0 marks an article that is not a reply, so the line is left out. The JSON
    // form prints the 0.
    if (r.GetInteger(fldNewsParentArticleId)) c.Print("Reply to: " + ids(fldNewsParentArticleId));
    c.Print("");
    // Print adds a line end itself, so one at the end of the text is taken off. Just one: a text
    // ending in two keeps its blank line.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    c.Print(text);
}

void NewsPost(SCommandContext& c) {
    SRemotePath p = ParseRemotePath(c.args[0]);
    // 0 posts a new thread. The id is parsed before standard input is read, so a bad --reply fails
    // without waiting for the text.
    uint32_t parent = 0;
    if (auto reply = c.options.Value("reply")) parent = ArticleId(*reply);
    std::string body;
    // Input is gathered in pieces of up to 4096 bytes. Appending n bytes, not a C string, keeps
    // zero bytes and handles a short last piece.
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, c.env.in)) > 0) body.append(buffer, n);
    // Both limits are tested on the converted text, since those are the bytes sent: 65535 of them
    // pass, 65536 do not.
    std::string wire = UClientWire::ToWire(body);
    if (wire.empty()) FailUsage("the article's text comes from standard input, which was empty");
    if (wire.size() > 65535) FailUsage("an article holds at most 65535 bytes");
    UFieldData f = PathFields(p);
    // In a post this field names the article being answered; in NewsRead and NewsRm it names the
    // article itself.
    f.AddInteger(fldNewsArticleId, parent);
    f.AddText(fldNewsArticleTitle, UClientWire::ToWire(c.args[1]));
    f.AddInteger(fldNewsArticleFlags, 0);
    f.AddText(fldNewsDataFlavor, kTextFlavor);
    f.AddText(fldNewsArticleData, wire);
    c.session.Request(txPostNewsArticle, f, "cannot post to " + Shown(p));
}

void NewsRm(SCommandContext& c) {
    SRemotePath p = ParseRemotePath(c.args[0]);
    UFieldData f = PathFields(p);
    // The ID decides what goes: with it, one article of the category; without it, the bundle or
    // category at the path. --recursive is sent only with an ID and has no effect on the second
    // form.
    if (c.args.size() > 1) {
        f.AddInteger(fldNewsArticleId, ArticleId(c.args[1]));
        f.AddInteger(fldNewsRecursiveDelete, c.options.recursive ? 1 : 0);
        c.session.Request(txDeleteNewsArticle, f,
                          "cannot delete article " + c.args[1] + " of " + Shown(p));
    } else {
        c.session.Request(txDeleteNewsItem, f, "cannot delete " + Shown(p));
    }
}

// Makes both kinds, which differ in transaction and in the field for the name: a bundle's goes in
// fldFileName. The name is sent as typed, so mkcat adds no ".cnz".
void NewsMake(SCommandContext& c, bool category) {
    SRemotePath p = ParseRemotePath(c.args[0]);
    if (p.name.empty())
        FailUsage("give the path of the new " + std::string(category ? "category" : "bundle"));
    UFieldData f;
    f.AddText(category ? fldNewsCategoryName : fldFileName, p.name);
    // Only the parent's path: for "General/Talk" this holds General, and the name field holds
    // Talk.
    f.AddBytes(fldNewsPath, UClientWire::EncodePath(p.folder));
    c.session.Request(category ? txCreateNewsCategory : txCreateNewsBundle, f,
                      "cannot make " + Shown(p));
}

// The table's CommandFn takes nothing but the context, so these two supply the flag.
void NewsMkdir(SCommandContext& c) { NewsMake(c, false); }
void NewsMkcat(SCommandContext& c) { NewsMake(c, true); }

}  // namespace

// The names are two words, and the word counts start after both. Options are not counted: "news
// post" takes exactly two words, with or without --reply ID. The functions index args by these
// minimums without checking again.
std::vector<SClientCommand> NewsCommands() {
    return {
        {"news ls", "[PATH]", 0, 1, "list a bundle, or the articles of a category", NewsLs},
        {"news read", "PATH ID", 2, 2, "print an article", NewsRead},
        {"news post", "PATH TITLE [--reply ID]", 2, 2, "post stdin as an article", NewsPost},
        {"news rm", "PATH [ID] [--recursive]", 1, 2, "delete a bundle, category or article",
         NewsRm},
        {"news mkdir", "PATH", 1, 1, "make a bundle", NewsMkdir},
        {"news mkcat", "PATH", 1, 1, "make a category", NewsMkcat},
    };
}
