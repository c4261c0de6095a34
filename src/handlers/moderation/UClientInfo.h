// The information text about one connected client (txGetClientInfoText, 303): who it is and
// which transfers it has running or waiting.
//
// The text, Mac OS Roman, lines ending in carriage returns, at most 1023 bytes:
//
//   Nickname:   <nickname>\r
//   Name:       <account name>\r
//   Account:    <login>\r
//   Address:    <a.b.c.d>\r
//   \r
//   ----------- Downloads -----------\r
//   \r
//   <downloads section>\r
//   ------------ Uploads ------------\r
//   \r
//   <uploads section>
//
// A section is one line per transfer, "%#-21.21s %#-4.4s %#s\r" (the file name padded or cut
// to 21 characters, the percentage done left-aligned in 4, the file's size text), at most 511
// bytes: no line is added once fewer than 40 bytes of room remain. A section without
// transfers reads "None.\r".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/CTransferDirectory.h"  // SClientTransfer, SClientTransfers

namespace UClientInfo {

inline constexpr size_t kSectionMax = 511;
inline constexpr size_t kTextMax = 1023;
inline constexpr size_t kSectionLineRoom = 40;  // room a section needs for one more line

// The percentage done, 0 to 100: done / (size / 100), rounded down and capped at 100; a
// transfer without a connection is 0. Files below 100 bytes use done * 100 / size instead
// (the rule above would divide by 0), and an empty file is 0.
uint32_t PercentDone(const SClientTransfer& transfer);

// One section: the lines of the transfers, or "None.\r".
std::string Section(const std::vector<SClientTransfer>& transfers);

// The whole text from its parts.
std::string Text(const std::string& nickname, const std::string& accountName,
                 const std::string& login, const std::string& addressText,
                 const SClientTransfers& transfers);

}  // namespace UClientInfo
