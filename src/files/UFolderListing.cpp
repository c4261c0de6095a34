#include "files/UFolderListing.h"

#include "support/SError.h"

namespace UFileSys {

namespace {
[[noreturn]] void NotYet() { Raise(kErrGeneral, kErrNotImplemented); }
}  // namespace

std::vector<SListingEntry> ListFolder(const SFileRef&) { NotYet(); }
uint32_t CountFolderItems(const SFileRef&, std::optional<std::string_view>) { NotYet(); }
uint32_t CountFolderItemsAt(const std::string&) { NotYet(); }
STypeAndCreator TypeAndCreatorOfName(std::string_view) { NotYet(); }
STypeAndCreator TypeAndCreatorOf(const SFileRef&) { NotYet(); }
SFileDates DatesOf(const SFileRef&) { NotYet(); }
uint64_t FreeSpaceOf(const SFileRef&) { NotYet(); }

}  // namespace UFileSys
