// mkdat: builds the data file cvserver.dat from the readable sources in this folder.
//
//   mkdat SOURCE-FOLDER OUTPUT-FILE
//   mkdat --list DATA-FILE          prints the directory and what each item decodes to
//
// Reads error-texts.txt (the EMSG lists), sounds.txt (tones it synthesizes as WAV items) and
// pictures.txt (pixel art it writes as PPM items), lays them out as docs/data-file.md says,
// reads the result back through the server's own reader to check every item, and replaces
// OUTPUT-FILE. Any problem in a source names its file and line and fails the build.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/URez.h"
#include "platform/URezFormat.h"
#include "support/SError.h"
#include "support/UByteStream.h"
#include "support/UMacRoman.h"

namespace {

using Key = std::pair<uint32_t, int16_t>;
using Items = std::map<Key, std::vector<uint8_t>>;  // ordered as the directory must be

// Carries the finished message for a bad source, an unreadable or unwritable file, or a size
// limit. It is a type of its own so that main can report it apart from an SError raised by the
// data file reader.
struct SSourceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Builds a message such as "sounds.txt:12: ..." and throws. Callers rely on it not returning: they
// use a value straight after the check that rejects it, with no else branch.
[[noreturn]] void Fail(const std::string& file, int line, const std::string& what) {
    throw SSourceError(file + ":" + std::to_string(line) + ": " + what);
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw SSourceError(path + ": cannot be read");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // getline removes only the newline. A carriage return left over from CRLF files would keep
        // a picture's "end" line from matching and would count as an extra pixel in each row.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Not applied to the rows inside a picture block, where '#' can be a pixel.
bool IsSkippable(const std::string& line) {
    size_t first = line.find_first_not_of(" \t");
    return first == std::string::npos || line[first] == '#';
}

// Takes the whole word or fails: "12x" stops at the x, and "32768" is one past the range while
// "-32768" is accepted.
int16_t ParseId(const std::string& text, const std::string& file, int line) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // The empty test is needed because strtol returns 0 for "" and leaves end on the terminator,
    // which would pass as id 0. Numbers too big for a long come back clamped and fail the range
    // test.
    if (text.empty() || *end != '\0' || v < INT16_MIN || v > INT16_MAX)
        Fail(file, line, "not a 16-bit number: \"" + text + "\"");
    return static_cast<int16_t>(v);
}

// An id needs to be unique only within its type, so a sound and a picture may both be number 128.
void AddItem(Items& items, uint32_t type, int16_t id, std::vector<uint8_t> bytes,
             const std::string& file, int line) {
    if (!items.emplace(Key{type, id}, std::move(bytes)).second)
        Fail(file, line, "item " + std::to_string(id) + " is defined twice");
}

// error-texts.txt: "class N" then "NUMBER TEXT" lines.
void AddErrorTexts(Items& items, const std::string& path) {
    std::map<int16_t, std::map<int16_t, std::string>> classes;
    // Points into classes. A std::map does not move its elements when others are added, so the
    // pointer stays good while the list grows.
    std::map<int16_t, std::string>* current = nullptr;
    int lineNo = 0;
    for (const std::string& line : ReadLines(path)) {
        ++lineNo;
        if (IsSkippable(line)) continue;
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "class") {
            std::string number, extra;
            words >> number >> extra;
            if (!extra.empty()) Fail(path, lineNo, "\"class N\" takes one number");
            int16_t id = ParseId(number, path, lineNo);
            // Checked before classes[id] below, which would otherwise quietly reopen the earlier
            // class and merge the two lists.
            if (classes.count(id)) Fail(path, lineNo, "class " + number + " is listed twice");
            current = &classes[id];
            continue;
        }
        if (!current) Fail(path, lineNo, "an entry before the first \"class\" line");
        int16_t number = ParseId(first, path, lineNo);
        // Cuts after the number word instead of reading on by words, so spacing inside the text
        // survives: "  -5  Disk  full" yields "Disk  full". Only leading blanks are dropped.
        std::string text = line.substr(line.find(first) + first.size());
        size_t start = text.find_first_not_of(" \t");
        text = start == std::string::npos ? "" : text.substr(start);
        if (text.empty()) Fail(path, lineNo, "an entry without text");
        if (!IsValidUtf8(text)) Fail(path, lineNo, "the text is not UTF-8");
        std::string macRoman = Utf8ToMacRoman(text);
        // Measured after conversion, because the stored bytes are what count: an "é" takes two
        // bytes in UTF-8 but one in Mac Roman.
        if (macRoman.size() > URezFormat::kMaxTextLength)
            Fail(path, lineNo, "the text is longer than 255 bytes");
        if (!current->emplace(number, macRoman).second)
            Fail(path, lineNo, "number " + first + " is listed twice in its class");
    }
    // Written only once the source has been read, since the count comes before the entries. The
    // maps hand out classes and numbers in ascending order, whatever their order in the source.
    for (const auto& [id, texts] : classes) {
        SByteWriter out;
        out.U16(static_cast<uint16_t>(texts.size()));
        for (const auto& [number, text] : texts) {
            out.I16(number);
            out.ShortString(text);
        }
        // The item stems from many lines, so 0 stands in for a line number.
        AddItem(items, URezFormat::kTypeErrorTexts, id, out.Take(), path, 0);
    }
}

