// UFolderListing: what the protocol shows about files and folders: folder listings, the
// four-character type and creator codes derived from a name's extension, sizes, dates and the
// free space of a volume. Operations of UFileSys, on the references of UFileSys.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/UFileSys.h"
#include "support/SDateStamp.h"
#include "support/SError.h"

// A four-character code as a number whose big-endian bytes are the characters in reading
// order: FourCharCode("TEXT") is 0x54455854. Codes may end in a space ("MP3 ").
constexpr uint32_t FourCharCode(const char (&code)[5]) {
    return (uint32_t{static_cast<uint8_t>(code[0])} << 24) |
           (uint32_t{static_cast<uint8_t>(code[1])} << 16) |
           (uint32_t{static_cast<uint8_t>(code[2])} << 8) | uint32_t{static_cast<uint8_t>(code[3])};
}

namespace UFileSys {

inline constexpr uint32_t kTypeFolder = FourCharCode("fldr");
inline constexpr uint32_t kTypeAlias = FourCharCode("alis");

struct STypeAndCreator {
    uint32_t type = 0;
    uint32_t creator = 0;
    bool operator==(const STypeAndCreator&) const = default;
};

// One entry of a folder listing, in the order the directory yields them.
struct SListingEntry {
    uint32_t type = 0;
    uint32_t creator = 0;
    uint32_t size = 0;   // bytes of a file (low 32 bits), items of a folder
    uint32_t flags = 0;  // always 0
    SDateStamp created;
    SDateStamp modified;
    std::string name;  // the entry's own name (an alias's with ".lnk"), wire form, <= 255 bytes
};

// Bytes an entry takes in the listing block: 37 + name length, rounded up to a multiple of 4.
constexpr size_t ListingEntrySize(size_t nameLength) { return (37 + nameLength + 3) & ~size_t{3}; }

// The entries of a folder: system directory order, hidden items included, "." and ".."
// skipped. Empty for an empty folder. Throws the system error when the folder cannot be read;
// a subfolder that cannot be counted has size 0, an alias whose target is missing is `alis`.
std::vector<SListingEntry> ListFolder(const SFileRef& folder);

// The entries of the folder (plus "/" and the wire sub-name when given), "." and ".." not
// counted. Throws the system error when the folder cannot be read.
uint32_t CountFolderItems(const SFileRef& folder,
                          std::optional<std::string_view> subName = std::nullopt);
uint32_t CountFolderItemsAt(const std::string& diskPath);

// Codes from the extension of the last component: 1 to 3 characters, ASCII letters taken in
// upper case, looked up in the table; anything else is BINA/dosa.
STypeAndCreator TypeAndCreatorOfName(std::string_view name);
STypeAndCreator TypeAndCreatorOf(const SFileRef& ref);

struct SFileDates {
    SDateStamp modified;
    SDateStamp created;  // birth time where the file system keeps it, else modification
};
// The dates of an open reference's descriptor, else of the path (kErrPathNotFound when nothing is
// there).
SFileDates DatesOf(const SFileRef& ref);

// Free bytes for unprivileged users on the volume of the path (or of its nearest existing
// enclosing folder). An empty path throws kErrMissing.
uint64_t FreeSpaceOf(const SFileRef& ref);

// Comments are kept in the extended attribute user.corvane.comment of the item (an alias's
// target: Linux keeps no user attributes on symbolic links), as the Mac OS Roman bytes the
// client sent, at most 255 of them.
inline constexpr const char* kCommentAttribute = "user.corvane.comment";
inline constexpr size_t kMaxCommentBytes = 255;

// The item's comment, or empty when it has none, when the file system keeps no comments, or
// when the attribute cannot be read (a longer value than 255 bytes, written by hand, reads as
// its first 255 bytes).
std::string GetComment(const SFileRef& ref);
// Sets the comment (cut to 255 bytes); an empty text removes it. Throws the system error: on a
// file system without user attributes that is kErrNotSupported with the subcode ENOTSUP (see
// IsCommentUnsupported).
void SetComment(const SFileRef& ref, std::string_view text);
// True for the error SetComment throws where the file system keeps no comments.
bool IsCommentUnsupported(const SError& error);

}  // namespace UFileSys
