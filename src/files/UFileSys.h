// UFileSys: the server's file-system layer.
//
// Files and folders are named by SFileRef references. A reference holds a POSIX path in the
// disk's encoding (UTF-8) and, while the file is open, its descriptor. References are built
// from the path items that travel in transactions (ResolvePath) or from path texts that the
// server composes itself (ResolveTextPath); both start from a base: another reference, the
// server folder, the temporary folder or the file-system root.
//
// Names crossing this interface are in the wire's character set (Mac OS Roman); they are
// converted to UTF-8 on the way to the disk and back (WireToDiskName, DiskToWireName).
//
// Aliases are symbolic links whose name ends in ".lnk" (any letter case, name longer than four
// characters). Their content is the target path (a relative one is taken from the link's
// folder). A chain of aliases is followed up to kMaxAliasChain links; a longer chain, a loop or
// a missing target makes an unattached alias. Symbolic links not named ".lnk" are followed by
// the kernel like the items they point to.
//
// Every failure is thrown as an SError, mostly of class 4 (file system); system calls fail
// through the errno mapping (RaiseSystem). Nothing a client sends can make a path leave the base
// it was resolved from, except through an alias the operator made: client names are checked
// (separators "/", "\" and ":", NUL, "..", trailing full stop) and path items that hold ".." do
// not resolve.
//
// Single thread; no locks are taken in memory. Files opened for writing that deny others
// writing carry advisory open-file-description locks, so that the server's own second writer
// gets kErrItemInUse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// State attached to an open reference while it is sent or received in flattened form. The
// flattening unit derives its states from this; the reference owns them and frees them on
// Close or destruction.
class CFileState {
public:
    virtual ~CFileState() = default;
};

// One reference to a file or folder. Copying copies the path only (no descriptor, no states);
// moving moves everything. Destruction closes the descriptor (releasing its locks) and frees
// the states.
class SFileRef {
public:
    SFileRef() = default;
    explicit SFileRef(std::string diskPath) : path(std::move(diskPath)) {}
    SFileRef(const SFileRef& other) : path(other.path) {}
    SFileRef& operator=(const SFileRef& other);
    SFileRef(SFileRef&& other) noexcept;
    SFileRef& operator=(SFileRef&& other) noexcept;
    ~SFileRef();

    bool IsOpen() const { return fd >= 0; }

    int fd = -1;       // the open descriptor, or -1
    std::string path;  // full path on disk (UTF-8), no trailing "/" except for "/" itself
    std::unique_ptr<CFileState> flatten;    // present while the file is sent flattened
    std::unique_ptr<CFileState> unflatten;  // present while an upload is written into it
};