// WAV fields are stored low byte first, so they are written byte by byte here instead of through
// the writer's own U16: 0x1234 becomes 34 12.
void LittleU16(SByteWriter& out, uint16_t v) {
    out.U8(static_cast<uint8_t>(v));
    out.U8(static_cast<uint8_t>(v >> 8));
}
// Low half first, so 0x12345678 becomes 78 56 34 12.
void LittleU32(SByteWriter& out, uint32_t v) {
    LittleU16(out, static_cast<uint16_t>(v));
    LittleU16(out, static_cast<uint16_t>(v >> 16));
}

// A mono 16-bit WAV of a tone gliding from startHz to endHz.
std::vector<uint8_t> MakeTone(double startHz, double endHz, int ms, int volume) {
    constexpr uint32_t kRate = 22050;
    constexpr double kPi = 3.14159265358979323846;
    // Rounds down: 10 ms gives 220 samples, and the 5 ms fade below gives 110.
    const size_t count = kRate * static_cast<size_t>(ms) / 1000;
    const size_t fade = kRate * 5 / 1000;
    std::vector<int16_t> samples(count);
    double phase = 0;
    for (size_t i = 0; i < count; ++i) {
        double t = static_cast<double>(i) / static_cast<double>(count);
        double hz = startHz + (endHz - startHz) * t;
        // Summing a step per sample keeps the momentary pitch equal to hz. Taking the sine of hz
        // times elapsed time would overshoot: a glide from 400 to 800 Hz would end near 1200.
        phase += 2 * kPi * hz / kRate;
        double envelope = 1.0;
        // The ramps start and end at exactly 0, which avoids a click at either edge. In a
        // 220-sample tone, samples 0 to 109 rise and 110 to 219 fall, so the two just meet.
        if (i < fade) envelope = static_cast<double>(i) / fade;
        if (count - i <= fade)
            envelope = std::min(envelope, static_cast<double>(count - i - 1) / fade);
        // With volume at most 100 and the envelope at most 1, the result stays within -32767 to
        // 32767 and fits the 16-bit cast.
        double v = std::sin(phase) * envelope * volume / 100.0 * 32767.0;
        samples[i] = static_cast<int16_t>(std::lround(v));
    }
    const uint32_t dataBytes = static_cast<uint32_t>(count * 2);
    SByteWriter out;
    out.Text("RIFF");
    // The RIFF size leaves out its own first 8 bytes. The 36 is "WAVE" (4), the fmt chunk (8 + 16)
    // and the data chunk's header (8). A 10 ms tone has 440 data bytes, so 476 is stored and the
    // item is 484 bytes long.
    LittleU32(out, 36 + dataBytes);
    out.Text("WAVE");
    out.Text("fmt ");
    LittleU32(out, 16);
    LittleU16(out, URezFormat::kWaveFormatPcm);
    LittleU16(out, 1);  // channels
    LittleU32(out, kRate);
    LittleU32(out, kRate * 2);  // bytes per second
    LittleU16(out, 2);          // bytes per frame
    LittleU16(out, URezFormat::kWaveBitsPerSample);
    out.Text("data");
    LittleU32(out, dataBytes);
    for (int16_t s : samples) LittleU16(out, static_cast<uint16_t>(s));
    return out.Take();
}

