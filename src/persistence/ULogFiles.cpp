/*
 * Writes the optional log files and the error log. Each optional writer tests its option bit,
 * cleans its fields and formats a row in Mac OS Roman, which AppendRow converts to file text and
 * appends through UFileIO. LogError takes a separate path: it has no option bit and no header, and
 * it lets no exception out.
 */
#include "persistence/ULogFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "persistence/UPreferences.h"
#include "platform/UFileIO.h"
#include "support/SError.h"
#include "support/UErrorText.h"
#include "support/UMacRoman.h"
#include "support/UText.h"

namespace ULogFiles {

namespace {

// With an empty folder the bare name is used, relative to the current directory; adding the slash
// anyway would point at the root directory.
std::string PathIn(const std::string& folder, const char* name) {
    return folder.empty() ? std::string(name) : folder + "/" + name;
}

// A field as written: at most 255 bytes, control characters as spaces.
std::string Field(std::string_view text) {
    std::string out(text.substr(0, 255));
    for (char& c : out) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = ' ';
    }
    return out;
}

// The row cut to kRowMax, always ending in its line end.
std::string FinishRow(std::string row) {
    // The format ends in a return, so another last byte means the row was cut at kRowMax. Four
    // account fields of 255 bytes with five tabs and the return already make 1026, over the 1022
    // allowed. Overwriting the last byte, not appending, keeps the row within the limit.
    if (!row.empty() && row.back() != '\r') row.back() = '\r';
    return row;
}

std::string ToFileText(std::string_view macRoman) {
    return MacRomanToUtf8(ReturnsToLineFeeds(macRoman));
}

void TransferRow(const std::string& folder, const char* name, const SLogClient& client,
                 std::string_view fileName, const CClock& clock) {
    // Fields are cleaned one by one before formatting; cleaning the finished row would also
    // replace the tabs between columns and the final return.
    std::string row = UText::FormatString(kRowMax, kTransferRow, Field(ULog::DateTimeText(clock)),
                                          ULog::AddressText(client.address), Field(client.login),
                                          Field(client.nickname), Field(fileName));
    AppendRow(PathIn(folder, name), kTransferHeader, FinishRow(std::move(row)));
}

}  // namespace

// The header is converted and handed over on every call, since whether the file still needs it is
// decided during the append.
void AppendRow(const std::string& path, std::string_view header, std::string_view row) {
    UFileIO::AppendToRegularFile(path, ToFileText(row), ToFileText(header));
}

void LogError(const std::string& path, const SError& error) {
    // The error's line is built inside the try as well, so a failure there is swallowed too and a
    // caller already handling an error does not get a second one.
    try {
        UFileIO::AppendToRegularFile(path, ErrorLogLine(error));
    } catch (...) {
        // An error that cannot be logged stays unlogged.
    }
}

void LogDownload(const std::string& folder, uint32_t options, const SLogClient& client,
                 std::string_view fileName, const CClock& clock) {
    // Tested before formatting, so a switched-off log costs no work and creates no file.
    if (!(options & kOptionLogDownloads)) return;
    TransferRow(folder, kDownloadLogName, client, fileName, clock);
}

void LogUpload(const std::string& folder, uint32_t options, const SLogClient& client,
               std::string_view fileName, const CClock& clock) {
    if (!(options & kOptionLogUploads)) return;
    TransferRow(folder, kUploadLogName, client, fileName, clock);
}

void LogConnect(const std::string& folder, uint32_t options, const SLogClient& client,
                const CClock& clock) {
    if (!(options & kOptionLogConnects)) return;
    std::string row = UText::FormatString(kRowMax, kConnectRow, Field(ULog::DateTimeText(clock)),
                                          ULog::AddressText(client.address), Field(client.login),
                                          Field(client.nickname));
    AppendRow(PathIn(folder, kConnectLogName), kConnectHeader, FinishRow(std::move(row)));
}

// The client fills the leading columns and the affected login comes last, so one row can name two
// different accounts.
void LogAccountChange(const std::string& folder, uint32_t options, const SLogClient& client,
                      std::string_view action, std::string_view affectedLogin,
                      const CClock& clock) {
    if (!(options & kOptionLogAccounts)) return;
    std::string row = UText::FormatString(
        kRowMax, kAccountRow, Field(ULog::DateTimeText(clock)), ULog::AddressText(client.address),
        Field(client.login), Field(client.nickname), Field(action), Field(affectedLogin));
    AppendRow(PathIn(folder, kAccountLogName), kAccountHeader, FinishRow(std::move(row)));
}

}  // namespace ULogFiles
