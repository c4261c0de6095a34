/*
 * Keeps short bans in memory and lasting ones in a big-endian file that is rewritten whole.
 * Reading passes the file's bytes through ParseBanList, and writing passes the list through
 * SerializeBanList before the old file gives way to the new. Adding a ban is a read, a change in
 * memory and a write, whose result is the list of addresses to refuse. The InForceAt functions
 * take the clock as an argument and also count timed entries, while AddressesInForce counts state
 * 1 alone.
 */
#include "accounts/UBans.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/UFileIO.h"
#include "support/SError.h"
#include "support/UByteStream.h"

namespace UBans {

// An address added twice holds two entries, so it stays banned until the later of them to expire
// is gone.
void CTempBanTable::Add(uint32_t address, uint32_t now, uint32_t seconds) {
    if (entries_.size() >= kTemporaryBanMax) entries_.erase(entries_.begin());
    entries_.push_back({address, now, seconds});
}

// The comparison is strict: an entry added at 1000 for 1800 seconds is still kept at 2800 and goes
// at 2801.
void CTempBanTable::Purge(uint32_t now) {
    std::erase_if(entries_, [now](const SEntry& e) { return now - e.time > e.seconds; });
}

// Looks at no times, so an expired entry still matches until Purge has run.
bool CTempBanTable::Contains(uint32_t address) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [address](const SEntry& e) { return e.address == address; });
}

SBanFileContents ParseBanList(std::span<const uint8_t> bytes) {
    SBanFileContents out;
    SByteReader r(bytes);
    uint16_t version = r.U16();
    if (!r.Ok() || version != kBanFileVersion) {
        out.damage = r.Ok() ? "format version " + std::to_string(version) + ", not 1"
                            : "shorter than its 6-byte header";
        return out;
    }
    uint32_t count = r.U32();
    if (!r.Ok()) {
        out.damage = "shorter than its 6-byte header";
        return out;
    }
    if (count == 0) {
        out.emptyCount = true;
        return out;
    }
    // Each entry takes at least 41 bytes, so the file's size bounds the loop and the list.
    for (uint32_t i = 0; i < count && r.Remaining() >= kBanEntryFixedSize + 1; ++i) {
        SPermanentBan ban;
        ban.state = r.U8();
        ban.address = r.U32();
        uint8_t dateLength = r.U8();
        // The date field is read at its full width whatever its length byte says, so a wrong
        // length cannot shift the fields after it.
        auto date = r.Bytes(kBanDateMax);
        r.Skip(2);
        uint8_t reasonLength = r.U8();
        // All the stated bytes are consumed, even beyond the maximum, so that the next entry
        // starts in the right place: with a length of 70, 70 bytes are read and 63 kept.
        auto reason = r.Bytes(reasonLength);
        if (!r.Ok()) break;
        // Only the first problem found is reported, and the entry is still kept, cut to size.
        if (out.damage.empty() && (dateLength > kBanDateMax || reasonLength > kBanReasonMax))
            out.damage = "entry " + std::to_string(i + 1) + " has a date or reason too long";
        size_t dl = std::min<size_t>(dateLength, kBanDateMax);
        ban.date.assign(reinterpret_cast<const char*>(date.data()), dl);
        size_t rl = std::min<size_t>(reason.size(), kBanReasonMax);
        ban.reason.assign(reinterpret_cast<const char*>(reason.data()), rl);
        out.entries.push_back(std::move(ban));
    }
    if (out.damage.empty() && out.entries.size() < count)
        out.damage = "says " + std::to_string(count) + " entries but holds " +
                     std::to_string(out.entries.size()) + " whole ones";
    else if (out.damage.empty() && !r.AtEnd())
        out.damage = std::to_string(r.Remaining()) + " bytes after the last entry";
    return out;
}

std::vector<uint8_t> SerializeBanList(const std::vector<SPermanentBan>& list) {
    // The largest size the list can need: 104 bytes an entry, so 214 for two.
    SByteWriter w(6 + list.size() * (kBanEntryFixedSize + 1 + kBanReasonMax));
    w.U16(kBanFileVersion);
    w.U32(static_cast<uint32_t>(list.size()));
    for (const SPermanentBan& ban : list) {
        size_t dl = std::min(ban.date.size(), kBanDateMax);
        w.U8(ban.state);
        w.U32(ban.address);
        w.U8(static_cast<uint8_t>(dl));
        w.Bytes(ban.date.data(), dl);
        // Pads the date to its fixed width, which ParseBanList relies on: a 20-character date gets
        // 12 zero bytes.
        w.Zeros(kBanDateMax - dl);
        w.U16(0);
        w.ShortString(std::string_view(ban.reason).substr(0, kBanReasonMax));
    }
    return w.Take();
}

