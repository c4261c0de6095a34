// Access privileges: the 64-bit set that an account holds and a logged-in client carries.
//
// The set is 8 bytes. Bit n lives in byte n / 8 under the mask 0x80 >> (n % 8), so bit 0 is
// the most significant bit of the first byte and bit 32 (accBroadcast) the top bit of the
// fifth. The same 8 bytes are stored in the account record (offset 4), travel in
// fldUserAccess (110) and sit in the client record; handlers test the client's copy.
//
// Bits 11, 12, 13, 18, 19 and 38 to 63 have no meaning to the server but are stored, copied
// and sent like the others.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

using SAccessSet = std::array<uint8_t, 8>;

// The privilege bits the server tests, by bit number.
enum : int {
    accDeleteFiles = 0,
    accUploadFiles = 1,
    accDownloadFiles = 2,
    accRenameFiles = 3,
    accMoveFiles = 4,
    accCreateFolders = 5,
    accDeleteFolders = 6,
    accRenameFolders = 7,
    accMoveFolders = 8,
    accReadChat = 9,
    accParticipateInChat = 10,
    accCreateNewUsers = 14,
    accDeleteUsers = 15,
    accGetUserInformation = 16,
    accModifyUserInformation = 17,
    accReadArticles = 20,
    accPostArticles = 21,
    accDisconnectUsers = 22,
    accUserIsProtected = 23,
    accGetClientInformation = 24,
    accUploadAnywhere = 25,
    accUseAnyName = 26,
    accNoAgreement = 27,
    accSetCommentsForFiles = 28,
    accSetCommentsForFolders = 29,
    accAccessDropBoxes = 30,
    accMakeAliases = 31,
    accBroadcast = 32,
    accDeleteArticles = 33,
    accCreateNewsCategories = 34,
    accDeleteNewsBundles = 35,
    accCreateNewsBundles = 36,
    accDeleteNewsCategories = 37,
};

inline constexpr int kAccessBitCount = 64;

// True when bit `bit` (0..63) is set; bits outside 0..63 are never set.
constexpr bool HasPrivilege(const SAccessSet& set, int bit) {
    if (bit < 0 || bit >= kAccessBitCount) return false;
    return ((set[static_cast<size_t>(bit / 8)] >> (7 - bit % 8)) & 1) != 0;
}

// Sets or clears one bit; bits outside 0..63 are ignored.
constexpr void SetPrivilege(SAccessSet& set, int bit, bool on = true) {
    if (bit < 0 || bit >= kAccessBitCount) return;
    uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
    auto& byte = set[static_cast<size_t>(bit / 8)];
    byte = on ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

// The first 8 bytes of a field as a set; a shorter field leaves the rest 0.
SAccessSet AccessSetFromBytes(std::span<const uint8_t> bytes);

// One row of the privilege table: the bit, its name without the "acc" prefix (as the
// operator tool spells it, e.g. "DeleteFiles"), and the text of the refusal a handler sends
// when the bit is missing (nullptr where the server sends none or the handler words its own).
struct SPrivilegeInfo {
    int bit;
    const char* name;
    const char* refusal;
};

// Every bit the server tests, in bit order.
std::span<const SPrivilegeInfo> PrivilegeTable();

// The row for a bit, or nullptr for a bit the server does not test.
const SPrivilegeInfo* FindPrivilege(int bit);

// The row whose name matches, without regard to ASCII case, with or without the "acc"
// prefix; nullptr when none does.
const SPrivilegeInfo* FindPrivilege(std::string_view name);

// Every bit the server tests, set.
SAccessSet AllKnownPrivileges();

// The privilege lists of the tools (corvane-admin, corvane-client): items separated by commas
// or spaces, applied in order to `start`. An item is a privilege name as FindPrivilege takes
// it, a bit number 0 to 63, or one of the sets "all" (all 64 bits), "none" and "guest"
// (GuestPrivileges); "-ITEM" takes the item away again, "+ITEM" adds it like ITEM. Returns
// none, with the item in *badItem, at the first item it does not know.
std::optional<SAccessSet> ApplyPrivilegeList(std::string_view text, SAccessSet start,
                                             std::string* badItem);
// What a new account of the tools gets: read and send chat, read news, download files.
SAccessSet GuestPrivileges();
// The names of the set's bits in bit order ("none" for no bit, "all" for all 64; a bit
// without a name as its number).
std::string DescribePrivileges(const SAccessSet& set);
