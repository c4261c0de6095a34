#include "handlers/files/UFileHandlers.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "accounts/UAccess.h"
#include "accounts/UFileRoots.h"
#include "core/UDispatch.h"
#include "core/UReplies.h"
#include "files/UFileSys.h"
#include "files/UFolderListing.h"
#include "protocol/UFieldData.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"
#include "support/SDateStamp.h"
#include "support/SError.h"
#include "support/UByteStream.h"

namespace UFileHandlers {

namespace {

using UReplies::ReplyCaughtError;
using UReplies::ReplyEmpty;
using UReplies::ReplyError;
using UReplies::ReplyErrorFormat;
using namespace UFileSys;

// fldFilePath and fldFileNewPath are read up to this many bytes; items past it are not seen.
constexpr size_t kPathFieldMax = 2048;

// Resolution flags the handlers use.
constexpr ResolveFlags kExistingItem = kFailIfMissing;  // 0x002
constexpr ResolveFlags kExistingFolder =
    kFollowAliases | kFailUnlessFolder | kFailIfMissing;           // 0x212
constexpr ResolveFlags kNewItem = kFailIfNothing | kFailIfExists;  // 0x005
constexpr ResolveFlags kInExistingFolder = kFailIfNothing;         // 0x001

constexpr uint32_t kTypeIncomplete = FourCharCode("CVft");

// What every file request names: the client's root (found again for each request), the name
// as the client sent it and the path field.
struct SItemRequest {
    SFileRef root;
    std::string name;  // fldFileName, at most 255 bytes; "" when absent
    std::span<const uint8_t> path;

    // The name for resolution: none when the client sent none, so that the path's last item
    // names the item.
    std::optional<std::string_view> NameOrNone() const {
        if (name.empty()) return std::nullopt;
        return std::string_view(name);
    }
};

std::span<const uint8_t> PathField(const UFieldData& fields, uint16_t id) {
    std::span<const uint8_t> bytes = fields.FieldBytes(id);
    return bytes.first(bytes.size() < kPathFieldMax ? bytes.size() : kPathFieldMax);
}

SItemRequest ReadItemRequest(CServer& server, const SMyClient& client, const UFieldData& fields) {
    SItemRequest item;
    item.root = UFileRoots::FilesRoot(server.Folder(), client.accountLogin);
    item.name = fields.GetText(fldFileName, kMaxNameBytes);
    item.path = PathField(fields, fldFilePath);
    return item;
}

// The item the request names, aliases not followed; none when it does not exist. A request
// that comes out at the client's root itself (an empty name and path, or a path that leads
// back to it) names nothing: the root is never deleted, renamed, moved or aliased.
std::unique_ptr<SFileRef> ResolveItem(const SItemRequest& item) {
    auto ref = ResolvePath(item.root, item.path, item.NameOrNone(), kExistingItem);
    if (ref && IsSameItem(*ref, item.root)) return nullptr;
    return ref;
}

bool IsFolderKind(ItemKind kind) { return kind == kItemFolder || kind == kItemFolderAlias; }

// The privilege an operation takes on this kind of item (folders and aliases to folders one,
// everything else the other). Without it the refusal is the reply and the answer is false.
bool MayDo(const SMyClient& client, SRequest& request, bool folder, int folderBit,
           const char* folderRefusal, int fileBit, const char* fileRefusal) {
    if (HasPrivilege(client.access, folder ? folderBit : fileBit)) return true;
    ReplyError(request, folder ? folderRefusal : fileRefusal);
    return false;
}

// ASCII letters lowered, as drop-box names are compared.
bool ContainsDropBox(std::string_view name) {
    std::string lowered(name);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered.find("drop box") != std::string::npos;
}

// At least four bytes ending in ".lnk" in any letter case (the rename rule; the file layer's
// own test wants a name longer than the extension).
bool EndsInLnk(std::string_view name) {
    if (name.size() < 4) return false;
    std::string_view ext = name.substr(name.size() - 4);
    return ext[0] == '.' && (ext[1] | 0x20) == 'l' && (ext[2] | 0x20) == 'n' &&
           (ext[3] | 0x20) == 'k';
}

std::string CodeBytes(uint32_t code) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<char>(code >> (24 - 8 * i));
    return bytes;
}

void AddCode(UFieldData& fields, uint16_t id, uint32_t code) {
    fields.AddText(id, CodeBytes(code));
}

void AddDate(UFieldData& fields, uint16_t id, const SDateStamp& date) {
    SByteWriter out(UDateStamp::kWireSize);
    UDateStamp::Write(out, date);
    fields.AddBytes(id, out.Buffer());
}

// The kind texts of the information reply.
std::string TypeText(uint32_t type) {
    switch (type) {
        case FourCharCode("CVbm"):
            return "Corvane Bookmark";
        case FourCharCode("CVft"):
            return "Incomplete File";
        case FourCharCode("SITD"):
            return "StuffIt Archive";
        case FourCharCode("TEXT"):
            return "Text File";
        default:
            return CodeBytes(type);
    }
}

std::string CreatorText(uint32_t creator) {
    switch (creator) {
        case FourCharCode("CRVC"):
            return "Corvane";
        case FourCharCode("SIT!"):
            return "StuffIt";
        case FourCharCode("ttxt"):
            return "SimpleText";
        default:
            return CodeBytes(creator);
    }
}

// fldFileNameWithInfo: type, creator, size, reserved (4 bytes each), name script (2), name
// length (2), name.
void AddListEntry(UFieldData& fields, const SListingEntry& entry) {
    SByteWriter out(20 + entry.name.size());
    out.U32(entry.type);
    out.U32(entry.creator);
    out.U32(entry.size);
    out.U32(0);
    out.U16(0);
    out.U16(static_cast<uint16_t>(entry.name.size()));
    out.Text(entry.name);
    fields.AddBytes(fldFileNameWithInfo, out.Buffer());
}

}  // namespace