// sounds.txt: "ID START-HZ END-HZ MS VOLUME" lines.
void AddSounds(Items& items, const std::string& path) {
    int lineNo = 0;
    for (const std::string& line : ReadLines(path)) {
        ++lineNo;
        if (IsSkippable(line)) continue;
        std::istringstream words(line);
        std::string id;
        double startHz = 0, endHz = 0;
        int ms = 0, volume = 0;
        std::string extra;
        // The id is read as text so that ParseId can check it. The last test catches trailing
        // matter, such as the "%" left over from "50%".
        if (!(words >> id >> startHz >> endHz >> ms >> volume) || (words >> extra))
            Fail(path, lineNo, "expected: ID START-HZ END-HZ MILLISECONDS VOLUME-PERCENT");
        // The upper bound stays below 11025 Hz, half the sample rate, above which a tone would
        // come out at a wrong pitch.
        if (startHz < 20 || startHz > 10000 || endHz < 20 || endHz > 10000)
            Fail(path, lineNo, "frequencies must lie between 20 and 10000 Hz");
        // The lower bound leaves room for both fades of MakeTone.
        if (ms < 10 || ms >= 150) Fail(path, lineNo, "a sound lasts 10 to 149 ms");
        if (volume < 1 || volume > 100) Fail(path, lineNo, "the volume is 1 to 100 percent");
        AddItem(items, URezFormat::kTypeSound, ParseId(id, path, lineNo),
                MakeTone(startHz, endHz, ms, volume), path, lineNo);
    }
}

// pictures.txt: palette lines, then "picture ID [scale N]" ... "end" blocks.
void AddPictures(Items& items, const std::string& path) {
    // Filled as the file is read, so a picture can use only colours defined above it, and
    // redefining a character affects only later pictures.
    std::map<char, uint32_t> palette;
    std::vector<std::string> lines = ReadLines(path);
    // Loops by index because a picture block moves i past its own rows.
    for (size_t i = 0; i < lines.size(); ++i) {
        const int lineNo = static_cast<int>(i + 1);
        if (IsSkippable(lines[i])) continue;
        std::istringstream words(lines[i]);
        std::string keyword;
        words >> keyword;
        if (keyword == "color") {
            std::string c, rgb, extra;
            words >> c >> rgb >> extra;
            char* end = nullptr;
            unsigned long v = std::strtoul(rgb.c_str(), &end, 16);
            // The length test also rejects a missing value, which strtoul would read as 0. The
            // character must be a single byte, and since words are split at blanks, a space can't
            // be given a colour.
            if (c.size() != 1 || rgb.size() != 6 || *end != '\0' || !extra.empty())
                Fail(path, lineNo, "expected: color C RRGGBB");
            palette[c[0]] = static_cast<uint32_t>(v);
            continue;
        }
        if (keyword != "picture") Fail(path, lineNo, "expected \"color\" or \"picture\"");
        std::string id, scaleWord, extra;
        int scale = 1;
        words >> id >> scaleWord;
        if (scaleWord == "scale") {
            if (!(words >> scale) || scale < 1 || scale > 8)
                Fail(path, lineNo, "the scale is 1 to 8");
        } else if (!scaleWord.empty()) {
            Fail(path, lineNo, "expected: picture ID [scale N]");
        }
        // When no scale word was given the stream has already failed, so this read fails too and
        // the default scale of 1 stands.
        if (words >> extra) Fail(path, lineNo, "expected: picture ID [scale N]");
        const int16_t pictureId = ParseId(id, path, lineNo);
        std::vector<std::string> rows;
        // Rows are taken exactly as written, and only a bare "end" closes the block. The loop
        // leaves i on that line, and the outer loop then steps past it.
        for (++i; i < lines.size() && lines[i] != "end"; ++i) rows.push_back(lines[i]);
        if (i == lines.size()) Fail(path, lineNo, "the picture has no \"end\" line");
        if (rows.empty()) Fail(path, lineNo, "the picture has no rows");
        const size_t width = rows[0].size() * static_cast<size_t>(scale);
        const size_t height = rows.size() * static_cast<size_t>(scale);
        // The limit applies after scaling: at scale 8 a row can hold at most 32 characters. A
        // width of 0 means the first row is blank.
        if (width == 0 || width > URezFormat::kMaxPictureSide ||
            height > URezFormat::kMaxPictureSide)
            Fail(path, lineNo, "a picture is 1 to 256 pixels wide and high");
        SByteWriter out;
        out.Text("P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n");
        for (size_t r = 0; r < rows.size(); ++r) {
            if (rows[r].size() != rows[0].size())
                Fail(path, lineNo + 1 + static_cast<int>(r), "rows differ in width");
            // Each character becomes a block of scale by scale pixels: the row is written scale
            // times, and each pixel in it scale times.
            for (int sy = 0; sy < scale; ++sy) {
                for (char c : rows[r]) {
                    auto colour = palette.find(c);
                    if (colour == palette.end())
                        Fail(path, lineNo + 1 + static_cast<int>(r),
                             std::string("no colour for '") + c + "'");
                    for (int sx = 0; sx < scale; ++sx) {
                        // Red, green, blue: FF8000 is written as FF 80 00.
                        out.U8(static_cast<uint8_t>(colour->second >> 16));
                        out.U8(static_cast<uint8_t>(colour->second >> 8));
                        out.U8(static_cast<uint8_t>(colour->second));
                    }
                }
            }
        }
        AddItem(items, URezFormat::kTypePicture, pictureId, out.Take(), path, lineNo);
    }
}

