/*
 * Converts the settings between memory and the bytes of the preferences file, and moves those
 * bytes to and from disk. ReadPreferences loads the bytes, hands them to ParsePreferences, falls
 * back to the defaults on failure and ends with FinishLoaded in either case. WritePreferences goes
 * the other way through SerializePreferences. The parser and the serializer walk the same field
 * sequence and share kStringOrder, so a change to the layout has to be made in both.
 */
#include "persistence/UPreferences.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "persistence/PrefsLayout.h"
#include "platform/UFileIO.h"
#include "support/SError.h"
#include "support/UByteStream.h"

namespace UPreferences {

using namespace PrefsLayout;

namespace {

std::string PathIn(const std::string& folder, const char* name) {
    return folder.empty() ? std::string(name) : folder + "/" + name;
}

// The size test matters: resize on a shorter text would pad it with NUL characters up to max.
std::string Cut(std::string text, size_t max) {
    if (text.size() > max) text.resize(max);
    return text;
}

// The result points into the caller's string, so it must be used while that string lives; the
// serializer passes it straight to the writer.
std::string_view CutView(std::string_view text, size_t max) { return text.substr(0, max); }

uint32_t RandomNonZero() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;  // randombytes works even when sodium_init reports a problem
    // Zero is drawn again because FinishLoaded takes a server identity of 0 to mean that none has
    // been assigned yet.
    uint32_t value = 0;
    while (value == 0) value = randombytes_random();
    return value;
}

// Reads at most kMaxReadSize bytes; false when the file cannot be opened or read (a FIFO
// named "Prefs" must not stop the start-up: it counts as no file).
bool ReadHead(const std::string& path, std::vector<uint8_t>& out) {
    // A raised SError is turned into false, so the caller sees one kind of failure and start-up
    // goes on with the defaults.
    try {
        std::string bytes;
        if (!UFileIO::ReadRegularFile(path, bytes, kMaxReadSize)) return false;
        out.assign(bytes.begin(), bytes.end());
        return true;
    } catch (const SError&) {
        return false;
    }
}

}  // namespace

uint16_t TrackerPortFor(std::string_view address) {
    // "host:6000" gives 0 and "host" gives 5499. An empty address also gives 5499, so the port
    // alone does not show whether an entry is in use.
    return address.find(':') != std::string_view::npos ? 0 : kDefaultTrackerPort;
}

void FinishLoaded(SPreferences& prefs) {
    if (prefs.serverId == 0) prefs.serverId = RandomNonZero();
    if (prefs.serverPort == 0) prefs.serverPort = kDefaultServerPort;
    for (STrackerEntry& entry : prefs.trackers) UpdateTrackerPort(entry);
}

bool ParsePreferences(std::span<const uint8_t> bytes, SPreferences& out) {
    // Defaults go in first and the parsed values are collected in a separate object, so that an
    // early return never leaves half-read settings in the caller's hands.
    out = SPreferences{};
    if (bytes.size() > kMaxReadSize) bytes = bytes.first(kMaxReadSize);
    if (bytes.size() < kMinSize) return false;

    SByteReader in(bytes);
    SPreferences p;
    // Both accepted versions share the fixed part and the string block; they differ only in the
    // tracker rows below.
    uint16_t version = in.U16();
    if (version != kVersion && version != kOldVersion) return false;
    p.windowVisibility = in.U16();
    for (SWindowFrame& frame : p.windowFrames) {
        frame.left = in.I16();
        frame.top = in.I16();
        frame.right = in.I16();
        frame.bottom = in.I16();
    }
    in.Skip(kReservedSize);
    p.options = in.U32();
    p.serverPort = in.U16();
    p.maxDownloads = in.U16();
    p.maxDownloadsPerClient = in.U16();
    p.aliasSearchDialog = in.U8() != 0;
    in.Skip(1);
    p.serverId = in.U32();
    // The strings are found by position alone, so the fixed part must end exactly at
    // kStringsOffset. Adding or resizing a field above without changing that constant makes this
    // test reject the file.
    if (!in.Ok() || in.Position() != kStringsOffset) return false;

    // ShortString fails (and stays failed) when a string runs past the end.
    for (EPrefsString which : kStringOrder) {
        // Read before the switch so that the placeholder's bytes are consumed too; skipping them
        // would shift the strings that follow.
        std::string text = in.ShortString();
        switch (which) {
            case EPrefsString::kReserved1:
                p.reserved1 = Cut(std::move(text), kReservedStringMax);
                break;
            case EPrefsString::kPlaceholder:
                break;
            case EPrefsString::kReserved2:
                p.reserved2 = Cut(std::move(text), kReservedStringMax);
                break;
            case EPrefsString::kServerName:
                p.serverName = Cut(std::move(text), kServerNameMax);
                break;
            case EPrefsString::kServerDescription:
                p.serverDescription = Cut(std::move(text), kServerDescriptionMax);
                break;
            case EPrefsString::kBannerImageName:
                p.bannerImageName = Cut(std::move(text), kBannerImageNameMax);
                break;
            case EPrefsString::kBannerImageLink:
                p.bannerImageLink = Cut(std::move(text), kBannerImageLinkMax);
                break;
            case EPrefsString::kBannerUrl:
                p.bannerUrl = Cut(std::move(text), kBannerUrlMax);
                break;
        }
    }
    for (STrackerEntry& entry : p.trackers) {
        entry.address = in.ShortString();  // taken whole: at most 255 by its length byte
        // The old version stores no login. Reading one there would take the password's bytes and
        // put the later rows out of step, so the login just stays empty.
        if (version == kVersion) entry.login = Cut(in.ShortString(), kTrackerLoginMax);
        entry.password = Cut(in.ShortString(), kTrackerPasswordMax);
    }
    // One test after the loops is enough because the reader stays failed once a string has run
    // past the end.
    if (!in.Ok()) return false;
    out = std::move(p);
    return true;
}

