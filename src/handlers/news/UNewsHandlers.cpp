#include "handlers/news/UNewsHandlers.h"

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "accounts/UAccess.h"
#include "accounts/UFileRoots.h"
#include "core/UDispatch.h"
#include "core/UReplies.h"
#include "files/UFileSys.h"
#include "files/UFolderListing.h"
#include "news/CNZArticleList.h"
#include "news/UNewsArticles.h"
#include "news/UNewsCategory.h"
#include "news/UNewsFormat.h"
#include "persistence/ULogFiles.h"
#include "protocol/UFieldData.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"
#include "support/SDateStamp.h"
#include "support/SError.h"
#include "support/UByteStream.h"
#include "support/UClock.h"

namespace UNewsHandlers {

// A const at namespace scope would be local to its source file; the extern declaration in the
// header gives this one external linkage. Lines end in a carriage return alone, and the text is
// sent as it stands.
const char* const kLegacyNewsNotice =
    "This is a Corvane 1.5 Preview Release Server that implements a multi-category, "
    "multi-threaded news system.\r"
    "Using this news system requires Corvane Client 1.5PR or newer.\r\r"
    "For more information, visit the Corvane web site at https://corvane.example/.";

namespace {

using UReplies::ReplyCaughtError;
using UReplies::ReplyEmpty;
using UReplies::ReplyError;
using UReplies::ReplyErrorFormat;
using namespace UFileSys;

// fldNewsPath is read up to this many bytes; items past it are not seen.
constexpr size_t kPathFieldMax = 2048;
// Clients from this version on get the new form of listing items.
constexpr uint32_t kNewListingVersion = 15;
// One field holds at most this many bytes: a longer article list keeps its newest threads
// and leaves out the oldest whole.
constexpr size_t kFieldMax = 65535;
// A title and a flavor are read for storing up to 31 bytes each, the same limit PostNewsArticle
// puts on the poster's nickname.
constexpr size_t kTitleMax = 31;
constexpr size_t kFlavorMax = 31;
// A flavor that is only looked up is read up to 255 bytes, so a requested name of 40 bytes is not
// cut to 31 before the search.
constexpr size_t kFlavorRequestMax = 255;

// The path demands of the news requests.
constexpr ResolveFlags kExistingFolder = kFollowAliases | kFailUnlessFolder | kFailIfMissing;
// With kFailUnlessFile a path that leads to a bundle fails like a missing one, so the article
// calls are not handed a folder.
constexpr ResolveFlags kExistingFile = kFollowAliases | kFailUnlessFile | kFailIfMissing;
// Used for deletion, which takes files and folders alike, so no kind is demanded. kFollowAliases
// is left out: an alias that is named is itself the item to delete, not what it points to.
constexpr ResolveFlags kExistingItem = kFailIfMissing;
// Fails in two cases, a missing enclosing folder and a name already in use; ResolveNewItem tells
// them apart by the ItemKind it gets back.
constexpr ResolveFlags kNewItem = kFailIfNothing | kFailIfExists;

// Kind values of the old listing form, one byte each. They are part of what clients parse, so they
// cannot be renumbered, and they are unrelated to the 16-bit kinds of the new form below.
constexpr uint8_t kOldKindFolder = 1;
constexpr uint8_t kOldKindCategory = 10;
constexpr uint8_t kOldKindOther = 255;
constexpr uint16_t kKindBundle = 2;
constexpr uint16_t kKindCategory = 3;

// The result is a view that owns no bytes, so it must not be kept beyond the request's fields.
std::span<const uint8_t> PathField(const UFieldData& fields) {
    std::span<const uint8_t> bytes = fields.FieldBytes(fldNewsPath);
    return bytes.first(bytes.size() < kPathFieldMax ? bytes.size() : kPathFieldMax);
}

SFileRef Root(CServer& server, const SMyClient& client) {
    return UFileRoots::NewsRoot(server.Folder(), client.accountLogin);
}

// The category the request names (an existing file, aliases followed), or none with the
// error `notFound` sent.
std::unique_ptr<SFileRef> ResolveCategory(CServer& server, const SMyClient& client,
                                          SRequest& request, const UFieldData& fields,
                                          const char* notFound) {
    const SFileRef root = Root(server, client);
    auto file = ResolvePath(root, PathField(fields), std::nullopt, kExistingFile);
    // The reply goes out here, so a caller that gets null must return without replying, or the
    // request would be answered twice.
    if (!file) ReplyError(request, notFound);
    return file;
}

// Setting bit 0x20 turns an ASCII capital into its small letter: 'C' is 0x43 and becomes 0x63,
// 'c'. The length test comes first because the substr offset would wrap around for a name under 4
// bytes.
bool EndsInCnz(std::string_view name) {
    if (name.size() < 4) return false;
    std::string_view ext = name.substr(name.size() - 4);
    return ext[0] == '.' && (ext[1] | 0x20) == 'c' && (ext[2] | 0x20) == 'n' &&
           (ext[3] | 0x20) == 'z';
}

// What a category file's error means for the answer. Only the file's own errors are damage;
// a lock held by someone else (a tool, another server on the folder) is worth another try,
// and a system error (a full disk, an I/O error) is told as what it is.
enum class ECategoryError { kNotThere, kDamage, kBusy, kSystem };

ECategoryError Classify(const SError& error) {
    if (error.type == kErrGeneral)
        return error.id == UNewsFormat::kErrNotInFile ? ECategoryError::kNotThere
                                                      : ECategoryError::kDamage;
    if (error.type == kErrFileSystem && error.id == kErrItemInUse) return ECategoryError::kBusy;
    return ECategoryError::kSystem;
}

// The one answer to a request whose category file raised `error`: `designed` for what is not
// there and for damage (written to "Error Log.txt" as damage), "<action> because the category
// is in use. Please try again." for a lock, and "<action>:" with the error's own text for a
// system error (written to the log as well).
void ReplyCategoryError(CServer& server, SRequest& request, const SError& error,
                        const char* designed, const char* action) {
    switch (Classify(error)) {
        case ECategoryError::kNotThere:
            ReplyError(request, designed);
            return;
        case ECategoryError::kDamage:
            ULogFiles::LogError(server.Folder() + "/Error Log.txt", error);
            ReplyError(request, designed);
            return;
        case ECategoryError::kBusy:
            ReplyError(request,
                       std::string(action) + " because the category is in use. Please try again.");
            return;
        case ECategoryError::kSystem:
            ULogFiles::LogError(server.Folder() + "/Error Log.txt", error);
            ReplyCaughtError(request, error, (std::string(action) + ":").c_str());
            return;
    }
}

void AddDate(UFieldData& fields, uint16_t id, const SDateStamp& date) {
    SByteWriter out(UDateStamp::kWireSize);
    UDateStamp::Write(out, date);
    fields.AddBytes(id, out.Buffer());
}

// The new form of a bundle: kind 2, the folder's item count, the name, one zero byte.
std::vector<uint8_t> BundleItem(const SListingEntry& entry) {
    SByteWriter out;
    out.U16(kKindBundle);
    out.U16(static_cast<uint16_t>(entry.size));
    out.ShortString(entry.name);
    out.U8(0);
    return out.Take();
}

// The new form of a category: kind 3, article count, GUID, the two counters, the name, three
// zero bytes.
std::vector<uint8_t> CategoryItem(const SListingEntry& entry, const SNZCategoryInfo& info) {
    SByteWriter out;
    out.U16(kKindCategory);
    // The article count comes from the category file's own header data, not from the listing
    // entry, which gives only the name here.
    out.U16(static_cast<uint16_t>(info.articleCount));
    out.Bytes(info.guid.data(), info.guid.size());
    out.U32(info.postCounter);
    out.U32(info.secondCounter);
    out.ShortString(entry.name);
    out.Zeros(3);
    return out.Take();
}

// The old form: a kind byte, then the name.
std::vector<uint8_t> OldItem(const SListingEntry& entry) {
    // The folder test comes first, so a folder named "x.cnz" is still kind 1. A file counts as a
    // category by its type code or its name alone; it is not opened, so a damaged category stays
    // visible to old clients. Anything else keeps 255.
    uint8_t kind = kOldKindOther;
    if (entry.type == kTypeFolder)
        kind = kOldKindFolder;
    else if (entry.type == FourCharCode("CVNZ") || EndsInCnz(entry.name))
        kind = kOldKindCategory;
    SByteWriter out;
    out.U8(kind);
    out.Text(entry.name);
    return out.Take();
}

// Where a new bundle or category goes: none with the error sent when its folder is missing
// or the name is taken.
std::unique_ptr<SFileRef> ResolveNewItem(CServer& server, const SMyClient& client,
                                         SRequest& request, const UFieldData& fields,
                                         const std::string& name, const char* missingFolder,
                                         const char* taken) {
    const SFileRef root = Root(server, client);
    // Starts as nothing, so a lookup that ends before it finds any item selects the missing-folder
    // text. Any other value after a failure means that something already stands at the target and
    // the name is taken.
    ItemKind kind = kItemNothing;
    auto ref = ResolvePath(root, PathField(fields), std::string_view(name), kNewItem, &kind);
    if (ref) return ref;
    // Both texts are formats with the item's name as their single argument; a new caller must pass
    // formats of the same shape.
    ReplyErrorFormat(request, kind == kItemNothing ? missingFolder : taken, name);
    return nullptr;
}

}  // namespace

std::string CategoryFileName(std::string_view name) {
    std::string out(name);
    if (EndsInCnz(out)) return out;
    // The name grows by up to 4 bytes, then its last 4 are overwritten. "Tech" grows to 8 bytes
    // and becomes "Tech.cnz"; a name of 253 bytes grows only to 255 and keeps its first 251 before
    // the suffix. An empty name becomes ".cnz".
    out.resize(std::min<size_t>(out.size() + 4, kMaxNameBytes));
    out.replace(out.size() - 4, 4, ".cnz");
    return out;
}

// Depends on nothing in the request, the client or the server, so each caller gets the same
// successful reply.
void GetLegacyNews(CServer&, SMyClient&, SRequest& request, UFieldData&) {
    UFieldData reply;
    reply.AddText(fldData, kLegacyNewsNotice);
    UReplies::Reply(request, reply);
}

void NewsCategoryList(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
    const SFileRef root = Root(server, client);
    std::span<const uint8_t> path = PathField(fields);
    std::unique_ptr<SFileRef> folder;
    // A path field under 6 bytes, an empty one included, lists the news root itself without a
    // lookup.
    if (path.size() < 6) {
        folder = std::make_unique<SFileRef>(root);
    } else {
        folder = ResolvePath(root, path, std::nullopt, kExistingFolder);
    }
    if (!folder) {
        ReplyError(request,
                   "Cannot get news list because the specified folder could not be found.");
        return;
    }
    // Version 14 gets the old form, version 15 the new one. The choice holds for the whole reply,
    // so the two item forms are not mixed.
    const bool newForm = client.clientVersion >= kNewListingVersion;
    UFieldData reply;
    for (const SListingEntry& entry : ListFolder(*folder)) {
        // Old clients get an item for every entry, other files included as kind 255; new clients
        // get just bundles and readable categories.
        if (!newForm) {
            reply.AddBytes(fldNewsCategoryOldItem, OldItem(entry));
        } else if (entry.type == kTypeFolder) {
            reply.AddBytes(fldNewsCategoryItem, BundleItem(entry));
        } else {
            // Anything else that reads as a category file is one; the rest is left out.
            SFileRef item(folder->path + "/" + WireToDiskName(entry.name));
            // The try stands inside the loop so that one unreadable file costs only its own entry.
            // The item is built completely before AddBytes runs, so a failed read adds nothing to
            // the reply. Such a file is skipped without a log entry, since it need not be a
            // category at all.
            try {
                reply.AddBytes(fldNewsCategoryItem, CategoryItem(entry, NZReadInfo(item)));
            } catch (const SError&) {
            }
        }
    }
    UReplies::Reply(request, reply);
}

void NewsArticleList(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields,
                     std::set<std::string>& cutLogged) {
    auto file = ResolveCategory(
        server, client, request, fields,
        "Cannot get article list because the specified category could not be found.");
    if (!file) return;
    std::vector<uint8_t> list;
    SNZListFit fit;
    try {
        list = NZGetArticleList(*file, kFieldMax, &fit);
    } catch (const SError& error) {
        ReplyCategoryError(server, request, error,
                           "Cannot get news list because an invalid category was specified.",
                           "Cannot get the article list");
        return;
    }
    // Told once for each category while it stays over the limit, not at every listing.
    if (fit.Whole()) {
        cutLogged.erase(file->path);
    } else if (cutLogged.insert(file->path).second) {
        const size_t slash = file->path.rfind('/');
        const std::string name =
            DiskToWireName(slash == std::string::npos ? file->path : file->path.substr(slash + 1));
        server.LogMessage("\xD2%#s\xD3 lists its %lu newest threads of %lu", name,
                          static_cast<unsigned long>(fit.threadsListed),
                          static_cast<unsigned long>(fit.threadsTotal));
    }
    UFieldData reply;
    reply.AddBytes(fldNewsArticleList, list);
    UReplies::Reply(request, reply);
}

void NewsArticleData(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
    auto file = ResolveCategory(
        server, client, request, fields,
        "Cannot get article data because the specified category could not be found.");
    if (!file) return;
    const uint32_t id = fields.GetInteger(fldNewsArticleId);
    const std::string flavor = fields.GetText(fldNewsDataFlavor, kFlavorRequestMax);
    UFieldData reply;
    try {
        SNZArticleData got = NZGetArticleData(*file, id, flavor);
        const SNZArticleSummary& s = got.summary;
        reply.AddBytes(fldNewsArticleData, got.data);  // more than one field holds raises 1/10
        reply.AddInteger(fldNewsPrevArticleId, s.prevId);
        reply.AddInteger(fldNewsNextArticleId, s.nextId);
        reply.AddInteger(fldNewsParentArticleId, s.parentId);
        reply.AddInteger(fldNewsFirstChildArticleId, s.firstReplyId);
        reply.AddText(fldNewsArticleTitle, s.title);
        reply.AddText(fldNewsArticlePoster, s.poster);
        reply.AddText(fldNewsDataFlavor, flavor);
        AddDate(reply, fldNewsArticleDate, s.date);
    } catch (const SError& error) {
        ReplyCategoryError(server, request, error,
                           "Cannot get article data because an invalid category was specified.",
                           "Cannot get article data");
        return;
    }
    UReplies::Reply(request, reply);
}

void PostNewsArticle(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
    auto file =
        ResolveCategory(server, client, request, fields,
                        "Cannot post article because the specified category could not be found.");
    if (!file) return;
    const uint32_t parent = fields.GetInteger(fldNewsArticleId);
    // A title the article cannot hold is refused rather than cut without a word.
    if (fields.FieldBytes(fldNewsArticleTitle).size() > kTitleMax) {
        ReplyError(request, "Cannot post article because its title is longer than 31 characters.");
        return;
    }
    const std::string title = fields.GetText(fldNewsArticleTitle, kTitleMax);
    const uint32_t flags = fields.GetInteger(fldNewsArticleFlags);
    const std::string flavor = fields.GetText(fldNewsDataFlavor, kFlavorMax);
    const std::span<const uint8_t> data = fields.FieldBytes(fldNewsArticleData);
    if (data.empty()) {
        ReplyError(request, "Cannot post article beacuase invalid data was specified.");
        return;
    }
    try {
        // The article and its one flavor in one change of the file, so that it never shows
        // without its data.
        const SDateStamp now = UDateStamp::FromTm(server.Clock().LocalTime());
        const uint32_t id = NZAddArticle(*file, parent, title, client.nickname.substr(0, 31), flags,
                                         now, SNZFlavor{flavor, data});
        if (id == 0) {
            ReplyError(request, "Cannot post article beacuase invalid data was specified.");
            return;
        }
    } catch (const SError& error) {
        ReplyCategoryError(server, request, error,
                           "Cannot post article because the specified category was corrupt.",
                           "Cannot post article");
        return;
    }
    ReplyEmpty(request);
}

void DeleteNewsArticle(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
    auto file =
        ResolveCategory(server, client, request, fields,
                        "Cannot delete article because the specified category could not be found.");
    if (!file) return;
    const uint32_t id = fields.GetInteger(fldNewsArticleId);
    const bool withReplies = fields.GetInteger(fldNewsRecursiveDelete) != 0;
    try {
        NZDeleteArticle(*file, id, withReplies);
    } catch (const SError& error) {
        ReplyCategoryError(
            server, request, error,
            "Cannot delete article because an invalid category or item was specified.",
            "Cannot delete article");
        return;
    }
    ReplyEmpty(request);
}

void DeleteNewsItem(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
    const SFileRef root = Root(server, client);
    std::span<const uint8_t> path = PathField(fields);
    ItemKind kind = kItemNothing;
    std::unique_ptr<SFileRef> item;
    // A path without items names the news root. It is caught before the lookup and treated as a
    // folder, so it ends in the bundle refusal below.
    bool isRoot = ParsePathItems(path).empty();
    if (isRoot) {
        item = std::make_unique<SFileRef>(root);
        kind = kItemFolder;
    } else {
        item = ResolvePath(root, path, std::nullopt, kExistingItem, &kind);
        // A path that has items can still lead to the root, so the resolved item is compared with
        // it; the test on the path alone would not notice.
        if (item && IsSameItem(*item, root)) isRoot = true;
    }
    // The lookup must come before the privilege checks because the item's kind decides which
    // privilege applies. A client without either privilege therefore still learns that an item is
    // missing.
    if (!item) {
        ReplyError(request, "Cannot delete news item because it could not be found.");
        return;
    }
    if (isRoot || kind == kItemFolder) {
        // The root is refused whatever privileges the client holds; for other bundles the
        // privilege decides.
        if (isRoot || !HasPrivilege(client.access, accDeleteNewsBundles)) {
            ReplyError(request, "You are not allowed to delete news bundles.");
            return;
        }
    } else if (!HasPrivilege(client.access, accDeleteNewsCategories)) {
        // Reached for whatever is not a folder, so a stray file that is no category also needs the
        // category privilege.
        ReplyError(request, "You are not allowed to delete news categories.");
        return;
    }
    try {
        DeleteToRecycleBin(*item);
    } catch (const SError&) {
        ReplyError(request, "News item could not be deleted.");
        return;
    }
    ReplyEmpty(request);
}

void CreateNewsBundle(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
    const std::string name = fields.GetText(fldFileName, kMaxNameBytes);
    auto ref = ResolveNewItem(
        server, client, request, fields, name,
        "Cannot create news bundle \xD2%#s\xD3 because the enclosing bundle could not be found.",
        "Cannot create news bundle \xD2%#s\xD3 because there is already an item or bundle with "
        "that name.");
    if (!ref) return;
    try {
        CreateFolder(*ref);
    } catch (const SError& error) {
        ReplyCaughtError(request, error, "Cannot create bundle \xD2%#s\xD3:", name);
        return;
    }
    // The reply and the log line come only after the folder exists; the failure paths above return
    // before either.
    ReplyEmpty(request);
    server.LogForClient(&client, "Create news folder \xD2%#s\xD3", name);
}

void CreateNewsCategory(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
    // The suffix is put on before the lookup, so the check for a taken name, the error texts and
    // the log line all use the file's real name: a request for "Tech" collides with an existing
    // "Tech.cnz".
    const std::string name = CategoryFileName(fields.GetText(fldNewsCategoryName, kMaxNameBytes));
    auto ref = ResolveNewItem(
        server, client, request, fields, name,
        "Cannot create news category \xD2%#s\xD3 because the enclosing bundle could not be found.",
        "Cannot create news category \xD2%#s\xD3 because there is already an item or bundle with "
        "that name.");
    if (!ref) return;
    try {
        NZCreateFile(*ref, name, "");
    } catch (const SError& error) {
        ReplyCaughtError(request, error, "Cannot create news category \xD2%#s\xD3:", name);
        return;
    }
    ReplyEmpty(request);
    server.LogForClient(&client, "Create news category \xD2%#s\xD3", name);
}

}  // namespace UNewsHandlers

