// The texts derived from an SError: its description (from the data file's error-text lists,
// with two built-in fallbacks), its identification ("ID 4/103 [2] @ source #12"), the error
// log line, and the default error box.
//
// None of these operations throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "support/SError.h"

// The description texts used when no list entry exists for an error.
inline constexpr char kNoMemoryText[] = "Not enough memory.  Try closing windows.";  // kErrNoMemory
inline constexpr char kUnknownErrorText[] = "An unknown error has occured.";         // all others

// Where description texts come from: the text for (type, id), or nothing. The data file
// reader installs one when the data file is opened (support cannot see the platform layer).
using TErrorTextSource = std::optional<std::string> (*)(int16_t type, int16_t id);
void SetErrorTextSource(TErrorTextSource source);  // nullptr: built-in texts only

// Writes the description of the error (Mac OS Roman, no length byte) cut to `capacity`
// bytes; returns the length written.
size_t DescribeError(const SError& error, void* buffer, size_t capacity);
std::string DescribeError(const SError& error);

// Writes the identification of the error, cut to `capacity`; returns the length written:
//   "ID %hi/%hi"                   no source, no subcode
//   "ID %hi/%hi [%li]"             no source, subcode
//   "ID %hi/%hi @ %s #%lu"         source, no subcode
//   "ID %hi/%hi [%li] @ %s #%lu"   source and subcode
// A source counts when it is set and not empty.
size_t IdentifyError(const SError& error, void* buffer, size_t capacity);
std::string IdentifyError(const SError& error);

// The identification a client is shown: "ID %hi/%hi" only. The system's code and the source
// location stay on the server (they tell an outsider about its files and its code); the
// server writes them to its error log (SetClientErrorReport).
size_t IdentifyErrorForClient(const SError& error, void* buffer, size_t capacity);

// Called whenever an error's text goes to a client, with the whole error, so that its
// location reaches the error log. The application installs one (and removes it, nullptr,
// before it goes); empty: none.
using TClientErrorReport = std::function<void(const SError& error)>;
void SetClientErrorReport(TClientErrorReport report);
void ReportClientError(const SError& error);

// The error log's line for the error (ULogFiles::LogError appends it to "Error Log.txt"): the
// local short date, a space and the time with seconds ("%x %X" of the C library's locale,
// from Clock()) left-aligned in 22 characters, a space, the description, a space, the
// identification in parentheses, "\n"; UTF-8.
std::string ErrorLogLine(const SError& error);

// The text of the default error box: the description, two line breaks ("\r\r"), and the
// identification cut to 128 characters. Mac OS Roman.
std::string ErrorBoxText(const SError& error);

// The default report of an uncaught error: unless bit 1 of the error's flags is set (already
// reported), shows ErrorBoxText titled "ERROR" through the error box handler.
void ShowError(const SError& error);

// Shows one error box. The default handler writes the title and the text to stderr as UTF-8
// with "\n" line ends; the console installs one that opens a warning dialog.
using TErrorBoxHandler = void (*)(const char* title, const std::string& macRomanText);
void SetErrorBoxHandler(TErrorBoxHandler handler);  // nullptr: the default handler
