// The reason texts of error replies, built by the two shared routines every handler uses, and
// the field list that carries them.
//
// An error reply is a reply with errorCode 1 whose only field is fldErrorText (100). Its text
// is either a formatted message (at most 255 bytes) or, when an SError was caught, the
// handler's message, a carriage return, the error's description, a carriage return and its
// identification ("ID 4/103 ..."), at most 1024 bytes in all; each piece is appended only while
// room remains, so a long message pushes the rest out rather than being cut short.
//
// UTransactConn::SendErrorReply sends these; the builders are here so they need no socket.
#pragma once

#include <cstddef>
#include <string>

#include "protocol/UFieldData.h"
#include "support/SError.h"
#include "support/UText.h"

namespace UErrorReply {

inline constexpr size_t kMessageMax = 255;
inline constexpr size_t kErrorMessageMax = 1024;

// The message with the text formatter, at most 255 bytes.
template <typename... Args>
std::string Text(const char* format, const Args&... args) {
    return UText::FormatString(kMessageMax, format, args...);
}

// Appends "\r" + description + "\r" + identification of the error to a message of at most
// 1024 bytes, each only while room remains; the result is at most 1024 bytes. The
// identification is the client's ("ID c/n", IdentifyErrorForClient); the whole error goes to
// ReportClientError (the error log).
std::string AppendError(std::string message, const SError& error);

// The message for a caught error: formatted (at most 1024 bytes), then the error's texts.
template <typename... Args>
std::string TextFor(const SError& error, const char* format, const Args&... args) {
    return AppendError(UText::FormatString(kErrorMessageMax, format, args...), error);
}

// Replaces the container's contents by the single field fldErrorText holding the text
// (nothing when the text is empty).
void Fill(UFieldData& fields, std::string_view text);

}  // namespace UErrorReply
