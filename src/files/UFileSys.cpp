#include "files/UFileSys.h"

#include <unistd.h>

#include "support/SError.h"
#include "support/UMacRoman.h"

SFileRef& SFileRef::operator=(const SFileRef& other) {
    if (this != &other) {
        UFileSys::Close(*this);
        path = other.path;
    }
    return *this;
}

SFileRef::SFileRef(SFileRef&& other) noexcept
    : fd(other.fd),
      path(std::move(other.path)),
      flatten(std::move(other.flatten)),
      unflatten(std::move(other.unflatten)) {
    other.fd = -1;
}

SFileRef& SFileRef::operator=(SFileRef&& other) noexcept {
    if (this != &other) {
        UFileSys::Close(*this);
        fd = other.fd;
        other.fd = -1;
        path = std::move(other.path);
        flatten = std::move(other.flatten);
        unflatten = std::move(other.unflatten);
    }
    return *this;
}

SFileRef::~SFileRef() { UFileSys::Close(*this); }

namespace UFileSys {

namespace {
[[noreturn]] void NotYet() { Raise(kErrGeneral, kErrNotImplemented); }
std::string gServerFolder;
std::string gTempFolder;
}  // namespace

void SetServerFolder(const std::string& diskPath) { gServerFolder = diskPath; }
const std::string& ServerFolder() { return gServerFolder; }
void SetTempFolder(const std::string& diskPath) { gTempFolder = diskPath; }
const std::string& TempFolder() { return gTempFolder; }
std::string BasePath(EFixedBase) { NotYet(); }
std::string WireToDiskName(std::string_view wireName) { return MacRomanToUtf8(wireName); }
std::string DiskToWireName(std::string_view diskName) { return Utf8ToMacRoman(diskName); }
bool IsAliasName(std::string_view) { NotYet(); }
void CheckName(std::string_view) { NotYet(); }
std::string SanitizeName(std::string_view) { NotYet(); }
std::vector<std::string> ParsePathItems(std::span<const uint8_t>) { NotYet(); }
std::vector<uint8_t> EncodePathItems(const std::vector<std::string>&) { NotYet(); }
std::unique_ptr<SFileRef> ResolvePath(SFileBase, std::span<const uint8_t>,
                                      std::optional<std::string_view>, ResolveFlags, ItemKind*) {
    NotYet();
}
std::unique_ptr<SFileRef> ResolveTextPath(SFileBase, std::optional<std::string_view>,
                                          std::optional<std::string_view>, ResolveFlags,
                                          ItemKind*) {
    NotYet();
}
ItemKind KindOf(const SFileRef&) { NotYet(); }
ItemKind FollowAlias(SFileRef&) { NotYet(); }
bool Exists(const SFileRef&, bool*) { NotYet(); }
bool IsHidden(const SFileRef&) { NotYet(); }
std::string Name(const SFileRef&) { NotYet(); }
std::string EnclosingFolderName(const SFileRef&) { NotYet(); }
std::string EnclosingFolderPath(const SFileRef&) { NotYet(); }
void CreateFile(const SFileRef&) { NotYet(); }
void CreateFolder(const SFileRef&) { NotYet(); }
void OpenOrCreate(SFileRef&, int, uint32_t) { NotYet(); }
void Open(SFileRef&, uint32_t) { NotYet(); }
size_t ReadAt(SFileRef&, uint64_t, void*, size_t) { NotYet(); }
size_t WriteAt(SFileRef&, uint64_t, const void*, size_t) { NotYet(); }
void SetSize(SFileRef&, uint64_t) { NotYet(); }
void Close(SFileRef& ref) {
    if (ref.fd >= 0) ::close(ref.fd);
    ref.fd = -1;
    ref.flatten.reset();
    ref.unflatten.reset();
}
uint64_t Size64(const SFileRef&) { NotYet(); }
uint32_t Size(const SFileRef& ref) { return static_cast<uint32_t>(Size64(ref)); }
void RenameItem(SFileRef&, std::string_view) { NotYet(); }
void SetNameOnly(SFileRef&, std::string_view) { NotYet(); }
void MoveInto(SFileRef&, const SFileRef&, std::optional<std::string_view>) { NotYet(); }
void MakeAliasOf(SFileRef&, const SFileRef&) { NotYet(); }
std::optional<SAliasTarget> ResolveAlias(const std::string&) { NotYet(); }
void DeleteToRecycleBin(const SFileRef&) { NotYet(); }
void DeleteFile(const SFileRef&) { NotYet(); }
void RemoveFolder(const SFileRef&) { NotYet(); }
SFileRef FilesRoot(std::string_view) { NotYet(); }
SFileRef NewsRoot(std::string_view) { NotYet(); }

}  // namespace UFileSys
