// The commands on the shared file tree: browsing, transfers and changes.
#include <sys/stat.h>

#include "client/CClientError.h"
#include "client/UClientCommands.h"
#include "client/UClientTransfers.h"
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

// Turns each command's words into requests on the shared file tree and prints what comes back,
// leaving file contents to UClientTransfers. Remote paths are parsed into a folder and a last
// name, and ItemFields packs the two for requests about a single item. A request that must succeed
// goes through Request with the text for a refusal; where a refusal is itself an answer, as in
// IsFolder and the per-item lookups of Ls, Start and Await are used and ok is tested. Nothing is
// kept between commands, and FileCommands is the one function visible outside.
constexpr uint32_t kFolderCode = 0x666C6472;  // "fldr"

// The path for messages, converted to UTF-8: the parts "Docs" and "a.txt" give "/Docs/a.txt", and
// no parts at all give "/".
std::string Shown(const SRemotePath& p) {
    std::string text;
    for (const std::string& part : p.All()) text += "/" + MacRomanToUtf8(part);
    return text.empty() ? "/" : text;
}

// A request naming an item: its name and the path of its folder.
UFieldData ItemFields(const SRemotePath& p) {
    // The root has no name of its own, so it cannot fill the name field. The callers lean on this
    // check and do not repeat it.
    if (p.name.empty()) FailUsage("the shared root itself cannot be named here");
    UFieldData f;
    f.AddText(fldFileName, p.name);
    f.AddBytes(fldFilePath, UClientWire::EncodePath(p.folder));
    return f;
}

// Callers take a year of 0 in the result to mean that there is no date to show.
SDateStamp DateOf(const UFieldData& f, uint16_t id) {
    SByteReader in(f.FieldBytes(id));
    return UDateStamp::Read(in);
}

// Fewer than four bytes, an absent type included, count as code 0, which never equals kFolderCode;
// bytes after the fourth are ignored.
uint32_t CodeOf(std::span<const uint8_t> bytes) {
    return bytes.size() >= 4 ? LoadU32(bytes.data()) : 0;
}

// Asks the server, since a path alone does not tell a file from a folder. The root is a folder
// without asking. A refusal gives false rather than ending the command, so false means "a file, or
// nothing that can be looked up"; Mv builds on that.
bool IsFolder(CClientSession& session, const SRemotePath& p) {
    if (p.name.empty()) return true;
    UFieldData f = ItemFields(p);
    CClientSession::SReply r = session.Await(session.Start(txGetFileInfo, f));
    return r.ok && CodeOf(r.fields.FieldBytes(fldFileType)) == kFolderCode;
}

// The first column of a text listing. An alias gets 'l' only when IsUnattachedAlias holds; other
// items that are not folders show '-'.
char KindChar(const UClientWire::SFileEntry& e) {
    if (e.IsFolder()) return 'd';
    if (e.IsUnattachedAlias()) return 'l';
    return '-';
}

