/*
 * Converts the 64-bit privilege set to and from field bytes, names and text lists. One constant
 * table ties a bit to its name and refusal text, and the lookups, the set of known bits and the
 * descriptions all read it, so a new privilege needs a row here as well as its number. List edits
 * build a scratch set for an item and merge it into a copy of the start set. Nothing is kept
 * between calls.
 */
#include "accounts/UAccess.h"

#include <algorithm>
#include <charconv>

namespace {

// Refusal texts are Mac OS Roman: 0xD2 and 0xD3 are the curly quotes. Two texts read "not
// allowed set comments" as the clients have always shown them.
constexpr SPrivilegeInfo kPrivileges[] = {
    {accDeleteFiles, "DeleteFiles", "You are not allowed to delete files."},
    {accUploadFiles, "UploadFiles", "You are not allowed to upload files."},
    {accDownloadFiles, "DownloadFiles", "You are not allowed to download files."},
    {accRenameFiles, "RenameFiles", "You are not allowed to rename files."},
    {accMoveFiles, "MoveFiles", "You are not allowed to move files."},
    {accCreateFolders, "CreateFolders", "You are not allowed to create folders."},
    {accDeleteFolders, "DeleteFolders", "You are not allowed to delete folders."},
    {accRenameFolders, "RenameFolders", "You are not allowed to rename folders."},
    {accMoveFolders, "MoveFolders", "You are not allowed to move folders."},
    {accReadChat, "ReadChat", nullptr},
    {accParticipateInChat, "ParticipateInChat", "You are not allowed to participate in chat."},
    {accCreateNewUsers, "CreateNewUsers", "You are not allowed to create new users."},
    {accDeleteUsers, "DeleteUsers", "You are not allowed to delete users."},
    {accGetUserInformation, "GetUserInformation", "You are not allowed to get user information."},
    {accModifyUserInformation, "ModifyUserInformation",
     "You are not allowed to modify user information."},
    {accReadArticles, "ReadArticles", "You are not allowed to read articles."},
    {accPostArticles, "PostArticles", "You are not allowed to post articles."},
    {accDisconnectUsers, "DisconnectUsers", "You are not allowed to disconnect users."},
    {accUserIsProtected, "UserIsProtected",
     "You are not allowed to disconnect user \xD2%#s\xD3 (user is protected)."},
    {accGetClientInformation, "GetClientInformation",
     "You are not allowed to get client information."},
    {accUploadAnywhere, "UploadAnywhere", nullptr},
    {accUseAnyName, "UseAnyName", nullptr},
    {accNoAgreement, "NoAgreement", nullptr},
    {accSetCommentsForFiles, "SetCommentsForFiles", "You are not allowed set comments for files."},
    {accSetCommentsForFolders, "SetCommentsForFolders",
     "You are not allowed set comments for folders."},
    {accAccessDropBoxes, "AccessDropBoxes", nullptr},
    {accMakeAliases, "MakeAliases", "You are not allowed to make aliases."},
    {accBroadcast, "Broadcast", "You are not allowed to broadcast."},
    {accDeleteArticles, "DeleteArticles", "You are not allowed to delete articles."},
    {accCreateNewsCategories, "CreateNewsCategories",
     "You are not allowed to create news categories."},
    {accDeleteNewsBundles, "DeleteNewsBundles", "You are not allowed to delete news bundles."},
    {accCreateNewsBundles, "CreateNewsBundles", "You are not allowed to create news bundles."},
    {accDeleteNewsCategories, "DeleteNewsCategories",
     "You are not allowed to delete news categories."},
};

// Only A to Z shift, by 32 (65 becomes 97), so the locale has no say and bytes above 127 pass
// unchanged.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Sizes are compared first because this form of std::equal reads as many bytes of b as a has.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return LowerAscii(x) == LowerAscii(y);
           });
}

}  // namespace

SAccessSet AccessSetFromBytes(std::span<const uint8_t> bytes) {
    SAccessSet set{};
    // The smaller size bounds both sides: a 3-byte field fills bytes 0 to 2, a 12-byte field gives
    // its first 8.
    std::copy_n(bytes.begin(), std::min(bytes.size(), set.size()), set.begin());
    return set;
}

