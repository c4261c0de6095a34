#include <cerrno>
#include <climits>

#include "files/UFilePath.h"
#include "files/UFileSys.h"

// Building references from transaction paths and from the server's own path texts, and
// finding out what they designate.

namespace UFileSys {

using namespace UFilePath;

namespace {

// A wire name as a disk name for the last place of a path: a leading full stop and every
// separator (and NUL) become "-". Used by both kinds of path after the checks of each.
std::string NameToDisk(std::string_view wireName, bool replaceAllSeparators) {
    std::string name(wireName);
    if (!name.empty() && name.front() == '.') name.front() = '-';
    for (char& c : name) {
        if (c == '\\' || c == '\0' || (replaceAllSeparators && (c == '/' || c == ':'))) c = '-';
    }
    return WireToDiskName(name);
}

// A folder item of a transaction path as a disk name; none when the item cannot name a folder
// below the text so far ("." and anything holding ".." do not resolve).
std::optional<std::string> ItemToDisk(const std::string& wireItem) {
    if (wireItem.empty() || wireItem == "." || wireItem.find("..") != std::string::npos)
        return std::nullopt;
    std::string item = wireItem;
    for (char& c : item) {
        if (c == '\\' || c == '/' || c == ':' || c == '\0') c = '-';
    }
    std::string disk = WireToDiskName(item);
    if (disk.size() > NAME_MAX) return std::nullopt;
    return disk;
}

// Appends the folder items to the text; false when they cannot be appended (a bad item, an
// alias that does not lead to a folder, a path too long, a final text that is not a folder).
bool AppendItems(std::string& text, const std::vector<std::string>& items) {
    if (!text.empty() && text.back() != '/') text += '/';
    for (const std::string& item : items) {
        auto disk = ItemToDisk(item);
        if (!disk) return false;
        text += *disk;
        if (text.size() >= kMaxPathBytes) return false;
        UFileStat::SStat ls;
        if (IsAliasName(*disk) && (!LStat(text, ls) || ls.isLink)) {
            auto target = ResolveAlias(text);
            if (!target || !target->isFolder) return false;
            text = target->path;
        }
        if (text.empty() || text.back() != '/') text += '/';
        if (text.size() >= kMaxPathBytes) return false;
    }
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    return IsFolderPath(text);
}

// A framework path text (carriage-return separated, wire form) as a relative disk path.
std::string ConvertTextPath(std::string_view text) {
    if (!text.empty() && text.front() == '\r') text.remove_prefix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\r', start);
        if (end == std::string_view::npos) end = text.size();
        std::string item(text.substr(start, end - start));
        for (char& c : item) {
            if (c == '\\' || c == '/' || c == ':' || c == '\0') c = '-';
        }
        if (!item.empty() && item.front() == '.') item.front() = '-';
        AppendComponent(out, WireToDiskName(item));
        start = end + 1;
    }
    return out;
}

std::unique_ptr<SFileRef> TooLong(ResolveFlags flags, ItemKind* kindOut) {
    if (flags & (kFailIfNothing | kFailIfMissing)) {
        if (kindOut) *kindOut = kItemNothing;
        return nullptr;
    }
    RAISE(kErrFileSystem, kErrFolderNotFound);
}

// The walk of a missing text that tries "<prefix>.lnk" for each missing prefix. Returns the
// walked path when every component was found (some through aliases).
std::optional<std::string> WalkWithAliases(const std::string& text) {
    const bool absolute = !text.empty() && text.front() == '/';
    std::string walked;  // no trailing "/"; "" stands for the root of an absolute text
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('/', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view component(text.data() + pos, end - pos);
        pos = end + 1;
        if (component.empty()) continue;
        std::string next = walked;
        if (absolute || !next.empty()) next += '/';
        next += component;
        UFileStat::SStat st;
        if (LStat(next, st)) {
            walked = std::move(next);
            continue;
        }
        if (IsAliasName(component)) return std::nullopt;
        next += ".lnk";
        if (next.size() >= kMaxPathBytes) return std::nullopt;
        auto target = ResolveAlias(next);
        if (!target) return std::nullopt;
        walked = target->path == "/" ? std::string() : target->path;
    }
    if (walked.empty()) return std::string(absolute ? "/" : ".");
    if (walked.size() >= kMaxPathBytes) return std::nullopt;
    return walked;
}

// What the text designates, aliases not followed; *aliasTarget receives an alias's target.
ItemKind Classify(const std::string& text, std::optional<SAliasTarget>* aliasTarget) {
    UFileStat::SStat ls;
    if (LStat(text, ls)) {
        if (ls.isLink && IsAliasName(LastComponent(text))) {
            auto target = ResolveAlias(text);
            ItemKind kind = !target            ? kItemUnattachedAlias
                            : target->isFolder ? kItemFolderAlias
                                               : kItemFileAlias;
            if (aliasTarget) *aliasTarget = std::move(target);
            return kind;
        }
        UFileStat::SStat st;
        if (!ls.isLink) return ls.isFolder ? kItemFolder : kItemFile;
        if (Stat(text, st)) return st.isFolder ? kItemFolder : kItemFile;
        // A plain symbolic link that leads nowhere (dangling or a loop): like an alias whose
        // target cannot be found.
        return kItemUnattachedAlias;
    }
    return kItemNothing;  // the caller tells 0 from 1
}

ItemKind MissingKind(const std::string& text) {
    return IsFolderPath(ParentOf(text)) ? kItemMissing : kItemNothing;
}

// Resolution of a complete text: the kind, then the flags.
std::unique_ptr<SFileRef> Resolve(const std::string& text, ResolveFlags flags, ItemKind* kindOut) {
    if (text.size() >= kMaxPathBytes) return TooLong(flags, kindOut);
    std::string result = text;
    std::optional<SAliasTarget> target;
    ItemKind kind = Classify(text, &target);
    bool fail = false;
    if (kind == kItemNothing) {
        std::optional<std::string> walked;
        if (flags & kFollowAliases) walked = WalkWithAliases(text);
        if (walked) {
            result = *walked;
            kind = IsFolderPath(result) ? kItemFolder : kItemFile;
        } else {
            kind = MissingKind(text);
        }
    } else if (kind >= kItemFileAlias && (flags & kFollowAliases)) {
        if (kind == kItemUnattachedAlias) {
            if (!(flags & kFailIfMissing)) {
                if (kindOut) *kindOut = kind;
                RAISE(kErrFileSystem, kErrAliasTargetMissing);
            }
            fail = true;
        } else {
            result = target->path;
            kind = kind == kItemFolderAlias ? kItemFolder : kItemFile;
        }
    }
    if (kindOut) *kindOut = kind;
    if (fail) return nullptr;

    if (kind >= kItemFile) {
        if (flags & kFailIfExists) return nullptr;
        if (flags & kThrowIfExists) RAISE(kErrFileSystem, kErrItemExists);
        if (flags & kFailUnlessFile) {
            if (kind != kItemFile) return nullptr;
        } else if (flags & kThrowUnlessFile) {
            if (kind != kItemFile) RAISE(kErrFileSystem, kErrNotAFile);
        } else if (flags & kFailUnlessFolder) {
            if (kind != kItemFolder) return nullptr;
        } else if (flags & kThrowUnlessFolder) {
            if (kind != kItemFolder) RAISE(kErrFileSystem, kErrNotAFolder);
        }
    } else {
        if (kind == kItemNothing && (flags & kFailIfNothing)) return nullptr;
        if (flags & kFailIfMissing) return nullptr;
        if (flags & kThrowIfMissing) {
            if (flags & (kFailUnlessFile | kThrowUnlessFile))
                RAISE(kErrFileSystem, kErrFileNotFound);
            if (flags & (kFailUnlessFolder | kThrowUnlessFolder))
                RAISE(kErrFileSystem, kErrFolderNotFound);
            RAISE(kErrFileSystem, kErrPathNotFound);
        }
    }
    return std::make_unique<SFileRef>(Trimmed(std::move(result)));
}

}  // namespace