// Lists in two rounds: the folder's entries first, then one information request per entry for its
// date. Lines are printed in the order of the server's listing, as each answer is awaited.
void Ls(SCommandContext& c) {
    SRemotePath folder = ParseRemotePath(c.args.empty() ? "" : c.args[0]);
    // The whole path is the folder to list, its last name included, so ItemFields is not used and
    // the root works too.
    std::vector<std::string> items = folder.All();
    UFieldData list;
    list.AddBytes(fldFilePath, UClientWire::EncodePath(items));
    UFieldData reply = c.session.Request(txGetFileList, list, "cannot list " + Shown(folder));
    std::vector<UClientWire::SFileEntry> entries;
    // Field positions count from 1. Other fields and entries that do not decode are passed over,
    // so an index into entries is not a field position.
    for (uint32_t i = 1; i <= reply.GetFieldCount(); ++i) {
        if (reply.GetFieldIdAt(i) != fldFileNameWithInfo) continue;
        if (auto e = UClientWire::DecodeFileEntry(reply.FieldBytesAt(i))) entries.push_back(*e);
    }
    // The listing has no dates: one information request per item, all sent before the first
    // answer is read.
    std::vector<uint32_t> ids;
    for (const auto& e : entries) {
        UFieldData f;
        // The name goes back in the encoding it arrived in; FromWire is applied later, for
        // printing only.
        f.AddText(fldFileName, e.name);
        f.AddBytes(fldFilePath, UClientWire::EncodePath(items));
        ids.push_back(c.session.Start(txGetFileInfo, f));
    }
    // ids[i] belongs to entries[i], because the loop above pushes exactly one id per entry.
    // Anything that skips an entry there must keep the two in step.
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        CClientSession::SReply info = c.session.Await(ids[i]);
        // An item whose information is refused still gets its line, with an empty date, so one
        // refusal does not end the listing.
        SDateStamp modified = info.ok ? DateOf(info.fields, fldFileModifyDate) : SDateStamp{};
        std::string name = FromWire(e.name);
        if (c.options.json) {
            const char* kind = e.IsFolder() ? "folder" : e.IsUnattachedAlias() ? "alias" : "file";
            std::string line = "{\"name\":" + JsonString(name) + ",\"kind\":\"" + kind +
                               "\",\"type\":" + JsonString(UClientWire::FourCCText(e.type)) +
                               ",\"creator\":" + JsonString(UClientWire::FourCCText(e.creator)) +
                               (e.IsFolder() ? ",\"items\":" : ",\"size\":") +
                               std::to_string(e.size);
            // The key is left out when there is no date, so readers of the JSON must treat
            // "modified" as optional.
            if (modified.year)
                line += ",\"modified\":" + JsonString(UClientWire::FormatDateIso(modified, true));
            c.Print(line + "}");
            continue;
        }
        // For a folder the size field holds a count of items: 1 prints "1 item", 3 prints "3
        // items", while a file of 3 bytes prints just "3".
        std::string size = e.IsFolder()
                               ? std::to_string(e.size) + (e.size == 1 ? " item" : " items")
                               : std::to_string(e.size);
        std::string creator =
            e.IsFolder() || e.creator == 0 ? "----" : UClientWire::FourCCText(e.creator);
        // Holds only the fixed columns, 44 characters when each value fits its width
        // (1+1+4+1+4+1+12+2+16+2). The name is joined on afterwards as a string, so its length is
        // not bound by this buffer.
        char head[96];
        std::snprintf(head, sizeof head, "%c %-4s %-4s %12s  %-16s  ", KindChar(e),
                      UClientWire::FourCCText(e.type).c_str(), creator.c_str(), size.c_str(),
                      UClientWire::FormatDate(modified, true).c_str());
        c.Print(head + name + (e.IsFolder() ? "/" : ""));
    }
}

void Info(SCommandContext& c) {
    SRemotePath p = ParseRemotePath(c.args[0]);
    UFieldData f = ItemFields(p);
    UFieldData r = c.session.Request(txGetFileInfo, f, "cannot get information on " + Shown(p));
    std::string name = FromWire(r.GetText(fldFileName));
    std::string kind = FromWire(r.GetText(fldFileTypeString));
    std::string creator = FromWire(r.GetText(fldFileCreatorString));
    std::string type = UClientWire::FourCCText(CodeOf(r.FieldBytes(fldFileType)));
    // Remembers whether the size was sent at all, so that an absent size is left out instead of
    // being shown as 0.
    bool hasSize = r.HasField(fldFileSize);
    SDateStamp created = DateOf(r, fldFileCreateDate);
    SDateStamp modified = DateOf(r, fldFileModifyDate);
    std::string comment = FromWire(r.GetText(fldFileComment, 65535));
    if (c.options.json) {
        std::string line = "{\"name\":" + JsonString(name) + ",\"kind\":" + JsonString(kind) +
                           ",\"type\":" + JsonString(type) + ",\"creator\":" + JsonString(creator);
        if (hasSize) line += ",\"size\":" + std::to_string(r.GetInteger(fldFileSize));
        // Dates without a year are left out in both output forms, while an empty comment is
        // dropped only from the text form: the JSON always has the "comment" key.
        if (created.year)
            line += ",\"created\":" + JsonString(UClientWire::FormatDateIso(created, true));
        if (modified.year)
            line += ",\"modified\":" + JsonString(UClientWire::FormatDateIso(modified, true));
        line += ",\"comment\":" + JsonString(comment) + "}";
        c.Print(line);
        return;
    }
    c.Print("Name:     " + name);
    c.Print("Kind:     " + kind);
    c.Print("Type:     " + type);
    c.Print("Creator:  " + creator);
    if (hasSize) c.Print("Size:     " + std::to_string(r.GetInteger(fldFileSize)) + " bytes");
    if (created.year) c.Print("Created:  " + UClientWire::FormatDate(created, true));
    if (modified.year) c.Print("Modified: " + UClientWire::FormatDate(modified, true));
    if (!comment.empty()) c.Print("Comment:  " + comment);
}

