// The operator's settings and the preferences file "Prefs" that keeps them.
//
// The application holds one SPreferences for its whole run: read once at start-up, changed by
// the options window, written back when the options are saved and at quit. Reading never
// fails: a missing, short or damaged file gives the full set of defaults. The byte layout is
// persistence/PrefsLayout.h (and docs/prefs.md).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Bits of SPreferences::options. Bits not named here are kept as stored.
enum : uint32_t {
    kOptionAnnounce = 0x01,      // announce the server to its trackers
    kOptionLogDownloads = 0x02,  // "Download Log.txt"
    kOptionLogUploads = 0x04,    // "Upload Log.txt"
    kOptionLogConnects = 0x08,   // "Connect Log.txt"
    kOptionPlaySounds = 0x10,
    kOptionConfirmQuit = 0x20,  // ask before quitting while clients are connected
    kOptionLogAccounts = 0x40,  // "Account Log.txt"
    kOptionLocalBanner = 0x80,  // banner is a local image with a link; clear: a remote address
};

// Bits of SPreferences::windowVisibility.
enum : uint16_t {
    kVisibleTools = 1,
    kVisibleLog = 2,
    kVisibleStats = 4,
};

// Defaults and limits of the settings.
inline constexpr uint32_t kDefaultOptions = kOptionPlaySounds | kOptionConfirmQuit;
inline constexpr uint16_t kDefaultServerPort = 5500;
inline constexpr uint16_t kDefaultMaxDownloads = 100;
inline constexpr uint16_t kDefaultMaxDownloadsPerClient = 10;
inline constexpr uint16_t kDefaultWindowVisibility = kVisibleTools | kVisibleLog | kVisibleStats;
inline constexpr uint16_t kDefaultTrackerPort = 5499;

inline constexpr size_t kServerNameMax = 31;
inline constexpr size_t kServerDescriptionMax = 127;
inline constexpr size_t kBannerImageNameMax = 127;
inline constexpr size_t kBannerImageLinkMax = 255;
inline constexpr size_t kBannerUrlMax = 255;
inline constexpr size_t kTrackerAddressMax = 255;
inline constexpr size_t kTrackerLoginMax = 31;
inline constexpr size_t kTrackerPasswordMax = 31;
inline constexpr size_t kReservedStringMax = 31;

// A window's frame as stored: left, top, right, bottom. All zero: no stored frame.
struct SWindowFrame {
    int16_t left = 0;
    int16_t top = 0;
    int16_t right = 0;
    int16_t bottom = 0;
    bool operator==(const SWindowFrame&) const = default;
};

// The three frames in stored order.
enum : size_t { kFrameTools = 0, kFrameLog = 1, kFrameStats = 2 };

// One of the five trackers the server announces itself to.
struct STrackerEntry {
    std::string address;   // host or dotted address, optionally ":port"; empty: unused (<= 255)
    std::string login;     // kept and edited, never sent (<= 31)
    std::string password;  // sent in the announcement (<= 31)
    // In memory only, never stored: 0 when the address holds a colon (the port follows it),
    // otherwise kDefaultTrackerPort. Kept in step by UpdateTrackerPort.
    uint16_t port = kDefaultTrackerPort;
    bool operator==(const STrackerEntry&) const = default;
};

// Every operator setting. Texts are Mac OS Roman, each within its maximum above.
struct SPreferences {
    uint32_t options = kDefaultOptions;
    uint16_t serverPort = kDefaultServerPort;  // never 0 after reading
    uint16_t maxDownloads = kDefaultMaxDownloads;
    uint16_t maxDownloadsPerClient = kDefaultMaxDownloadsPerClient;
    bool aliasSearchDialog = false;  // resolving a moved alias target may ask the operator
    uint32_t serverId = 0;           // never 0 after reading
    std::string serverName;          // <= kServerNameMax
    std::string serverDescription;   // <= kServerDescriptionMax
    std::string bannerImageName;     // a file name in the server folder, <= 127
    std::string bannerImageLink;     // <= 255
    std::string bannerUrl;           // a remote picture's address, <= 255
    std::array<STrackerEntry, 5> trackers{};
    std::array<SWindowFrame, 3> windowFrames{};  // kFrameTools, kFrameLog, kFrameStats
    uint16_t windowVisibility = kDefaultWindowVisibility;
    // Two strings with no use here, kept as read and written back unchanged (<= 31 each).
    std::string reserved1;
    std::string reserved2;

    bool operator==(const SPreferences&) const = default;
};

namespace UPreferences {

// The in-memory port of a tracker address: 0 with a colon, else kDefaultTrackerPort.
uint16_t TrackerPortFor(std::string_view address);
inline void UpdateTrackerPort(STrackerEntry& entry) { entry.port = TrackerPortFor(entry.address); }

// The steps every read ends with: a zero server identity becomes a random non-zero number,
// port 0 becomes 5500, and each tracker's port is derived from its address. No default
// tracker host is put into an empty first entry: this server offers none.
void FinishLoaded(SPreferences& prefs);

// Parses the bytes of a preferences file (only the first kMaxReadSize count). Returns false,
// and the defaults in `out`, when they are not a version-4 or version-5 file or any string is
// missing or cut short. FinishLoaded is not applied.
bool ParsePreferences(std::span<const uint8_t> bytes, SPreferences& out);

// The version-5 file for the settings (texts cut to their maxima).
std::vector<uint8_t> SerializePreferences(const SPreferences& prefs);

// Where the settings of a read came from.
enum class EPrefsSource {
    kFile,     // the settings of the file
    kMissing,  // no readable plain file "Prefs": the defaults
    kDamaged,  // a plain file that is not a preferences file: the defaults; the file was moved
               // aside as "Prefs.damaged" (kDamagedFileName) so that no save overwrites it
};
inline constexpr const char* kDamagedFileName = "Prefs.damaged";

// Reads "Prefs" in `folder` into `out` and applies FinishLoaded. Never throws for a bad or
// missing file; returns true when the settings came from the file, false for the defaults.
// `source`, when given, tells the three cases apart. A damaged file is renamed to
// "Prefs.damaged" (replacing an older one) before the call returns; when even that fails, the
// file stays where it was and `source` still says kDamaged.
bool ReadPreferences(const std::string& folder, SPreferences& out, EPrefsSource* source = nullptr);

// Writes the settings as "Prefs" in `folder`: the whole file is built in memory, written to a
// temporary file in the same folder, flushed to disk and renamed over "Prefs", so a crash
// leaves either the old file or the new one. The file is readable by its owner only (it holds
// the tracker passwords). Raises SError on failure; the old file then stays as it was.
void WritePreferences(const std::string& folder, const SPreferences& prefs);

}  // namespace UPreferences
