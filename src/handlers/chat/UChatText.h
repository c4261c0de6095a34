// The texts that chat and private messages put on the wire (Mac OS Roman bytes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace UChatText {

inline constexpr size_t kChatTextMax = 8192;  // bytes of fldData read from txChatSend
inline constexpr size_t kChatLineMax = 8192;  // a chat line as sent
inline constexpr size_t kChatPrefixMax = 63;
inline constexpr size_t kMessageTextMax = 4096;  // private message, broadcast, attached text
inline constexpr size_t kNoticeMax = 127;        // "... does not accept ..." notices
inline constexpr size_t kDeclineMax = 255;

// The prefix of a chat line from the nickname: an action line "\r *** nick ", a normal line
// "\r" + the nickname right-aligned in 13 columns (cut to 13) + ":  ".
std::string ChatPrefix(std::string_view nickname, bool action);

// The line sent for a chat text: the prefix, then the text with every carriage return
// replaced by the whole prefix (so each line of a multi-line text carries the nickname),
// cut to 8192 bytes.
std::string ChatLine(std::string_view nickname, std::string_view text, bool action);

// "nick does not accept private messages." (at most 127 bytes)
std::string RefusesMessagesNotice(std::string_view nickname);
// "nick does not accept private chats." (at most 127 bytes)
std::string RefusesChatsNotice(std::string_view nickname);
// "\r<<< \"nick\" declined invitation to chat >>>" (at most 255 bytes)
std::string DeclineLine(std::string_view nickname);

}  // namespace UChatText
