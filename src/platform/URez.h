// URez: the server's data file "cvserver.dat", a read-only container of typed, numbered items:
// the error-text lists (EMSG, one per error class), the sounds and the pictures. The format is
// docs/data-file.md; its numbers are in platform/URezFormat.h.
//
// Every byte of the file is treated as hostile. Parsing the container checks the header and
// the whole directory before anything is used; a damaged item decodes to nothing. Nothing here
// reads outside the file's bytes, whatever they hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Numbers of the resource class (kErrResource) raised by the data file reader.
enum : int16_t {
    kErrRezDamaged = 100,      // the header or the directory is damaged
    kErrRezVersion = 101,      // a format version this reader does not know
    kErrRezNotFound = 103,     // an item the caller requires is missing
    kErrRezItemDamaged = 104,  // an item the caller requires is damaged
};

// One directory entry of a parsed data file.
struct SRezEntry {
    uint32_t type = 0;  // four characters, big-endian (URezFormat::TypeCode)
    int16_t id = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
};

// A sound: interleaved signed 16-bit little-endian samples, as PulseAudio's S16LE takes them.
struct SSound {
    uint32_t rate = 0;      // samples per second per channel
    uint16_t channels = 0;  // 1 or 2
    std::vector<uint8_t> pcm;
};

// A picture: width x height pixels, 3 bytes (R, G, B) each, rows top to bottom.
struct SPicture {
    uint16_t width = 0;
    uint16_t height = 0;
    std::vector<uint8_t> rgb;
};

// A whole data file held in memory, its directory checked.
class SRezFile {
public:
    SRezFile() = default;

    // Parses the bytes of a data file. Raises kErrRezDamaged when the header or the directory is
    // damaged (wrong magic, a length that is not the file's, entries out of order or reaching
    // outside the file) and kErrRezVersion for a version this reader does not know.
    static SRezFile Parse(std::vector<uint8_t> bytes);

    // The bytes of the item, or nothing when the file has no such item. The span lives as long
    // as this object and is not moved from.
    std::optional<std::span<const uint8_t>> Find(uint32_t type, int16_t id) const;

    const std::vector<SRezEntry>& Entries() const { return entries_; }

private:
    std::vector<uint8_t> bytes_;
    std::vector<SRezEntry> entries_;  // ascending by (type, id)
};

namespace URez {

// Item decoders. Each takes an item's bytes as they are in the file and gives nothing when
// they are not a well-formed item of that kind.

// The text of entry `number` in an EMSG list; nothing when the list has no such entry or is
// damaged before reaching it.
std::optional<std::string> FindText(std::span<const uint8_t> list, int16_t number);
// A WAVE item.
std::optional<SSound> DecodeSound(std::span<const uint8_t> item);
// A PPM item.
std::optional<SPicture> DecodePicture(std::span<const uint8_t> item);

// The process's data file.

// Where the data file is: "cvserver.dat" beside the executable (/proc/self/exe), else
// ../share/corvane-server/cvserver.dat relative to the executable's folder. Symbolic links are
// followed; a candidate counts only when it is a regular file. Empty when neither is.
std::string FindDataFile();

// Finds and opens the data file. Raises kErrFileNotFound when there is none, a mapped system error
// when it cannot be read, kErrRezDamaged or kErrRezVersion when it is damaged. On success the error
// texts of the file become the source of DescribeError.
void Open();
// The same for an explicit path (must name a regular file, else kErrFileNotFound).
void OpenPath(const std::string& path);
// Forgets the open file and removes it as the error-text source.
void Close();
bool IsOpen();

// Lookups in the open file. All of them give nothing when no file is open, the item is
// missing or the item is damaged; none of them throws.
std::optional<std::string> GetErrorText(int16_t errorClass, int16_t number);
std::optional<SSound> GetSound(int16_t id);
std::optional<SPicture> GetPicture(int16_t id);

}  // namespace URez