// stat follows symbolic links, so a link to a folder counts as one. A missing path or a failed
// stat gives false.
bool LocalIsFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where a download lands: DEST, or DEST/NAME when DEST is a folder, or ./NAME.
std::string LocalTarget(const SRemotePath& remote, const std::vector<std::string>& args) {
    std::string name = MacRomanToUtf8(remote.name);
    // Checked before DEST is looked at, so a rejected name stops the command even when DEST
    // supplies a different file name.
    if (!UClientWire::IsSafeLocalName(remote.name)) FailUsage("bad name " + name);
    if (args.size() < 2) return name;
    // For "get Docs/a.txt out": when out is an existing folder the result is "out/a.txt",
    // otherwise the file itself is called "out".
    if (LocalIsFolder(args[1])) return args[1] + "/" + name;
    return args[1];
}

void Get(SCommandContext& c) {
    SRemotePath remote = ParseRemotePath(c.args[0]);
    std::string local = LocalTarget(remote, c.args);
    auto r = UClientTransfers::GetFile(c.session, remote, local, c.options.raw, c.progress);
    // A resumedFrom of 0 means the transfer began at the first byte, and no note is written.
    if (r.resumedFrom) c.Note("resumed " + local + " from byte " + std::to_string(r.resumedFrom));
}

// The last part of a local path, ignoring slashes at the end: "pics/cats/" becomes "pics/cats" and
// gives "cats", and "a.txt" gives itself. The loop stops at one character, so "/" stays "/" and
// gives an empty name.
std::string LocalName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

void Put(SCommandContext& c) {
    // The optional second word is taken whole as a folder, with the root as default. It cannot
    // rename the upload: the file keeps its local name.
    SRemotePath dest = ParseRemotePath(c.args.size() > 1 ? c.args[1] : "");
    std::string wire = UClientWire::NameToWire(LocalName(c.args[0]));
    auto r = UClientTransfers::PutFile(c.session, c.args[0], dest.All(), wire, c.progress);
    if (r.resumedFrom)
        c.Note("resumed " + c.args[0] + " from byte " + std::to_string(r.resumedFrom));
}

// getdir PATH [DEST]: DEST is the local folder itself (made when missing, filled when there),
// so the same command again finishes what a cut one left.
void GetDir(SCommandContext& c) {
    SRemotePath remote = ParseRemotePath(c.args[0]);
    if (!UClientWire::IsSafeLocalName(remote.name)) FailUsage("getdir needs the path of a folder");
    // Unlike get, DEST is not joined with the remote name: "getdir Docs out" fills out itself, not
    // out/Docs.
    std::string local = c.args.size() > 1 ? c.args[1] : MacRomanToUtf8(remote.name);
    auto r = UClientTransfers::GetFolder(c.session, remote, local, c.progress);
    c.Note(std::to_string(r.files) + " files received (" + std::to_string(r.resumed) +
           " resumed), " + std::to_string(r.skipped) + " already here, " +
           std::to_string(r.folders) + " folders");
}

void PutDir(SCommandContext& c) {
    // Tested before anything is sent, so a plain file or a missing path ends as a usage error.
    if (!LocalIsFolder(c.args[0])) FailUsage(c.args[0] + " is not a folder");
    SRemotePath dest = ParseRemotePath(c.args.size() > 1 ? c.args[1] : "");
    // LocalName drops slashes at the end, so "photos" and "photos/" are sent under the same name.
    std::string wire = UClientWire::NameToWire(LocalName(c.args[0]));
    auto r = UClientTransfers::PutFolder(c.session, c.args[0], dest.All(), wire, c.progress);
    c.Note(std::to_string(r.files) + " files sent, " + std::to_string(r.skipped) +
           " already there, " + std::to_string(r.folders) + " folders made");
}

// The last part is the new folder's name and the parts before it are its parent: "A/B" asks for B
// inside A.
void Mkdir(SCommandContext& c) {
    SRemotePath p = ParseRemotePath(c.args[0]);
    UFieldData f = ItemFields(p);
    c.session.Request(txNewFolder, f, "cannot make " + Shown(p));
}

