#include "accounts/UAccountAdmin.h"

#include "accounts/UAccountRecord.h"
#include "support/UErrorText.h"
#include "support/UText.h"

namespace UAccountAdmin {

bool ExceedsAccess(const SAccessSet& requested, const SAccessSet& own) {
    SAccessSet asked = requested;
    SetPrivilege(asked, accNoAgreement, false);
    for (size_t i = 0; i < asked.size(); ++i) {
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
    return Lowered(UAccountRecord::ComplementLogin(complementedLogin));
}

bool KeepsStoredPassword(std::string_view password) {
    return password.size() == 1 && password[0] == '\0';
}

std::string ErrorText(const char* format, std::string_view login, const SError* error) {
    if (!error) return UText::FormatString(kMessageTextMax, format, login);
    std::string text = UText::FormatString(kErrorTextMax, format, login);
    const auto append = [&text](std::string_view part) {
        if (text.size() >= kErrorTextMax) return;
        text.append(part.substr(0, kErrorTextMax - text.size()));
    };
    append("\r");
    append(DescribeError(*error));
    append("\r");
    append(IdentifyError(*error));
    return text;
}

}  // namespace UAccountAdmin
