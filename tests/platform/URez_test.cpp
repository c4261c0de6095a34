/*
 * Checks the reading of the server's resource container and of the text lists, sounds and pictures
 * inside it. Input comes from the data file in the build folder and from small containers, WAV and
 * PPM images put together byte by byte, so that a test can damage one chosen field. The first
 * tests hand bytes to SRezFile::Parse and pass the items found to the URez decoders. The
 * OpenDataFile tests go through URez::OpenPath instead, which sets the shared open file that
 * GetErrorText, GetSound, GetPicture and DescribeError then read. Parse and OpenPath report
 * failure by throwing SError, while a failed lookup or decode gives an empty result.
 */
#include "platform/URez.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/URezFormat.h"
#include "support/SError.h"
#include "support/TempFolder.h"
#include "support/UByteStream.h"
#include "support/UErrorText.h"

namespace {

using URezFormat::TypeCode;

// A missing file gives an empty vector and no error here, so the failure surfaces in the test that
// uses the bytes.
std::vector<uint8_t> BuiltDataFile() {
    std::ifstream in(std::string(CORVANE_BINARY_DIR) + "/cvserver.dat", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

struct SItemSpec {
    uint32_t type;
    int16_t id;
    std::vector<uint8_t> bytes;
};

// A container laid out by hand, so tests can damage any field of it.
std::vector<uint8_t> Container(const std::vector<SItemSpec>& items) {
    // The layout is a 16-byte header, one 16-byte directory entry per item, then the item bytes
    // back to back. Items are written in the order given and are not sorted here, so the caller
    // must pass them in directory order for Parse to accept the result.
    SByteWriter out;
    out.U32(URezFormat::kMagic);
    out.U16(URezFormat::kVersion);
    out.U16(static_cast<uint16_t>(items.size()));
    // The total length is not known yet; PatchU32 fills it in once the items are written. The
    // second zero completes the 16-byte header.
    out.U32(0);
    out.U32(0);
    // The first item starts right after the directory. With two items that is 16 + 32 = 48, and if
    // the first holds 3 bytes the second starts at 51.
    uint32_t offset = static_cast<uint32_t>(16 + 16 * items.size());
    for (const auto& item : items) {
        out.U32(item.type);
        out.I16(item.id);
        out.U16(0);
        out.U32(offset);
        out.U32(static_cast<uint32_t>(item.bytes.size()));
        offset += static_cast<uint32_t>(item.bytes.size());
    }
    for (const auto& item : items) out.Bytes(item.bytes.data(), item.bytes.size());
    out.PatchU32(URezFormat::kFileLengthOffset, static_cast<uint32_t>(out.Size()));
    return out.Take();
}

// Builds the payload of an error text item: a 16-bit count, then a 16-bit number and a short
// string per entry. Entries have no offsets, so a reader has to walk them from the start.
std::vector<uint8_t> TextList(const std::vector<std::pair<int16_t, std::string>>& entries) {
    SByteWriter out;
    out.U16(static_cast<uint16_t>(entries.size()));
    for (const auto& [number, text] : entries) {
        out.I16(number);
        out.ShortString(text);
    }
    return out.Take();
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Turns the exception into a value that a test can compare. A parse that succeeds yields a
// default-constructed SError, so callers compare the type with a specific error.
SError ParseError(std::vector<uint8_t> bytes) {
    try {
        SRezFile::Parse(std::move(bytes));
    } catch (const SError& e) {
        return e;
    }
    return SError{};
}

TEST(DataFile, BuiltFileHasATextForEveryErrorTheServerRaises) {
    SRezFile file = SRezFile::Parse(BuiltDataFile());
    // Each row pairs an error class, used as the item id, with the error numbers that need a text
    // in that class. A new error number is covered here once it is added to its row.
    const std::vector<std::pair<int16_t, std::vector<int16_t>>> table = {
        {1, {1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 14}},
        {3, {101, 102}},
        {4, {101, 102, 103, 104, 105, 106, 110, 111, 112, 115, 116, 117, 119, 124, 125, 128, 129}},
        {6, {100, 101, 103, 104}},
        {8, {100, 101, 103, 104, 106, 107, 109, 112}},
    };
    for (const auto& [errorClass, numbers] : table) {
        auto list = file.Find(URezFormat::kTypeErrorTexts, errorClass);
        ASSERT_TRUE(list) << "class " << errorClass;
        for (int16_t number : numbers) {
            auto text = URez::FindText(*list, number);
            ASSERT_TRUE(text) << errorClass << "/" << number;
            // Besides being present, a text must be longer than ten characters and differ from the
            // fallback, so a stub entry does not pass.
            EXPECT_GT(text->size(), 10u) << errorClass << "/" << number;
            EXPECT_NE(*text, kUnknownErrorText);
        }
        EXPECT_FALSE(URez::FindText(*list, 9999));
    }
}

TEST(DataFile, BuiltFileHasShortSoundsAndThePictures) {
    SRezFile file = SRezFile::Parse(BuiltDataFile());
    for (int16_t id : {128, 129, 130}) {
        auto item = file.Find(URezFormat::kTypeSound, id);
        ASSERT_TRUE(item) << id;
        auto sound = URez::DecodeSound(*item);
        ASSERT_TRUE(sound) << id;
        // Samples are 16 bits, so one frame takes 2 bytes per channel: 400 bytes of stereo are 100
        // frames.
        const size_t frames = sound->pcm.size() / (2u * sound->channels);
        // Length in milliseconds; at 22050 frames per second, 3000 frames give 136, which is under
        // the limit. The integer division rounds down.
        EXPECT_LT(frames * 1000 / sound->rate, 150u) << id;
        EXPECT_GT(frames, 0u);
    }
    const std::vector<std::tuple<int16_t, int, int>> pictures = {
        {300, 16, 16}, {301, 16, 16}, {302, 16, 16}, {303, 16, 16}, {304, 16, 16}, {1001, 32, 32}};
    for (const auto& [id, width, height] : pictures) {
        auto item = file.Find(URezFormat::kTypePicture, id);
        ASSERT_TRUE(item) << id;
        auto picture = URez::DecodePicture(*item);
        ASSERT_TRUE(picture) << id;
        EXPECT_EQ(picture->width, width);
        EXPECT_EQ(picture->height, height);
        EXPECT_EQ(picture->rgb.size(), size_t(width) * height * 3);
    }
}

TEST(DataFile, FindsItemsByTypeAndId) {
    const uint32_t a = TypeCode("AAAA"), b = TypeCode("BBBB");
    SRezFile file = SRezFile::Parse(
        Container({{a, -5, Bytes("neg")}, {a, 7, Bytes("seven")}, {b, 7, Bytes("")}}));
    // The entries are in ascending order of type and then of signed id, which is why -5 comes
    // before 7. Id 7 occurs under both types, so a lookup that ignored the type could return the
    // wrong item.
    ASSERT_EQ(file.Entries().size(), 3u);
    auto item = file.Find(a, 7);
    ASSERT_TRUE(item);
    EXPECT_EQ(std::string(item->begin(), item->end()), "seven");
    EXPECT_TRUE(file.Find(a, -5));
    ASSERT_TRUE(file.Find(b, 7));
    // An item of no bytes still counts as found; emptiness and absence are different results.
    EXPECT_TRUE(file.Find(b, 7)->empty());
    EXPECT_FALSE(file.Find(b, 8));
    EXPECT_FALSE(file.Find(TypeCode("CCCC"), 7));
}

TEST(DataFile, DamagedHeaderOrDirectoryIsRefused) {
    const uint32_t t = TypeCode("EMSG");
    // The damaged cases all start from this file: header at 0, directory entries at 16 and 32,
    // "abc" at 48, "de" at 51, 53 bytes in total.
    const std::vector<uint8_t> good = Container({{t, 1, Bytes("abc")}, {t, 2, Bytes("de")}});
    // Overwrites bytes in a copy and keeps its size. The offset and the new bytes must lie inside
    // the 53 bytes, since the indexing is not checked. Multi-byte values are given high byte
    // first.
    auto patched = [&](size_t offset, std::vector<uint8_t> with) {
        std::vector<uint8_t> v = good;
        for (size_t i = 0; i < with.size(); ++i) v[offset + i] = with[i];
        return v;
    };
    struct SCase {
        const char* name;
        std::vector<uint8_t> bytes;
        int16_t id;
    };
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    // Offsets such as 16 + 8 mean a directory entry plus a field within it: id at 4, data offset
    // at 8, size at 12. A count of 9 needs 16 + 144 bytes of header and directory, more than the
    // 53 present. Size 9 at offset 48 ends at 57, past the end. Size 0xFFFFFFFF added to 48 in 32
    // bits wraps to 47, so a plain sum would look valid. Id 0xFFFF is -1 and may not follow 1.
    const std::vector<SCase> cases = {
        {"empty", {}, kErrRezDamaged},
        {"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 10), kErrRezDamaged},
        {"magic", patched(0, {'C', 'V', 'D', 'X'}), kErrRezDamaged},
        {"version", patched(4, {0, 2}), kErrRezVersion},
        {"length smaller", patched(8, {0, 0, 0, 20}), kErrRezDamaged},
        {"bytes after the end", longer, kErrRezDamaged},
        {"count beyond the file", patched(6, {0, 9}), kErrRezDamaged},
        {"count too large", patched(6, {0xFF, 0xFF}), kErrRezDamaged},
        {"item inside directory", patched(16 + 8, {0, 0, 0, 20}), kErrRezDamaged},
        {"item past the end", patched(16 + 12, {0, 0, 0, 9}), kErrRezDamaged},
        {"length wraps", patched(16 + 12, {0xFF, 0xFF, 0xFF, 0xFF}), kErrRezDamaged},
        {"duplicate id", patched(32 + 4, {0, 1}), kErrRezDamaged},
        {"out of order", patched(32 + 4, {0xFF, 0xFF}), kErrRezDamaged},
    };
    for (const auto& c : cases) {
        SError e = ParseError(c.bytes);
        EXPECT_EQ(e.type, kErrResource) << c.name;
        // The version case has its own number, so a well-formed file of another version can be
        // told from a damaged one.
        EXPECT_EQ(e.id, c.id) << c.name;
    }
}

TEST(DataFile, EveryTruncationAndByteFlipIsSafe) {
    const std::vector<uint8_t> good = BuiltDataFile();
    // Guards the loops below: if the file were missing, both would run zero times and the test
    // would pass without checking anything.
    ASSERT_GT(good.size(), 1000u);
    // The bound keeps the complete file out, so every cut must be refused. A step of 7 shares no
    // factor with the 2- and 4-byte field sizes, so the cuts fall at varying places inside fields.
    for (size_t n = 0; n < good.size(); n += 7)
        EXPECT_EQ(ParseError(std::vector<uint8_t>(good.begin(), good.begin() + n)).type,
                  kErrResource);
    // A flipped byte either damages the container (refused) or an item (which decodes to
    // nothing or to something, but never reads outside the file).
    for (size_t i = 0; i < good.size(); i += 3) {
        std::vector<uint8_t> bad = good;
        bad[i] ^= 0x5A;
        try {
            SRezFile file = SRezFile::Parse(bad);
            for (const auto& e : file.Entries()) {
                auto item = file.Find(e.type, e.id);
                // Whatever directory Parse accepts must be searchable: an entry that is listed but
                // not found would mean that ids out of order had slipped through.
                ASSERT_TRUE(item);
                (void)URez::FindText(*item, 101);
                (void)URez::DecodeSound(*item);
                (void)URez::DecodePicture(*item);
            }
        } catch (const SError& e) {
            EXPECT_EQ(e.type, kErrResource);
        }
    }
}

TEST(DataFile, TextListEntriesBeforeDamageStayReadable) {
    // The entry to be damaged comes last, because damage hides the entries from that point on and
    // not those before it.
    std::vector<uint8_t> list = TextList({{1, "one"}, {5, "five"}, {9, "nine"}});
    EXPECT_EQ(URez::FindText(list, 5), "five");
    list.resize(list.size() - 2);  // cut into "nine"
    EXPECT_EQ(URez::FindText(list, 1), "one");
    EXPECT_EQ(URez::FindText(list, 5), "five");
    EXPECT_FALSE(URez::FindText(list, 9));
    EXPECT_FALSE(URez::FindText({}, 1));
    // A count larger than the entries present.
    std::vector<uint8_t> overcounted = TextList({{3, "three"}});
    // Byte 1 is the low byte of the count, so the list now claims 200 entries while holding one.
    // Searching for 4 has to stop at the end of the bytes instead of trusting the count.
    overcounted[1] = 200;
    EXPECT_EQ(URez::FindText(overcounted, 3), "three");
    EXPECT_FALSE(URez::FindText(overcounted, 4));
}

// Builds a WAV file with a 16-byte format chunk. The dataBytes argument is the size the header
// declares and actualData the number of bytes really appended; giving different values produces a
// file whose samples are cut short.
std::vector<uint8_t> Wave(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                          uint32_t dataBytes, size_t actualData) {
    auto le16 = [](std::vector<uint8_t>& v, uint16_t x) {
        v.push_back(static_cast<uint8_t>(x));
        v.push_back(static_cast<uint8_t>(x >> 8));
    };
    auto le32 = [&](std::vector<uint8_t>& v, uint32_t x) {
        le16(v, static_cast<uint16_t>(x));
        le16(v, static_cast<uint16_t>(x >> 16));
    };
    std::vector<uint8_t> v = Bytes("RIFF");
    // The RIFF size leaves out its own 8-byte head: 4 for "WAVE", 24 for the format chunk and 8
    // for the data chunk head make 36.
    le32(v, 36 + dataBytes);
    // The std::string keeps the literal's terminating zero out of the loop, which would otherwise
    // shift the fields that follow.
    for (char c : std::string("WAVEfmt ")) v.push_back(static_cast<uint8_t>(c));
    le32(v, 16);
    le16(v, format);
    le16(v, channels);
    le32(v, rate);
    le32(v, rate * channels * 2);
    le16(v, static_cast<uint16_t>(channels * 2));
    le16(v, bits);
    for (char c : std::string("data")) v.push_back(static_cast<uint8_t>(c));
    le32(v, dataBytes);
    v.insert(v.end(), actualData, 0x11);
    return v;
}

TEST(DataFile, SoundDecoding) {
    struct SCase {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ok;
    };
    // Each refused WAV differs from an accepted one in a single respect. The six-channel case uses
    // 120 bytes, exactly 10 frames of 12 bytes, so its size gives no other reason to refuse it.
    const std::vector<SCase> cases = {
        {"mono", Wave(1, 1, 22050, 16, 100, 100), true},
        {"stereo", Wave(1, 2, 44100, 16, 100, 100), true},
        {"not pcm", Wave(3, 1, 22050, 16, 100, 100), false},
        {"8 bits", Wave(1, 1, 22050, 8, 100, 100), false},
        {"six channels", Wave(1, 6, 22050, 16, 120, 120), false},
        {"rate too low", Wave(1, 1, 100, 16, 100, 100), false},
        {"data cut", Wave(1, 1, 22050, 16, 100, 60), false},
        {"no samples", Wave(1, 1, 22050, 16, 0, 0), false},
        {"not riff", Bytes("RIFX...."), false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(URez::DecodeSound(c.bytes).has_value(), c.ok) << c.name;
    // A stereo frame is 4 bytes, so 102 bytes hold 25 frames and 2 bytes over; the remainder is
    // dropped and 100 bytes are left.
    auto stereo = URez::DecodeSound(Wave(1, 2, 44100, 16, 102, 102));
    ASSERT_TRUE(stereo);
    EXPECT_EQ(stereo->pcm.size(), 100u);  // whole frames only
    EXPECT_EQ(stereo->channels, 2);
    EXPECT_EQ(stereo->rate, 44100u);
}

TEST(DataFile, PictureDecoding) {
    // Two by three pixels of three bytes each, 18 in total.
    std::string pixels(2 * 3 * 3, '\x7f');
    struct SCase {
        const char* name;
        std::string bytes;
        bool ok;
    };
    // The refused pictures carry enough pixels wherever the header is what is being tested: 257
    // pixels for the wide one, and doubled bytes for maxval 65535, which needs two bytes per
    // sample. The huge width exceeds 64 bits, so reading it must detect overflow. A separator has
    // to follow the maxval before the pixels start.
    const std::vector<SCase> cases = {
        {"plain", "P6\n2 3\n255\n" + pixels, true},
        {"comment", "P6 # made by hand\n2 3 255\n" + pixels, true},
        {"pixels cut", "P6\n2 3\n255\n" + pixels.substr(1), false},
        {"P3 text form", "P3\n2 3\n255\n" + pixels, false},
        {"zero width", "P6\n0 3\n255\n", false},
        {"too wide", "P6\n257 1\n255\n" + std::string(257 * 3, 'x'), false},
        {"huge numbers", "P6\n99999999999999999999 3\n255\n", false},
        {"maxval 65535", "P6\n2 3\n65535\n" + pixels + pixels, false},
        {"no separator", "P6\n2 3\n255", false},
        {"comment to the end", "P6 #", false},
        {"empty", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(URez::DecodePicture(Bytes(c.bytes)).has_value(), c.ok) << c.name;
    auto p = URez::DecodePicture(Bytes("P6\n2 3\n255\n" + pixels));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->width, 2);
    EXPECT_EQ(p->height, 3);
    EXPECT_EQ(p->rgb.size(), 18u);
}

SError OpenError(const std::string& path) {
    try {
        URez::OpenPath(path);
    } catch (const SError& e) {
        return e;
    }
    return SError{};
}

class OpenDataFile : public ::testing::Test {
protected:
    // The open file outlives a single test, so it is closed here even when an assertion ended the
    // test early. TearDown runs before folder_ is destroyed.
    void TearDown() override { URez::Close(); }
    CTempFolder folder_;
};

TEST_F(OpenDataFile, MissingOrNotAFileIs4_103) {
    ::mkdir((folder_ / "folder.dat").c_str(), 0755);
    ::symlink((folder_ / "nowhere").c_str(), (folder_ / "dangling.dat").c_str());
    // Four ways of having no file to read: no entry, a folder, a link to nothing, and a parent
    // folder that does not exist. All report the same error.
    for (const char* name : {"missing.dat", "folder.dat", "dangling.dat", "missing/x.dat"}) {
        SError e = OpenError(folder_ / name);
        EXPECT_EQ(e.type, kErrFileSystem) << name;
        EXPECT_EQ(e.id, kErrFileNotFound) << name;
    }
    EXPECT_FALSE(URez::IsOpen());
}

TEST_F(OpenDataFile, DamagedFileIsRefusedAndLeavesTheBuiltInTexts) {
    // These twelve bytes are fewer than the 16-byte header.
    folder_.WriteFile("bad.dat", std::string("CVDT garbage"));
    SError e = OpenError(folder_ / "bad.dat");
    EXPECT_EQ(e.type, kErrResource);
    EXPECT_EQ(e.id, kErrRezDamaged);
    EXPECT_FALSE(URez::IsOpen());
    SError notFound{kErrFileSystem, kErrFileNotFound};
    EXPECT_EQ(DescribeError(notFound), kUnknownErrorText);
}

TEST_F(OpenDataFile, OpenFileFollowsLinksAndSuppliesTheErrorTexts) {
    // Picture 300 has the 3 bytes that one pixel needs and picture 301 has 2. The container itself
    // is intact, so opening succeeds and the fault stays confined to that item.
    std::vector<uint8_t> bytes = Container(
        {{URezFormat::kTypeErrorTexts, 4, TextList({{103, "No such file here."}})},
         {URezFormat::kTypePicture, 300, Bytes("P6 1 1 255 abc")},
         {URezFormat::kTypePicture, 301, Bytes("P6 1 1 255 ab")},
         {URezFormat::kTypeSound, 128, Wave(1, 1, 22050, 16, 100, 100)}});  // directory order
    folder_.WriteFile("real.dat", bytes);
    ::symlink((folder_ / "real.dat").c_str(), (folder_ / "cvserver.dat").c_str());
    URez::OpenPath(folder_ / "cvserver.dat");
    ASSERT_TRUE(URez::IsOpen());

    EXPECT_EQ(URez::GetErrorText(4, 103), "No such file here.");
    // Two different misses: class 4 has a list without number 104, while class 1 has no list at
    // all.
    EXPECT_FALSE(URez::GetErrorText(4, 104));
    EXPECT_FALSE(URez::GetErrorText(1, 1));
    EXPECT_TRUE(URez::GetSound(128));
    EXPECT_FALSE(URez::GetSound(129));
    EXPECT_TRUE(URez::GetPicture(300));
    EXPECT_FALSE(URez::GetPicture(301));  // damaged item: nothing
    EXPECT_FALSE(URez::GetPicture(1001));

    SError notFound{kErrFileSystem, kErrFileNotFound};
    SError other{kErrFileSystem, kErrFolderNotFound};
    SError memory{kErrMemory, kErrNoMemory};
    EXPECT_EQ(DescribeError(notFound), "No such file here.");
    EXPECT_EQ(DescribeError(other), kUnknownErrorText);
    // Running out of memory has its own text, which does not come from the list in this file.
    EXPECT_EQ(DescribeError(memory), kNoMemoryText);

    URez::Close();
    EXPECT_FALSE(URez::IsOpen());
    EXPECT_FALSE(URez::GetSound(128));
    // Descriptions are looked up at the time of the call, so closing the file brings back the
    // fallback for the same error.
    EXPECT_EQ(DescribeError(notFound), kUnknownErrorText);
}

}  // namespace