std::vector<uint8_t> SerializePreferences(const SPreferences& p) {
    SByteWriter w(512);
    // Written as kVersion whatever version was read, so saving settings loaded from an old file
    // upgrades it, with empty logins.
    w.U16(kVersion);
    w.U16(p.windowVisibility);
    for (const SWindowFrame& frame : p.windowFrames) {
        w.I16(frame.left);
        w.I16(frame.top);
        w.I16(frame.right);
        w.I16(frame.bottom);
    }
    w.Zeros(kReservedSize);
    w.U32(p.options);
    w.U16(p.serverPort);
    w.U16(p.maxDownloads);
    w.U16(p.maxDownloadsPerClient);
    w.U8(p.aliasSearchDialog ? 1 : 0);
    w.U8(0);
    w.U32(p.serverId);
    for (EPrefsString which : kStringOrder) {
        switch (which) {
            case EPrefsString::kReserved1:
                w.ShortString(CutView(p.reserved1, kReservedStringMax));
                break;
            case EPrefsString::kPlaceholder:
                // A single zero length byte, the empty string that the parser reads and drops at
                // this place.
                w.U8(0);
                break;
            case EPrefsString::kReserved2:
                w.ShortString(CutView(p.reserved2, kReservedStringMax));
                break;
            case EPrefsString::kServerName:
                w.ShortString(CutView(p.serverName, kServerNameMax));
                break;
            case EPrefsString::kServerDescription:
                w.ShortString(CutView(p.serverDescription, kServerDescriptionMax));
                break;
            case EPrefsString::kBannerImageName:
                w.ShortString(CutView(p.bannerImageName, kBannerImageNameMax));
                break;
            case EPrefsString::kBannerImageLink:
                w.ShortString(CutView(p.bannerImageLink, kBannerImageLinkMax));
                break;
            case EPrefsString::kBannerUrl:
                w.ShortString(CutView(p.bannerUrl, kBannerUrlMax));
                break;
        }
    }
    for (const STrackerEntry& entry : p.trackers) {
        w.ShortString(CutView(entry.address, kTrackerAddressMax));
        // The login is written without a condition because the file is marked as the version that
        // has it. The derived port is not written; FinishLoaded computes it again.
        w.ShortString(CutView(entry.login, kTrackerLoginMax));
        w.ShortString(CutView(entry.password, kTrackerPasswordMax));
    }
    // The fixed part and fifteen empty strings already make 76 + 25 bytes, past the minimum
    // a reader accepts.
    return w.Take();
}

bool ReadPreferences(const std::string& folder, SPreferences& out, EPrefsSource* source) {
    const std::string path = PathIn(folder, kFileName);
    std::vector<uint8_t> bytes;
    const bool read = ReadHead(path, bytes);
    const bool loaded = read && ParsePreferences(bytes, out);
    // A file that could not be read at all counts as missing and stays where it is; only one that
    // was read but not parsed can become kDamaged below.
    EPrefsSource from = loaded ? EPrefsSource::kFile : EPrefsSource::kMissing;
    struct stat st;
    // The path is checked again before the rename, so that only a plain file is moved aside.
    if (!loaded && read && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // The operator's settings are in there somewhere: keep the bytes out of the way of the
        // save at quit, which would replace them with the defaults.
        from = EPrefsSource::kDamaged;
        ::rename(path.c_str(), PathIn(folder, kDamagedFileName).c_str());
    }
    // When the read itself failed, ParsePreferences never ran and `out` still holds whatever the
    // caller passed in.
    if (!loaded) out = SPreferences{};
    // Applied to the defaults as well: their server identity is 0 and needs a random number just
    // as a stored 0 does.
    FinishLoaded(out);
    if (source) *source = from;
    return loaded;
}

void WritePreferences(const std::string& folder, const SPreferences& prefs) {
    // Owner-only: the file holds the trackers' passwords as the format stores them.
    UFileIO::ReplaceFile(PathIn(folder, kFileName), SerializePreferences(prefs), 0600);
}

}  // namespace UPreferences