// One request covers a file or a folder, without looking first which it is and without asking the
// user to confirm.
void Rm(SCommandContext& c) {
    SRemotePath p = ParseRemotePath(c.args[0]);
    UFieldData f = ItemFields(p);
    c.session.Request(txDeleteFile, f, "cannot delete " + Shown(p));
}

// The second path is the folder that receives the alias, so all its parts go into fldFileNewPath.
// No name for the alias is sent.
void Ln(SCommandContext& c) {
    SRemotePath p = ParseRemotePath(c.args[0]);
    SRemotePath dest = ParseRemotePath(c.args[1]);
    UFieldData f = ItemFields(p);
    f.AddBytes(fldFileNewPath, UClientWire::EncodePath(dest.All()));
    c.session.Request(txMakeFileAlias, f, "cannot make an alias of " + Shown(p));
}

// Uses the same transaction as the rename in Mv; the field added to the item's name and path, here
// fldFileComment, makes the difference.
void Comment(SCommandContext& c) {
    SRemotePath p = ParseRemotePath(c.args[0]);
    UFieldData f = ItemFields(p);
    std::string text = UClientWire::ToWire(c.args[1]);
    // An empty comment goes as one zero byte, which the server takes as "no comment".
    if (text.empty()) text.push_back('\0');
    f.AddText(fldFileComment, text);
    c.session.Request(txSetFileInfo, f, "cannot set the comment of " + Shown(p));
}

// mv SRC DEST: into DEST when it is a folder; otherwise to DEST's folder (a move) under
// DEST's name (a rename); one or both steps.
void Mv(SCommandContext& c) {
    SRemotePath from = ParseRemotePath(c.args[0]);
    SRemotePath to = ParseRemotePath(c.args[1]);
    std::vector<std::string> destFolder;
    std::string newName = from.name;
    // With B a folder, "mv A/x B" only moves. With no item at B/y, "mv A/x B/y" moves to B and
    // then renames to y, and "mv A/x A/y" only renames.
    if (IsFolder(c.session, to)) {
        destFolder = to.All();
    } else {
        destFolder = to.folder;
        newName = to.name;
    }
    // Follows the item between the two steps: after the move it lies in destFolder under its old
    // name, and the rename must address it there.
    SRemotePath current = from;
    if (destFolder != from.folder) {
        UFieldData f = ItemFields(from);
        f.AddBytes(fldFileNewPath, UClientWire::EncodePath(destFolder));
        c.session.Request(txMoveFile, f, "cannot move " + Shown(from));
        current.folder = destFolder;
    }
    if (newName != current.name) {
        UFieldData f = ItemFields(current);
        f.AddText(fldFileNewName, newName);
        c.session.Request(txSetFileInfo, f, "cannot rename " + Shown(current));
    }
}

}  // namespace

// The two numbers are the least and most words a command takes. The functions index args on the
// strength of the minimum: Ln reads args[1] unchecked because ln demands two, while Ls tests for
// an empty list because ls allows none. Change a number and its function together.
std::vector<SClientCommand> FileCommands() {
    return {
        {"ls", "[PATH]", 0, 1, "list a folder (kind, codes, size, date, name)", Ls},
        {"info", "PATH", 1, 1, "show a file's or folder's information", Info},
        {"get", "PATH [DEST]", 1, 2, "download a file (resumes DEST.part; --raw)", Get},
        {"put", "FILE [FOLDER]", 1, 2, "upload a file (resumes the server's partial file)", Put},
        {"getdir", "PATH [DEST]", 1, 2, "download a folder with everything in it", GetDir},
        {"putdir", "DIR [FOLDER]", 1, 2, "upload a folder, file by file", PutDir},
        {"mkdir", "PATH", 1, 1, "make a folder", Mkdir},
        {"mv", "PATH DEST", 2, 2, "move into a folder, or rename", Mv},
        {"rm", "PATH", 1, 1, "delete a file or folder (also: remove)", Rm},
        {"ln", "PATH FOLDER", 2, 2, "make an alias of PATH in FOLDER", Ln},
        {"comment", "PATH TEXT", 2, 2, "set the comment of a file or folder", Comment},
    };
}
