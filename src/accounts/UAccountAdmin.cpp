/*
 * Holds stateless checks and conversions for account requests, working on copies so that the
 * caller's sets and logins stay unchanged.
 */
#include "accounts/UAccountAdmin.h"

#include "accounts/UAccountRecord.h"
#include "protocol/UErrorReply.h"
#include "support/UText.h"

namespace UAccountAdmin {

bool ExceedsAccess(const SAccessSet& requested, const SAccessSet& own) {
    SAccessSet asked = requested;
    SetPrivilege(asked, accNoAgreement, false);
    for (size_t i = 0; i < asked.size(); ++i) {
        // One extra bit in a byte is enough: asked 0x60 against own 0x40 leaves 0x20.
        if ((asked[i] & ~own[i]) != 0) return true;
    }
    return false;
}

std::string Lowered(std::string_view login) {
    std::string lowered(login);
    UText::LowerCase(lowered);
    return lowered;
}

std::string PlainLoweredLogin(std::string_view complementedLogin) {
    // Complementing must come first: 'A' travels as 0xBE, which lowering would not recognise as a
    // letter.
    return Lowered(UAccountRecord::ComplementLogin(complementedLogin));
}

bool KeepsStoredPassword(std::string_view password) {
    return password.size() == 1 && password[0] == '\0';
}

std::string ErrorText(const char* format, std::string_view login, const SError* error) {
    if (!error) return UErrorReply::Text(format, login);
    return UErrorReply::TextFor(*error, format, login);
}

}  // namespace UAccountAdmin