// Writes header, directory, then contents. The header and entry sizes must match the fields
// written here, 16 bytes each. Two items of 100 and 50 bytes thus start at 16 + 2 * 16 = 48 and at
// 148, and the file length is 198.
std::vector<uint8_t> Layout(const Items& items) {
    using namespace URezFormat;
    if (items.size() > kMaxItems) throw SSourceError("too many items");
    SByteWriter out;
    out.U32(kMagic);
    out.U16(kVersion);
    out.U16(static_cast<uint16_t>(items.size()));
    out.U32(0);  // file length, patched below
    out.U32(0);  // reserved
    uint32_t offset = static_cast<uint32_t>(kHeaderSize + items.size() * kEntrySize);
    for (const auto& [key, bytes] : items) {
        out.U32(key.first);
        out.I16(key.second);
        out.U16(0);  // reserved
        out.U32(offset);
        out.U32(static_cast<uint32_t>(bytes.size()));
        offset += static_cast<uint32_t>(bytes.size());
    }
    // Must walk the items in the same order as the directory loop, or the offsets would point at
    // the wrong contents.
    for (const auto& [key, bytes] : items) out.Bytes(bytes.data(), bytes.size());
    if (out.Size() > kMaxFileSize) throw SSourceError("the data file would be too large");
    // Possible only now that everything has been appended; it overwrites the placeholder 0 in the
    // header.
    out.PatchU32(kFileLengthOffset, static_cast<uint32_t>(out.Size()));
    return out.Take();
}

// Reads the laid-out bytes back through the server's reader: every item must decode.
void Verify(const std::vector<uint8_t>& bytes, const Items& items) {
    // An SError from the reader isn't caught here; it travels up to main, which has its own
    // message for it.
    SRezFile file = SRezFile::Parse(bytes);
    for (const auto& [key, content] : items) {
        auto item = file.Find(key.first, key.second);
        if (!item || item->size() != content.size())
            throw SSourceError("item " + std::to_string(key.second) + " does not read back");
        bool ok = true;
        if (key.first == URezFormat::kTypeSound) ok = URez::DecodeSound(*item).has_value();
        if (key.first == URezFormat::kTypePicture) ok = URez::DecodePicture(*item).has_value();
        if (key.first == URezFormat::kTypeErrorTexts) {
            SByteReader in(*item);
            // A count of 0 is refused, so a "class 7" line with no entries under it stops the
            // build with "item 7 does not decode".
            ok = in.U16() > 0 && in.Ok();
        }
        if (!ok) throw SSourceError("item " + std::to_string(key.second) + " does not decode");
    }
}

