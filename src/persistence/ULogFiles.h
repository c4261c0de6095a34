// The four optional log files in the server folder: tab-separated rows of downloads, uploads,
// completed logins and account changes, each switched on by an option flag.
//
//   file                switch               columns
//   "Download Log.txt"  kOptionLogDownloads  date/time, address, account, name, file name
//   "Upload Log.txt"    kOptionLogUploads    date/time, address, account, name, file name
//   "Connect Log.txt"   kOptionLogConnects   date/time, address, account, name
//   "Account Log.txt"   kOptionLogAccounts   date/time, address, account, name, action,
//                                            affected account
//
// A file is created with its header line when the first row is written and only grows. Each
// row opens the file, appends and closes it: nothing is kept open or buffered. The files are
// UTF-8 with "\n" line ends; the texts given are Mac OS Roman. A tab, line break or other
// control character inside a field is written as a space, so that a field never splits a row.
// The date and time come from `clock` (Clock() when not given) and are the same text as the
// log window's.
//
// A file that cannot be opened or written raises SError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "persistence/ULog.h"
#include "support/SError.h"

namespace ULogFiles {

inline constexpr const char* kDownloadLogName = "Download Log.txt";
inline constexpr const char* kUploadLogName = "Upload Log.txt";
inline constexpr const char* kConnectLogName = "Connect Log.txt";
inline constexpr const char* kAccountLogName = "Account Log.txt";

// Header lines and row formats (Mac OS Roman; "\r" is the line end).
inline constexpr const char* kTransferHeader = "Date/time\tAddress\tAccount\tName\tFile Name\r";
inline constexpr const char* kConnectHeader = "Date/time\tAddress\tAccount\tName\r";
inline constexpr const char* kAccountHeader =
    "Date/time\tAddress\tAccount\tName\tAction\tAffected Account\r";
inline constexpr const char* kTransferRow = "%#s\t%#s\t%#s\t%#s\t%#s\r";
inline constexpr const char* kConnectRow = "%#s\t%#s\t%#s\t%#s\r";
inline constexpr const char* kAccountRow = "%#s\t%#s\t%#s\t%#s\t%#s\t%#s\r";
inline constexpr size_t kRowMax = 1022;

// Actions of the account log.
inline constexpr const char* kActionCreate = "Create";
inline constexpr const char* kActionDelete = "Delete";
inline constexpr const char* kActionModify = "Modify";

// `options` is SPreferences::options; each writer does nothing when its bit is clear.
void LogDownload(const std::string& folder, uint32_t options, const SLogClient& client,
                 std::string_view fileName, const CClock& clock = Clock());
void LogUpload(const std::string& folder, uint32_t options, const SLogClient& client,
               std::string_view fileName, const CClock& clock = Clock());
void LogConnect(const std::string& folder, uint32_t options, const SLogClient& client,
                const CClock& clock = Clock());
void LogAccountChange(const std::string& folder, uint32_t options, const SLogClient& client,
                      std::string_view action, std::string_view affectedLogin,
                      const CClock& clock = Clock());

// Appends one row (Mac OS Roman, ending in "\r") to the file, writing the header first when
// the file is empty or missing. Used by the writers above.
void AppendRow(const std::string& path, std::string_view header, std::string_view row);

// Appends the error's line (UErrorText's ErrorLogLine) to the error log at `path` ("Error
// Log.txt" in the server folder; created when missing). A file that cannot be opened or
// written, or that is not a plain file (a FIFO never blocks), leaves the error unlogged.
void LogError(const std::string& path, const SError& error);

}  // namespace ULogFiles

using ULogFiles::LogAccountChange;
using ULogFiles::LogConnect;
using ULogFiles::LogDownload;
using ULogFiles::LogError;
using ULogFiles::LogUpload;