void AddListEntries(UFieldData& reply, const std::vector<SListingEntry>& entries, bool dropBox) {
    // A field list holds at most 65535 fields; a larger folder is listed that far. Counted
    // here: the container's own count is rebuilt after every added field.
    size_t added = 0;
    for (const SListingEntry& entry : entries) {
        if (dropBox && entry.type != kTypeIncomplete) continue;
        if (added == 0xFFFF) break;
        AddListEntry(reply, entry);
        ++added;
    }
}

void GetFileList(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
    SItemRequest item = ReadItemRequest(server, client, fields);
    SFileRef folder = item.root;
    bool dropBox = false;
    if (item.path.size() > 5) {
        auto found = ResolvePath(item.root, item.path, std::nullopt, kExistingFolder);
        if (!found) {
            ReplyError(request,
                       "Cannot get file list because the specified folder could not be found.");
            return;
        }
        // The resolved folder is the target for an alias, so its name is the target's; a plain
        // symbolic link stands for its target too.
        dropBox = !HasPrivilege(client.access, accAccessDropBoxes) &&
                  (ContainsDropBox(Name(*found)) || ContainsDropBox(RealName(*found)));
        folder = std::move(*found);
    }
    UFieldData reply;
    AddListEntries(reply, ListFolder(folder), dropBox);
    UReplies::Reply(request, reply);
}

void GetFileInfo(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
    static constexpr const char* kMissing =
        "Cannot get info because there is no file/folder named \xD2%#s\xD3.";
    SItemRequest item = ReadItemRequest(server, client, fields);
    auto ref = ResolvePath(item.root, item.path, item.NameOrNone(), kExistingItem);
    if (!ref) {
        ReplyErrorFormat(request, kMissing, item.name);
        return;
    }
    SFileRef target = *ref;
    const ItemKind kind = FollowAlias(target);
    UFieldData reply;
    switch (kind) {
        case kItemNothing:
        case kItemMissing:
            ReplyErrorFormat(request, kMissing, item.name);
            return;
        case kItemFile:
        case kItemFileAlias: {
            const STypeAndCreator codes = TypeAndCreatorOf(target);
            AddCode(reply, fldFileType, codes.type);
            reply.AddText(fldFileTypeString, kind == kItemFileAlias
                                                 ? CodeBytes(codes.type) + " (alias)"
                                                 : TypeText(codes.type));
            reply.AddText(fldFileCreatorString, CreatorText(codes.creator));
            reply.AddInteger(fldFileSize, Size(target));
            break;
        }
        case kItemFolder:
        case kItemFolderAlias:
            reply.AddText(fldFileTypeString, kind == kItemFolder ? "Folder" : "Folder Alias");
            reply.AddText(fldFileCreatorString, "n/a");
            AddCode(reply, fldFileType, kTypeFolder);
            break;
        case kItemUnattachedAlias:
            reply.AddText(fldFileTypeString, "Unattached Alias");
            reply.AddText(fldFileCreatorString, "n/a");
            AddCode(reply, fldFileType, kTypeAlias);
            break;
    }
    reply.AddText(fldFileName, Name(*ref));
    if (kind != kItemUnattachedAlias) {
        const SFileDates dates = DatesOf(target);
        AddDate(reply, fldFileCreateDate, dates.created);
        AddDate(reply, fldFileModifyDate, dates.modified);
    }
    // An empty field is not sent: an item without a comment gets no fldFileComment.
    if (kind != kItemUnattachedAlias) {
        const std::string comment = GetComment(target);
        if (!comment.empty()) reply.AddText(fldFileComment, comment);
    }
    UReplies::Reply(request, reply);
}

