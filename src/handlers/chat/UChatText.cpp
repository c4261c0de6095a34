/*
 * Builds the chat lines and notices from a nickname, each within its own length limit.
 */
#include "handlers/chat/UChatText.h"

#include <algorithm>

#include "support/UText.h"

namespace UChatText {

std::string ChatPrefix(std::string_view nickname, bool action) {
    return UText::FormatString(kChatPrefixMax, action ? "\r *** %#s " : "\r%#13.13s:  ", nickname);
}

// For an action by Bob, "a\rb" becomes "\r *** Bob a\r *** Bob b".
std::string ChatLine(std::string_view nickname, std::string_view text, bool action) {
    const std::string prefix = ChatPrefix(nickname, action);
    std::string line;
    line.reserve(std::min(kChatLineMax, prefix.size() + text.size()));
    line += prefix;
    for (char c : text) {
        // Stops a text full of carriage returns from growing the line by a prefix for each one.
        if (line.size() >= kChatLineMax) break;
        if (c == '\r')
            line += prefix;
        else
            line += c;
    }
    // A prefix added just below the limit can overshoot it: 8191 bytes plus a 20-byte prefix make
    // 8211, cut back here.
    if (line.size() > kChatLineMax) line.resize(kChatLineMax);
    return line;
}

std::string RefusesMessagesNotice(std::string_view nickname) {
    return UText::FormatString(kNoticeMax, "%#s does not accept private messages.", nickname);
}

std::string RefusesChatsNotice(std::string_view nickname) {
    return UText::FormatString(kNoticeMax, "%#s does not accept private chats.", nickname);
}

std::string DeclineLine(std::string_view nickname) {
    return UText::FormatString(kDeclineMax, "\r<<< \"%#s\" declined invitation to chat >>>",
                               nickname);
}

}  // namespace UChatText
