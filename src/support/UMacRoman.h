// UMacRoman: the one place where text changes between Mac OS Roman (the wire, the server's
// binary files, texts in memory) and UTF-8 (names on disk, text files, the console, stdout).
//
// The table is glibc's "MACINTOSH" character set: bytes 0..127 are ASCII, 0xD2/0xD3 are the
// curly quotes U+201C/U+201D, 0xDB is the euro sign, 0xF0 is the private-use U+E01E. Every one
// of the 256 bytes has its own character, so MacRomanToUtf8 followed by Utf8ToMacRoman gives the
// same bytes back.
#pragma once

#include <string>
#include <string_view>

namespace UMacRoman {

// Mac OS Roman bytes as UTF-8.
std::string MacRomanToUtf8(std::string_view macRoman);

// UTF-8 as Mac OS Roman. A character Mac OS Roman lacks becomes "?", and so does each broken
// piece of invalid UTF-8 (a stray byte, a cut or overlong sequence, a surrogate). A letter
// followed by a combining accent (decomposed text, as some file systems keep names) becomes
// the accented letter when Mac OS Roman has it. U+2206 and U+F8FF, the other tables' forms of
// 0xC6 and 0xF0, are taken as well.
std::string Utf8ToMacRoman(std::string_view utf8);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// A text file the operator edits (UTF-8) as Mac OS Roman: valid UTF-8 is converted (a leading
// byte-order mark dropped); a file that is not valid UTF-8 is taken as Mac OS Roman bytes as
// they are.
std::string TextFileToMacRoman(std::string_view fileBytes);

// Line ends: "\n" and "\r\n" become "\r" (text files to the wire).
std::string LineFeedsToReturns(std::string_view text);
// "\r" and "\r\n" become "\n" (the wire to text files and the console).
std::string ReturnsToLineFeeds(std::string_view text);

}  // namespace UMacRoman

// The conversions are used all over the server under their plain names.
using UMacRoman::IsValidUtf8;
using UMacRoman::LineFeedsToReturns;
using UMacRoman::MacRomanToUtf8;
using UMacRoman::ReturnsToLineFeeds;
using UMacRoman::TextFileToMacRoman;
using UMacRoman::Utf8ToMacRoman;
