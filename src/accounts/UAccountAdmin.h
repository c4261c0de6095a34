// The rules of the account requests (txNewUser 350, txDeleteUser 351, txGetUser 352,
// txSetUser 353) that do not need a connection: the access ceiling of a creator, the login
// forms, the password placeholder and the error texts. UAccountHandlers applies them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "accounts/UAccess.h"
#include "support/SError.h"

namespace UAccountAdmin {

// The longest error text: a message with the error's description and identification.
inline constexpr size_t kErrorTextMax = 1024;
// The longest error text made of a message alone.
inline constexpr size_t kMessageTextMax = 255;
// The password field of txGetUser for an account whose password is not empty.
inline constexpr char kPasswordPlaceholder[] = "x";

// True when the requested set holds a bit the creator's own set lacks. Bit 27
// (accNoAgreement) does not count: anyone who may create accounts may grant it.
bool ExceedsAccess(const SAccessSet& requested, const SAccessSet& own);

// The wire login (every byte complemented) as the plain login with the ASCII letters lowered.
std::string PlainLoweredLogin(std::string_view complementedLogin);

// The login lowered (A to Z only).
std::string Lowered(std::string_view login);

// True for a password field that asks to keep the stored password: exactly one byte, 0.
bool KeepsStoredPassword(std::string_view password);

// An error text from a format with one "%#s" (the login, Mac OS Roman). Without an error: the
// message alone, cut to 255 bytes. With one (for formats ending in a colon): the message, a
// carriage return, the error's description, a carriage return and its identification, each
// part added only while room remains, the whole at most 1024 bytes.
std::string ErrorText(const char* format, std::string_view login, const SError* error = nullptr);

}  // namespace UAccountAdmin