namespace UFileSys {

// ---- Kinds and flags -------------------------------------------------------------------------

// What a path designates after resolution.
enum ItemKind : uint8_t {
    kItemNothing = 0,          // neither the item nor its enclosing folder exists
    kItemMissing = 1,          // the item does not exist, its enclosing folder does
    kItemFile = 2,             // a file (also an alias to a file, when aliases are followed)
    kItemFolder = 3,           // a folder (also an alias to a folder, when followed)
    kItemFileAlias = 4,        // an alias whose target is a file (not followed)
    kItemFolderAlias = 5,      // an alias whose target is a folder (not followed)
    kItemUnattachedAlias = 6,  // an alias whose target cannot be found
};

// What resolution requires, refuses or follows. To fail is to return no reference (reporting
// the kind when asked); to throw is to raise an SError.
using ResolveFlags = uint32_t;
inline constexpr ResolveFlags kFailIfNothing = 0x001;      // fail for kind 0
inline constexpr ResolveFlags kFailIfMissing = 0x002;      // fail for kinds 0 and 1
inline constexpr ResolveFlags kFailIfExists = 0x004;       // fail for kinds 2..6
inline constexpr ResolveFlags kFailUnlessFile = 0x008;     // existing item must be kind 2
inline constexpr ResolveFlags kFailUnlessFolder = 0x010;   // existing item must be kind 3
inline constexpr ResolveFlags kThrowIfMissing = 0x020;     // throw for kinds 0 and 1
inline constexpr ResolveFlags kThrowIfExists = 0x040;      // throw kErrItemExists for kinds 2..6
inline constexpr ResolveFlags kThrowUnlessFile = 0x080;    // throw kErrNotAFile unless kind 2
inline constexpr ResolveFlags kThrowUnlessFolder = 0x100;  // throw kErrNotAFolder unless kind 3
inline constexpr ResolveFlags kFollowAliases = 0x200;      // designate an alias's target

// Limits.
inline constexpr size_t kMaxPathBytes = 4096;      // a path text must stay below this
inline constexpr size_t kMaxBaseTextBytes = 2048;  // server/temp folder base for text paths
inline constexpr size_t kMaxNameBytes = 255;       // wire bytes of one name
inline constexpr int kMaxAliasChain = 8;           // aliases followed in a row

// ---- Bases -----------------------------------------------------------------------------------

enum class EFixedBase : uint8_t {
    kServerFolder,  // the folder of Prefs, Users/, Files/, News/ (the working directory at start)
    kTempFolder,    // the system's temporary folder
    kRoot,          // the file-system root "/"
};

// The start of a path: a reference's path or one of the fixed bases. Built implicitly from
// either; a reference must outlive the base built from it.
class SFileBase {
public:
    SFileBase(const SFileRef& ref) : ref_(&ref) {}  // NOLINT(google-explicit-constructor)
    SFileBase(EFixedBase fixed) : fixed_(fixed) {}  // NOLINT(google-explicit-constructor)
    const SFileRef* Ref() const { return ref_; }
    EFixedBase Fixed() const { return fixed_; }

private:
    const SFileRef* ref_ = nullptr;
    EFixedBase fixed_ = EFixedBase::kServerFolder;
};

// The server folder. Set once at start-up (and by tests, to a temporary folder); made absolute.
// Unset, it is the working directory at the first call.
void SetServerFolder(const std::string& diskPath);
const std::string& ServerFolder();
// The temporary folder: $TMPDIR or /tmp unless a test set another.
void SetTempFolder(const std::string& diskPath);
const std::string& TempFolder();
// The disk path of a fixed base.
std::string BasePath(EFixedBase base);

// ---- Names -----------------------------------------------------------------------------------

// The one place where names change between the wire (Mac OS Roman) and the disk (UTF-8).
// A disk name that Mac OS Roman cannot carry unchanged (characters it lacks, a decomposed
// accent, bytes that are not UTF-8) is listed with escapes: "◊" (0xD7) and two upper-case hex
// digits for each such byte (from 0x80 up). DiskToWireName never gives two disk names the same
// wire name, and WireToDiskName(DiskToWireName(d)) == d (docs/path-items.md).
std::string WireToDiskName(std::string_view wireName);
std::string DiskToWireName(std::string_view diskName);

// True when the last component of the text is an alias name: longer than four characters and
// ending in ".lnk" in any letter case.
bool IsAliasName(std::string_view name);

// Throws kErrBadName unless the wire name is acceptable as a single name chosen by a client: not
// empty, no "\", "/", ":" or NUL, not "..", not ending in a full stop, at most 255 bytes on disk.
void CheckName(std::string_view wireName);

// The naming rule for names a client chooses (uploads, renames): at most 255 bytes; a leading
// full stop becomes "-"; bytes 0..31, '"', '*', '/', ':', '<', '>', '?', '\', '|' become "-";
// trailing spaces and full stops become "-". Letters beyond ASCII (0x80..0xFF, é is 0x8E) stay:
// names on disk are UTF-8, where every one of them is an ordinary letter. corvane-client applies
// the same rule to find the name the server gave its upload.
std::string SanitizeName(std::string_view wireName);

// ---- Path items --------------------------------------------------------------------------------

// Path items as they travel (fldFilePath, fldFileNewPath): a 16-bit count, then per item a
// 16-bit word (ignored, written 0), a length byte (1..255) and the name bytes. A field under 6
// bytes is empty; reading stops at a 0 length or at a name running past the end.
std::vector<std::string> ParsePathItems(std::span<const uint8_t> field);
// The wire form of the items (names cut to 255 bytes; empty names skipped).
std::vector<uint8_t> EncodePathItems(const std::vector<std::string>& wireNames);

// ---- Building and inspecting references -------------------------------------------------------

// Builds a reference from a transaction path and an optional name (wire form). Without a name
// the last item is the name. Returns none when resolution fails; throws per the flags.
std::unique_ptr<SFileRef> ResolvePath(SFileBase base, std::span<const uint8_t> pathItems,
                                      std::optional<std::string_view> name, ResolveFlags flags,
                                      ItemKind* kindOut = nullptr);

// Builds a reference from a server-composed path text (items separated by carriage returns,
// wire form) and an optional name. Separators in the text become "-", so a text that came from
// a client (a login) stays a single folder name.
std::unique_ptr<SFileRef> ResolveTextPath(SFileBase base, std::optional<std::string_view> text,
                                          std::optional<std::string_view> name, ResolveFlags flags,
                                          ItemKind* kindOut = nullptr);

// What the reference designates, aliases reported as 4, 5 or 6.
ItemKind KindOf(const SFileRef& ref);
// As KindOf; for an alias whose target was found, the reference is changed to the target.
ItemKind FollowAlias(SFileRef& ref);
// Whether anything is there (a dangling alias counts), and whether it is a folder.
bool Exists(const SFileRef& ref, bool* isFolder = nullptr);
// A leading full stop, or the name listed as a line of ".hidden" in its folder.
bool IsHidden(const SFileRef& ref);
// Whether `name` is a line of the ".hidden" list in the folder at `folderPath` (lines end in
// "\n" or "\r\n"; at most the first 1 MiB of the list is read; a list that is missing or is
// not a plain file hides nothing). The one reader of these lists: the file tree's items and
// the account folders of Users both go through it.
bool IsListedHidden(const std::string& folderPath, std::string_view name);
// The last component, and the one before it, in wire form (at most 255 bytes).
std::string Name(const SFileRef& ref);
std::string EnclosingFolderName(const SFileRef& ref);
// The name of what the reference finally designates, every symbolic link in the path resolved
// (a plain link stands for the item it leads to), in wire form; Name when it cannot be resolved.
std::string RealName(const SFileRef& ref);
// The disk path of the enclosing folder ("/" for top-level items).
std::string EnclosingFolderPath(const SFileRef& ref);
// True when the item itself (a final link not followed) is the folder (links followed), by
// path or by identity on disk: how a handler knows that a request names a client's root.
bool IsSameItem(const SFileRef& item, const SFileRef& folder);

// ---- Files -----------------------------------------------------------------------------------

// Open modes: access in the low four bits, sharing in the next four.
inline constexpr uint32_t kAccessRead = 1;
inline constexpr uint32_t kAccessWrite = 2;
inline constexpr uint32_t kAccessReadWrite = 3;
inline constexpr uint32_t kShareWrite = 16;      // others may write (not read)
inline constexpr uint32_t kShareRead = 32;       // others may read (not write)
inline constexpr uint32_t kShareExclusive = 48;  // others may do neither
// Any other sharing value: others may read and write.

// Dispositions of OpenOrCreate.
inline constexpr int kCreateAlways = 2;  // create, or empty an existing file
inline constexpr int kOpenExisting = 3;  // the file must exist
inline constexpr int kOpenAlways = 4;    // open, or create when missing
// Any other value: create a new file, kErrItemExists if one exists.

// REQUIRES for all: the reference is closed (kErrBadState otherwise).
void CreateFile(const SFileRef& ref);  // empty file; kErrItemExists if something is there
void CreateFolder(const SFileRef& ref);
void OpenOrCreate(SFileRef& ref, int disposition, uint32_t mode);
void Open(SFileRef& ref, uint32_t mode);  // existing file; a folder throws kErrNotAFile

// REQUIRES: the reference is open (kErrBadState otherwise). Short counts only at the end of the
// file.
size_t ReadAt(SFileRef& ref, uint64_t offset, void* buffer, size_t count);
size_t WriteAt(SFileRef& ref, uint64_t offset, const void* buffer, size_t count);
void SetSize(SFileRef& ref, uint64_t size);
// Closes the descriptor and frees the attached states; quiet on a closed reference.
void Close(SFileRef& ref);

// The size of the file (its descriptor's when open, else by path; symlinks followed).
uint64_t Size64(const SFileRef& ref);
// The low 32 bits of Size64, as listings and the protocol carry it.
uint32_t Size(const SFileRef& ref);

// ---- Changing names and places ----------------------------------------------------------------

// Renames the item in its folder (new name in wire form, checked with CheckName). Never
// replaces an existing item: kErrItemExists. The reference takes the new path only on success.
void RenameItem(SFileRef& ref, std::string_view newName);
// The same new path, without touching the disk.
void SetNameOnly(SFileRef& ref, std::string_view newName);
// Moves the item into the folder, under a new name or its own. Never replaces: kErrItemExists;
// another volume: kErrNotSameDisk.
void MoveInto(SFileRef& ref, const SFileRef& folder,
              std::optional<std::string_view> newName = std::nullopt);

// ---- Aliases ---------------------------------------------------------------------------------

// What an alias leads to.
struct SAliasTarget {
    std::string path;  // the target's disk path (absolute)
    bool isFolder = false;
};

// Makes aliasRef an alias of target: an absolute symbolic link, at aliasRef's path when it
// ends in ".lnk", else at that path plus ".lnk" (the reference takes the longer path on
// success). Replaces an existing alias (any symbolic link) of that name; a file or a folder
// there throws kErrItemExists and stays as it was.
void MakeAliasOf(SFileRef& aliasRef, const SFileRef& target);
// Reads the alias at the path, following a chain of aliases up to kMaxAliasChain; none when the
// target cannot be found (not a link, dangling, a loop, a chain too long).
std::optional<SAliasTarget> ResolveAlias(const std::string& aliasDiskPath);

// ---- Deleting --------------------------------------------------------------------------------

// Moves the item (a folder with its contents, an alias itself) to the freedesktop.org trash.
// Quiet when nothing is there; throws when no trash can take it.
void DeleteToRecycleBin(const SFileRef& ref);
// Deletes a file; kErrItemInUse for an open reference; quiet when nothing is there.
void DeleteFile(const SFileRef& ref);
// Deletes a folder with its contents (links inside are removed, never followed); quiet when
// nothing is there; kErrNotAFolder for anything that is not a folder itself (a file, a link).
void RemoveFolder(const SFileRef& ref);

}  // namespace UFileSys