// The rows have static storage, so this span and the pointers from FindPrivilege stay valid while
// the program runs.
std::span<const SPrivilegeInfo> PrivilegeTable() { return kPrivileges; }

const SPrivilegeInfo* FindPrivilege(int bit) {
    for (const auto& p : kPrivileges)
        if (p.bit == bit) return &p;
    return nullptr;
}

const SPrivilegeInfo* FindPrivilege(std::string_view name) {
    // A failed lookup without the prefix must fall through to the whole name: "AccessDropBoxes"
    // itself starts with "Acc", and its remainder "essDropBoxes" matches no row.
    if (name.size() > 3 && EqualsIgnoringAsciiCase(name.substr(0, 3), "acc"))
        if (auto* p = FindPrivilege(name.substr(3))) return p;
    for (const auto& p : kPrivileges)
        if (EqualsIgnoringAsciiCase(name, p.name)) return &p;
    return nullptr;
}

// Bits without a row stay clear, so this is a smaller set than the list item "all".
SAccessSet AllKnownPrivileges() {
    SAccessSet set{};
    for (const auto& p : kPrivileges) SetPrivilege(set, p.bit);
    return set;
}

SAccessSet GuestPrivileges() {
    SAccessSet set{};
    for (int bit : {accReadChat, accParticipateInChat, accReadArticles, accDownloadFiles})
        SetPrivilege(set, bit);
    return set;
}

std::optional<SAccessSet> ApplyPrivilegeList(std::string_view text, SAccessSet start,
                                             std::string* badItem) {
    SAccessSet set = start;
    size_t pos = 0;
    // The position may equal the size, which yields one last empty item; the step past the end
    // then stops the loop. Empty items are skipped, so "a, b" and trailing commas are accepted.
    while (pos <= text.size()) {
        size_t end = text.find_first_of(", ", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view item = text.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty()) continue;
        bool remove = item.front() == '-';
        if (remove || item.front() == '+') item.remove_prefix(1);
        SAccessSet bits{};
        int number = -1;
        // The number counts only if it uses up the whole item, so "12x" is tried as a name
        // instead. With its first sign already removed, "--5" parses as -5 and fails the range
        // test.
        auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), number);
        // "none" leaves the scratch set empty, so merging it changes nothing, even after a minus.
        if (item == "all") {
            bits.fill(0xFF);
        } else if (item == "none") {
        } else if (item == "guest") {
            bits = GuestPrivileges();
        } else if (ec == std::errc() && p == item.data() + item.size() && number >= 0 &&
                   number < kAccessBitCount) {
            SetPrivilege(bits, number);
        } else if (const SPrivilegeInfo* info = FindPrivilege(item)) {
            SetPrivilege(bits, info->bit);
        } else {
            // The reported item has lost its sign. Earlier items changed only the local copy, so a
            // refused list has no partial effect.
            if (badItem) *badItem = std::string(item);
            return std::nullopt;
        }
        // Later items win. From "guest", byte 1 is 0x60 (bits 9 and 10); "-ReadChat" has mask 0x40
        // there and leaves 0x20.
        for (size_t i = 0; i < set.size(); ++i)
            set[i] = remove ? static_cast<uint8_t>(set[i] & ~bits[i])
                            : static_cast<uint8_t>(set[i] | bits[i]);
    }
    return set;
}

// ApplyPrivilegeList, started from an empty set, turns this text back into the same set, since it
// also takes the bare numbers written for unnamed bits.
std::string DescribePrivileges(const SAccessSet& set) {
    SAccessSet all;
    all.fill(0xFF);
    if (set == all) return "all";
    std::string out;
    for (int bit = 0; bit < kAccessBitCount; ++bit) {
        if (!HasPrivilege(set, bit)) continue;
        if (!out.empty()) out += ",";
        const SPrivilegeInfo* info = FindPrivilege(bit);
        out += info ? std::string(info->name) : std::to_string(bit);
    }
    return out.empty() ? "none" : out;
}
