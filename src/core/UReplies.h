// The ways a handler answers: a reply with fields, an empty reply, an error reply with
// fldErrorText, and new transactions to a client. Every handler goes through these, so the
// error-reply rules (a formatted text of at most 255 bytes; a message, the error's description
// and its identification of at most 1024 bytes) live in one place.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/SError.h"
#include "support/UText.h"

class UFieldData;
struct SRequest;
struct SMyClient;

namespace UReplies {

inline constexpr size_t kErrorTextMax = 255;
inline constexpr size_t kErrorWithDetailMax = 1024;

void Reply(SRequest& request, UFieldData& fields);
void ReplyEmpty(SRequest& request);
// An error reply whose fldErrorText is `text` as it is.
void ReplyError(SRequest& request, std::string_view text);

// An error reply with a formatted text of at most 255 bytes.
void ReplyErrorList(SRequest& request, const char* format, std::span<const UText::SFormatArg> args);
template <class... Args>
void ReplyErrorFormat(SRequest& request, const char* format, const Args&... args) {
    const UText::SFormatArg list[] = {UText::SFormatArg(args)..., UText::SFormatArg()};
    ReplyErrorList(request, format, std::span<const UText::SFormatArg>(list, sizeof...(Args)));
}

// The text of an error reply for a caught error: the handler's message (formatted), a carriage
// return, the error's description, a carriage return and its identification, each appended
// only while room remains, at most 1024 bytes.
std::string ErrorTextList(const SError& error, const char* format,
                          std::span<const UText::SFormatArg> args);
template <class... Args>
void ReplyCaughtError(SRequest& request, const SError& error, const char* format,
                      const Args&... args) {
    const UText::SFormatArg list[] = {UText::SFormatArg(args)..., UText::SFormatArg()};
    ReplyError(request, ErrorTextList(error, format,
                                      std::span<const UText::SFormatArg>(list, sizeof...(Args))));
}

// Replies to a request of the client whose SRequest is gone (the work ended off the loop),
// by the request's id: with fields, or an error reply with fldErrorText `text`.
void ReplyLater(SMyClient& client, uint32_t requestId, UFieldData& fields);
void ReplyErrorLater(SMyClient& client, uint32_t requestId, std::string_view text);

// A new transaction to the client (ids from 1 on its connection). Nothing is sent to a client
// whose connection is gone.
void Send(SMyClient& client, uint16_t type, UFieldData& fields);

// txUserAccess with the client's privilege set (after login, and when its account changes).
void SendUserAccess(SMyClient& client);

}  // namespace UReplies