void SetFileInfo(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
    static constexpr const char* kMissing =
        "Cannot set info because there is no file/folder named \xD2%#s\xD3.";
    SItemRequest item = ReadItemRequest(server, client, fields);
    auto ref = ResolveItem(item);
    if (!ref) {
        ReplyErrorFormat(request, kMissing, item.name);
        return;
    }
    const std::string currentName = Name(*ref);
    // The name the request gave the item: fldFileName, or the path's last item.
    const std::string& givenName = item.name.empty() ? currentName : item.name;
    const bool wasAliasName = EndsInLnk(givenName);
    SFileRef target = *ref;
    const ItemKind kind = FollowAlias(target);
    if (kind == kItemNothing || kind == kItemMissing) {
        ReplyErrorFormat(request, kMissing, item.name);
        return;
    }
    const bool folder = IsFolderKind(kind);
    try {
        if (kind != kItemUnattachedAlias && fields.HasField(fldFileComment)) {
            if (!MayDo(client, request, folder, accSetCommentsForFolders,
                       "You are not allowed set comments for folders.", accSetCommentsForFiles,
                       "You are not allowed set comments for files."))
                return;
            std::string comment = fields.GetText(fldFileComment, kMaxCommentBytes);
            if (comment.size() == 1 && comment[0] == '\0') comment.clear();
            // An alias's comment is its target's: Linux keeps no user attributes on links.
            try {
                SetComment(target, comment);
            } catch (const SError& error) {
                if (!IsCommentUnsupported(error)) throw;
                ReplyError(request, "Comments cannot be kept on this server.");
                return;
            }
        }
        const std::string newName = fields.GetText(fldFileNewName, kMaxNameBytes);
        if (newName.empty() || newName == givenName) {
            ReplyEmpty(request);
            return;
        }
        if (!MayDo(client, request, folder, accRenameFolders,
                   "You are not allowed to rename folders.", accRenameFiles,
                   "You are not allowed to rename files."))
            return;
        if (!HasPrivilege(client.access, accAccessDropBoxes) && ContainsDropBox(currentName)) {
            ReplyError(request, "You are not allowed to rename drop boxes.");
            return;
        }
        const std::string sanitized = SanitizeName(newName);
        if (!wasAliasName && EndsInLnk(sanitized)) {
            ReplyError(request, "You are not allowed to hack servers.");
            return;
        }
        // The item itself takes the name: an alias is renamed, not its target.
        RenameItem(*ref, sanitized);
    } catch (const SError& error) {
        ReplyCaughtError(request, error, "Cannot set info for \xD2%#s\xD3:", item.name);
        return;
    }
    ReplyEmpty(request);
}

void MoveFile(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
    SItemRequest item = ReadItemRequest(server, client, fields);
    auto ref = ResolveItem(item);
    if (!ref) {
        ReplyErrorFormat(request, "Cannot move because there is no file/folder named \xD2%#s\xD3.",
                         item.name);
        return;
    }
    if (!MayDo(client, request, IsFolderKind(KindOf(*ref)), accMoveFolders,
               "You are not allowed to move folders.", accMoveFiles,
               "You are not allowed to move files."))
        return;
    auto destination =
        ResolvePath(item.root, PathField(fields, fldFileNewPath), std::nullopt, kExistingFolder);
    if (!destination) {
        ReplyErrorFormat(request,
                         "Cannot move \xD2%#s\xD3 because the destination folder could not be "
                         "found.",
                         item.name);
        return;
    }
    try {
        MoveInto(*ref, *destination);
    } catch (const SError& error) {
        if (error.type == kErrFileSystem && error.id == kErrItemExists) {
            ReplyErrorFormat(request,
                             "Cannot move \xD2%#s\xD3 because there is already a file/folder in "
                             "the destination folder with the same name.",
                             item.name);
        } else if (error.type == kErrFileSystem && error.id == kErrNotSameDisk) {
            ReplyErrorFormat(request, "Cannot move \xD2%#s\xD3 between different disks.",
                             item.name);
        } else {
            ReplyCaughtError(request, error, "Cannot move \xD2%#s\xD3:", item.name);
        }
        return;
    }
    ReplyEmpty(request);
    server.LogForClient(&client, "Move \xD2%#s\xD3", item.name);
}