namespace {

// An empty folder gives the bare name, relative to the working directory, rather than a path at
// the root.
std::string PathIn(const std::string& folder, const char* name) {
    return folder.empty() ? std::string(name) : folder + "/" + name;
}

void RemoveIfPresent(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) RAISE_SYSTEM();
}

}  // namespace

std::vector<uint32_t> AddressesInForce(const std::vector<SPermanentBan>& list) {
    std::vector<uint32_t> out;
    for (const SPermanentBan& ban : list)
        if (ban.state == 1) out.push_back(ban.address);
    return out;
}

std::string TimedBanDate(int64_t endUnixTime) {
    std::time_t t = static_cast<std::time_t>(endUnixTime);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::optional<int64_t> TimedBanEnd(const SPermanentBan& ban) {
    // The exact length is checked first because strptime also accepts numbers without leading
    // zeros.
    if (ban.state != kStateTimed || ban.date.size() != 20 || ban.date[19] != 'Z')
        return std::nullopt;
    std::tm tm{};
    const char* end = ::strptime(ban.date.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    if (!end || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC, making this the inverse of TimedBanDate whatever the local
    // time zone.
    return static_cast<int64_t>(::timegm(&tm));
}

bool InForceAt(const SPermanentBan& ban, int64_t unixTime) {
    if (ban.state == kStateInForce) return true;
    std::optional<int64_t> end = TimedBanEnd(ban);
    // The end itself is outside the ban: with an end of 1000, 999 is in force and 1000 is not.
    return end && unixTime < *end;
}

std::vector<uint32_t> AddressesInForceAt(const std::vector<SPermanentBan>& list, int64_t unixTime) {
    std::vector<uint32_t> out;
    for (const SPermanentBan& ban : list)
        if (InForceAt(ban, unixTime)) out.push_back(ban.address);
    return out;
}

std::vector<SPermanentBan> ReadBanList(const std::string& folder) {
    std::string path = PathIn(folder, kBanFileName);
    std::vector<uint8_t> bytes;
    if (!UFileIO::ReadWholeFile(path, bytes)) return {};
    SBanFileContents contents = ParseBanList(bytes);
    // Only a stated count of zero deletes the file; a damaged one stays on disk and yields the
    // entries that could be read.
    if (contents.emptyCount) RemoveIfPresent(path);
    return std::move(contents.entries);
}

std::vector<uint32_t> WriteBanList(const std::string& folder,
                                   const std::vector<SPermanentBan>& list) {
    std::string path = PathIn(folder, kBanFileName);
    std::string backup = PathIn(folder, kBanBackupName);
    if (list.empty()) {
        // Removed first so that, when there is no current file to rename, no older backup is left
        // behind.
        RemoveIfPresent(backup);
        if (::rename(path.c_str(), backup.c_str()) != 0 && errno != ENOENT) RAISE_SYSTEM();
        return {};
    }
    UFileIO::ReplaceFile(path, SerializeBanList(list), 0644, [&] {
        // The backup is the list as it was: a second name for the old file, so that "Banned"
        // is replaced in one rename and never missing.
        RemoveIfPresent(backup);
        // link fails if the target name exists, hence the removal before it. ENOENT is accepted
        // because a first write has no old file to keep.
        if (::link(path.c_str(), backup.c_str()) != 0 && errno != ENOENT) RAISE_SYSTEM();
    });
    return AddressesInForce(list);
}

std::vector<uint32_t> LoadBanAddresses(const std::string& folder) {
    return AddressesInForce(ReadBanList(folder));
}

std::vector<uint32_t> AddPermanentBan(const std::string& folder, uint32_t address,
                                      const std::string& date, const std::string& reason) {
    std::vector<SPermanentBan> list = ReadBanList(folder);
    SPermanentBan ban;
    ban.state = 1;
    ban.address = address;
    ban.date = date.substr(0, kBanDateMax);
    ban.reason = reason.substr(0, kBanReasonMax);
    // An address already in the list is not looked for, so it gains another entry.
    if (list.size() < kPermanentBanMax)
        list.push_back(std::move(ban));
    else
        list.front() = std::move(ban);
    return WriteBanList(folder, list);
}

}  // namespace UBans