// ---- Building and inspecting references ----------------------------------------------------

std::unique_ptr<SFileRef> ResolvePath(SFileBase base, std::span<const uint8_t> pathItems,
                                      std::optional<std::string_view> name, ResolveFlags flags,
                                      ItemKind* kindOut) {
    std::string text = base.Ref() ? base.Ref()->path : BasePath(base.Fixed());
    if (text.size() >= kMaxPathBytes) return TooLong(flags, kindOut);
    std::vector<std::string> items = ParsePathItems(pathItems);
    std::optional<std::string> finalName;
    if (name) {
        finalName.emplace(*name);
        if (!AppendItems(text, items)) return TooLong(flags, kindOut);
    } else if (items.size() >= 2) {
        finalName = std::move(items.back());
        items.pop_back();
        if (!AppendItems(text, items)) return TooLong(flags, kindOut);
    } else if (items.size() == 1) {
        finalName = std::move(items.front());
    }
    if (finalName) {
        CheckName(*finalName);
        AppendComponent(text, NameToDisk(*finalName, false));
        if (text.size() >= kMaxPathBytes) return TooLong(flags, kindOut);
    }
    return Resolve(text, flags, kindOut);
}

std::unique_ptr<SFileRef> ResolveTextPath(SFileBase base, std::optional<std::string_view> text,
                                          std::optional<std::string_view> name, ResolveFlags flags,
                                          ItemKind* kindOut) {
    std::string path = base.Ref() ? base.Ref()->path : BasePath(base.Fixed());
    if (!base.Ref() && base.Fixed() != EFixedBase::kRoot && path.size() > kMaxBaseTextBytes)
        return TooLong(flags, kindOut);
    if (text) AppendComponent(path, ConvertTextPath(*text));
    if (name) AppendComponent(path, NameToDisk(*name, true));
    return Resolve(path, flags, kindOut);
}

ItemKind KindOf(const SFileRef& ref) {
    ItemKind kind = Classify(ref.path, nullptr);
    return kind == kItemNothing ? MissingKind(ref.path) : kind;
}

ItemKind FollowAlias(SFileRef& ref) {
    std::optional<SAliasTarget> target;
    ItemKind kind = Classify(ref.path, &target);
    if (kind == kItemNothing) return MissingKind(ref.path);
    if ((kind == kItemFileAlias || kind == kItemFolderAlias) && target) {
        RequireClosed(ref);
        ref.path = target->path;
    }
    return kind;
}
}  // namespace UFileSys