void CNewsModule::Register(CDispatchTable& table) {
    using namespace UNewsHandlers;
    table.Add({txGetLegacyNews, LoggingErrors(&GetLegacyNews)});
    table.Add({txNewsCategoryList, LoggingErrors(&NewsCategoryList)});
    table.Add({txNewsArticleList,
               [this](CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
                   try {
                       NewsArticleList(server, client, request, fields, listCutsLogged_);
                   } catch (const SError& error) {  // as LoggingErrors does
                       ULogFiles::LogError(server.Folder() + "/Error Log.txt", error);
                       server.PlaySound(130);
                   }
               }});
    table.Add({txDeleteNewsItem, LoggingErrors(&DeleteNewsItem)});
    table.Add({txCreateNewsBundle, LoggingErrors(&CreateNewsBundle), false, accCreateNewsBundles,
               "You are not allowed to create news bundles."});
    table.Add({txCreateNewsCategory, LoggingErrors(&CreateNewsCategory), false,
               accCreateNewsCategories, "You are not allowed to create news categories."});
    table.Add({txNewsArticleData, LoggingErrors(&NewsArticleData), false, accReadArticles,
               "You are not allowed to read articles."});
    table.Add({txPostNewsArticle, LoggingErrors(&PostNewsArticle), false, accPostArticles,
               "You are not allowed to post articles."});
    table.Add({txDeleteNewsArticle, LoggingErrors(&DeleteNewsArticle), false, accDeleteArticles,
               "You are not allowed to delete articles."});
}