void DeleteFile(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
    SItemRequest item = ReadItemRequest(server, client, fields);
    auto ref = ResolveItem(item);
    if (!ref) {
        ReplyErrorFormat(request,
                         "Cannot delete \xD2%#s\xD3 because it does not exist or cannot be found.",
                         item.name);
        return;
    }
    if (!MayDo(client, request, IsFolderKind(KindOf(*ref)), accDeleteFolders,
               "You are not allowed to delete folders.", accDeleteFiles,
               "You are not allowed to delete files."))
        return;
    try {
        // An alias goes itself, not its target; a folder goes with its contents.
        DeleteToRecycleBin(*ref);
    } catch (const SError& error) {
        ReplyCaughtError(request, error, "Cannot delete \xD2%#s\xD3:", item.name);
        return;
    }
    ReplyEmpty(request);
    server.LogForClient(&client, "Delete \xD2%#s\xD3", item.name);
}

void NewFolder(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
    SItemRequest item = ReadItemRequest(server, client, fields);
    ItemKind kind = kItemNothing;
    auto ref = ResolvePath(item.root, item.path, item.NameOrNone(), kNewItem, &kind);
    if (!ref) {
        if (kind != kItemNothing) {
            ReplyErrorFormat(request,
                             "Cannot create folder \xD2%#s\xD3 because there is already a file "
                             "or folder with that name.",
                             item.name);
        } else {
            ReplyErrorFormat(request,
                             "Cannot create folder \xD2%#s\xD3 because the enclosing folder "
                             "could not be found.",
                             item.name);
        }
        return;
    }
    try {
        CreateFolder(*ref);
    } catch (const SError& error) {
        ReplyCaughtError(request, error, "Cannot create folder \xD2%#s\xD3:", item.name);
        return;
    }
    ReplyEmpty(request);
    server.LogForClient(&client, "Create folder \xD2%#s\xD3", item.name);
}

void MakeFileAlias(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
    SItemRequest item = ReadItemRequest(server, client, fields);
    auto source = ResolveItem(item);
    if (!source) {
        ReplyErrorFormat(request,
                         "Cannot make alias because there is no file/folder named \xD2%#s\xD3.",
                         item.name);
        return;
    }
    // The alias is named after the item: by the name sent, or by the path's last item.
    const std::string aliasName = item.name.empty() ? Name(*source) : item.name;
    auto alias = ResolvePath(item.root, PathField(fields, fldFileNewPath),
                             std::string_view(aliasName), kInExistingFolder);
    if (!alias) {
        ReplyErrorFormat(request,
                         "Cannot make alias of \xD2%#s\xD3 because the destination folder could "
                         "not be found.",
                         item.name);
        return;
    }
    try {
        MakeAliasOf(*alias, *source);
    } catch (const SError& error) {
        ReplyCaughtError(request, error, "Cannot make alias of \xD2%#s\xD3:", item.name);
        return;
    }
    ReplyEmpty(request);
    server.LogForClient(&client, "Alias \xD2%#s\xD3", item.name);
}

}  // namespace UFileHandlers

void CFilesModule::Register(CDispatchTable& table) {
    using namespace UFileHandlers;
    table.Add({txGetFileList, LoggingErrors(&GetFileList)});
    table.Add({txDeleteFile, LoggingErrors(&DeleteFile)});
    table.Add({txNewFolder, LoggingErrors(&NewFolder), false, accCreateFolders,
               "You are not allowed to create folders."});
    table.Add({txGetFileInfo, LoggingErrors(&GetFileInfo)});
    table.Add({txSetFileInfo, LoggingErrors(&SetFileInfo)});
    table.Add({txMoveFile, LoggingErrors(&MoveFile)});
    table.Add({txMakeFileAlias, LoggingErrors(&MakeFileAlias), false, accMakeAliases,
               "You are not allowed to make aliases."});
}
