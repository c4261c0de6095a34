/*
 * Names partial upload files and recognises them by their codes.
 */
#include "transfers/UUploadRules.h"

namespace UUploadRules {

std::string PartialName(std::string_view name) {
    // "a.cpf" stays as it is; a bare ".cpf" becomes ".cpf.cpf".
    const bool alreadyPartial = name.size() >= 5 && name.substr(name.size() - 4) == ".cpf";
    return alreadyPartial ? std::string(name) : std::string(name) + ".cpf";
}

bool IsOurPartialFile(const UFileSys::STypeAndCreator& codes) {
    return codes.type == FourCharCode("CVft") && codes.creator == FourCharCode("CRVC");
}

}  // namespace UUploadRules
