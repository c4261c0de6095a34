/*
 * Builds the text of an error reply in a fixed 1024-byte buffer and stores it as the single field
 * of a list.
 */
#include "protocol/UErrorReply.h"

#include "protocol/UFieldIds.h"
#include "support/UErrorText.h"

namespace UErrorReply {

std::string AppendError(std::string message, const SError& error) {
    if (message.size() > kErrorMessageMax) message.resize(kErrorMessageMax);
    char buffer[kErrorMessageMax];
    size_t n = message.size();
    message.copy(buffer, n);
    // After a 1000-byte message the separator goes to index 1000 and the description gets 23 bytes
    // of room; a 1024-byte message skips both parts.
    if (n < kErrorMessageMax) {
        buffer[n++] = '\r';
        n += DescribeError(error, buffer + n, kErrorMessageMax - n);
    }
    if (n < kErrorMessageMax) {
        buffer[n++] = '\r';
        n += IdentifyErrorForClient(error, buffer + n, kErrorMessageMax - n);
    }
    // The client sees the class and number; where it happened goes to the error log.
    ReportClientError(error);
    return std::string(buffer, n);
}

void Fill(UFieldData& fields, std::string_view text) {
    // Clearing frees the old buffer, so the text must not be a view into these same fields.
    fields.Clear();
    fields.AddText(fldErrorText, text.substr(0, kErrorMessageMax));
}

}  // namespace UErrorReply