// Shows the type as four characters, high byte first: 0x54455854 prints as TEXT. Bytes outside
// printable ASCII become '?', which keeps control codes off the terminal.
std::string TypeText(uint32_t type) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = static_cast<char>(type >> shift);
        text += c >= ' ' && c <= '~' ? c : '?';
    }
    return text;
}

int List(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "mkdat: %s cannot be read\n", path.c_str());
        return 1;
    }
    // Braces, because with parentheses this would be parsed as a function declaration.
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
    SRezFile file;
    try {
        file = SRezFile::Parse(std::move(bytes));
    } catch (const SError& e) {
        std::fprintf(stderr, "mkdat: %s is not a usable data file (error %d/%d)\n", path.c_str(),
                     e.type, e.id);
        return 1;
    }
    for (const SRezEntry& e : file.Entries()) {
        std::printf("%s %6d  offset %7u  length %6u  ", TypeText(e.type).c_str(), e.id, e.offset,
                    e.length);
        auto item = *file.Find(e.type, e.id);
        if (e.type == URezFormat::kTypeErrorTexts) {
            SByteReader list(item);
            std::printf("%u texts\n", list.U16());
            // Texts are looked up by number, so every 16-bit number is tried in turn. The exit
            // test sits inside the loop because n <= INT16_MAX would hold for any int16_t and the
            // loop would not end.
            for (int16_t n = INT16_MIN;; ++n) {
                if (auto text = URez::FindText(item, n))
                    std::printf("    %6d %s\n", n, MacRomanToUtf8(*text).c_str());
                if (n == INT16_MAX) break;
            }
        } else if (e.type == URezFormat::kTypeSound) {
            auto sound = URez::DecodeSound(item);
            // The length assumes 2 bytes per sample and rounds down, so a 10 ms tone shows as
            // 440000 / 44100 = 9 ms.
            if (sound)
                std::printf("%u Hz, %u channel(s), %zu ms\n", sound->rate, sound->channels,
                            sound->pcm.size() * 1000 / (sound->rate * 2u * sound->channels));
            else
                std::printf("damaged sound\n");
        } else if (e.type == URezFormat::kTypePicture) {
            auto picture = URez::DecodePicture(item);
            if (picture)
                std::printf("%u x %u pixels\n", picture->width, picture->height);
            else
                std::printf("damaged picture\n");
        } else {
            // Items of other types are still listed, just without details.
            std::printf("\n");
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Tested first, since "--list FILE" also has the two arguments of a build and would otherwise
    // be taken for a source folder.
    if (argc == 3 && std::string(argv[1]) == "--list") return List(argv[2]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOURCE-FOLDER OUTPUT-FILE\n       %s --list DATA-FILE\n",
                     argv[0], argv[0]);
        // Status 2 marks wrong usage, 1 a failed build or listing.
        return 2;
    }
    const std::string sources = argv[1];
    const std::string output = argv[2];
    try {
        Items items;
        AddErrorTexts(items, sources + "/error-texts.txt");
        AddSounds(items, sources + "/sounds.txt");
        AddPictures(items, sources + "/pictures.txt");
        std::vector<uint8_t> bytes = Layout(items);
        Verify(bytes, items);
        // Nothing is written until Verify has passed. Writing beside the output and renaming means
        // a failed write leaves the previous data file as it was.
        const std::string temp = output + ".tmp";
        {
            // The enclosing block closes the stream before the rename.
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
            // Stream errors stick, so this one test covers a failed open, write or flush.
            if (!out.flush()) throw SSourceError(temp + ": cannot be written");
        }
        if (std::rename(temp.c_str(), output.c_str()) != 0)
            throw SSourceError(output + ": cannot be replaced");
    } catch (const SSourceError& e) {
        std::fprintf(stderr, "mkdat: %s\n", e.what());
        return 1;
    } catch (const SError& e) {
        std::fprintf(stderr, "mkdat: the result does not read back (error %d/%d)\n", e.type, e.id);
        return 1;
    }
    return 0;
}
