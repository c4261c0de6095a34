// The rules an upload request applies to names and to the file it would resume.
#pragma once

#include <string>
#include <string_view>

#include "files/UFolderListing.h"

namespace UUploadRules {

// The name of the partial file an upload writes: the name with ".cpf" after it, unless the name
// already ends in exactly ".cpf" (and has something before it).
std::string PartialName(std::string_view name);

// Whether a file carries the codes of a partial file of ours (type 'CVft', creator 'CRVC'):
// only such a file is resumed; anything else counts as fully transferred.
bool IsOurPartialFile(const UFileSys::STypeAndCreator& codes);

}  // namespace UUploadRules
