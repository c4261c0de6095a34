// Ban tables: the temporary bans held in memory and the permanent ban list kept in the file
// "Banned" (with its backup "Banned.bak") in the server folder.
//
// Addresses are IPv4 addresses compared as whole 32-bit values: the four bytes of the peer's
// address in network order, read as one big-endian number (so 10.0.0.1 is 0x0A000001).
//
// "Banned", all numbers big-endian:
//   0  u16  format version, 1
//   2  u32  number of entries N
//   6  N entries: u8 state (1 = in force), 4 bytes address, u8 date length (0..32),
//      32 bytes date (unused bytes 0), u16 reserved 0, then the reason as a short string.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace UBans {

inline constexpr uint16_t kBanFileVersion = 1;
inline constexpr size_t kBanEntryFixedSize = 40;  // state, address, date length, date, reserved
inline constexpr size_t kBanDateMax = 32;
inline constexpr size_t kBanReasonMax = 63;
inline constexpr size_t kPermanentBanMax = 500;
inline constexpr size_t kTemporaryBanMax = 32;
inline constexpr uint32_t kTemporaryBanSeconds = 1800;
inline constexpr const char* kBanFileName = "Banned";
inline constexpr const char* kBanBackupName = "Banned.bak";

// The states of an entry. Any state other than 1 keeps the entry without effect for a reader
// that knows only permanent bans; a timed ban (corvane-admin ban add --for) uses that room.
inline constexpr uint8_t kStateInForce = 1;
inline constexpr uint8_t kStateTimed = 2;  // in force until the end its date field holds

struct SPermanentBan {
    uint8_t state = 1;  // 1: in force; anything else keeps the entry without effect
    uint32_t address = 0;
    std::string date;    // at most 32 bytes
    std::string reason;  // at most 63 bytes
};

// The in-memory table of temporary bans: at most 32 entries in the order they were added.
class CTempBanTable {
public:
    // Appends the address with the time, banned for `seconds` (30 minutes unless the operator
    // set another length); a full table drops its oldest entry first.
    void Add(uint32_t address, uint32_t now, uint32_t seconds = kTemporaryBanSeconds);
    // Drops every entry whose length has passed: added more than its seconds before now.
    void Purge(uint32_t now);
    bool Contains(uint32_t address) const;
    size_t Count() const { return entries_.size(); }
    void Clear() { entries_.clear(); }

private:
    struct SEntry {
        uint32_t address;
        uint32_t time;
        uint32_t seconds;
    };
    std::vector<SEntry> entries_;
};

// Result of parsing the bytes of a ban file.
struct SBanFileContents {
    std::vector<SPermanentBan> entries;
    bool emptyCount = false;  // the file says N = 0: the reader deletes it
    // Empty for a sound file; otherwise what is wrong with it (the entries read are kept all
    // the same). For `corvane-admin check`.
    std::string damage;
};

// Parses ban-file bytes. A version other than 1 gives no entries; an entry that cannot be read
// whole ends the reading, keeping the ones before it; a reason longer than 63 is cut to 63.
SBanFileContents ParseBanList(std::span<const uint8_t> bytes);

// The bytes of a ban file holding the list.
std::vector<uint8_t> SerializeBanList(const std::vector<SPermanentBan>& list);

// Reads "Banned" in the folder. Missing file: empty list. N = 0: the file is deleted.
// Errors of the file layer (other than a missing file) are raised as SError.
std::vector<SPermanentBan> ReadBanList(const std::string& folder);

// Writes the list: "Banned.bak" becomes the previous "Banned", then the new list is written to
// a temporary file that is renamed into place, so a crash never leaves a half-written list.
// An empty list leaves no "Banned", only the backup. Returns the addresses of the entries in
// force (the permanent ban address list).
std::vector<uint32_t> WriteBanList(const std::string& folder,
                                   const std::vector<SPermanentBan>& list);

// The addresses in force of the list in the folder (an empty file is deleted).
std::vector<uint32_t> LoadBanAddresses(const std::string& folder);

// Adds a ban in force for the address with the date text and reason (cut to their maximums):
// appended when the list holds fewer than 500 entries, else it replaces the first entry.
// Returns the new permanent ban address list.
std::vector<uint32_t> AddPermanentBan(const std::string& folder, uint32_t address,
                                      const std::string& date, const std::string& reason);

// The addresses in force of a list.
std::vector<uint32_t> AddressesInForce(const std::vector<SPermanentBan>& list);

// Timed bans. The date field of a kStateTimed entry holds its end, in UTC, as
// "YYYY-MM-DDTHH:MM:SSZ" (20 characters): the ban is in force until then.
std::string TimedBanDate(int64_t endUnixTime);
// The end of a timed entry, or nothing for any other entry (or a date that is not such a time).
std::optional<int64_t> TimedBanEnd(const SPermanentBan& ban);
// True for an entry in force at the time: state 1, or a timed ban that has not ended.
bool InForceAt(const SPermanentBan& ban, int64_t unixTime);
// The addresses in force at the time: the permanent ones and the timed ones not yet ended.
std::vector<uint32_t> AddressesInForceAt(const std::vector<SPermanentBan>& list, int64_t unixTime);

}  // namespace UBans
