// corvane-dump: prints the server's binary files in readable form.
//
//   corvane-dump <kind> <file>
//
// Kinds are a table (name, help line, function); add a row for each new file kind.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/UAccess.h"
#include "accounts/UAccountRecord.h"
#include "accounts/UBans.h"
#include "files/UFileSys.h"
#include "net/SNetAddress.h"
#include "news/CNZCategoryFile.h"
#include "news/UNewsArticles.h"
#include "news/UNewsCategory.h"
#include "persistence/UPreferences.h"
#include "support/SDateStamp.h"
#include "support/SError.h"
#include "support/UByteStream.h"
#include "support/UMacRoman.h"
#include "support/UText.h"

namespace {

// Appends the whole file to the vector. False means the open or a read failed; bytes read before a
// failed read stay in the vector, so the caller must not use them.
bool ReadFile(const char* path, std::vector<uint8_t>& out) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t buf[65536];
    for (;;) {
        // One read may return fewer bytes than asked for, so the loop goes on until a read returns
        // 0, the end of the file.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return true;
}

// A Mac OS Roman text as a quoted UTF-8 string with control characters escaped.
std::string Quoted(std::string_view text) {
    // Escaping is done on the raw Mac OS Roman bytes before the conversion. The backslash is
    // escaped too, so an escape in the output cannot be confused with the same characters in the
    // text: a carriage return becomes \x0D, and a backslash becomes \x5C.
    std::string safe;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\\') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", byte);
            safe += esc;
        } else {
            safe += c;
        }
    }
    std::string out(1, '"');
    // The escapes are plain ASCII, which Mac OS Roman shares, so the conversion changes only the
    // bytes from 0x80 up.
    out.append(MacRomanToUtf8(safe));
    out.push_back('"');
    return out;
}

// Prints size and version before parsing, so that a file the parser refuses still shows them.
// Returns 1 for a refused file and 0 otherwise.
int DumpPrefs(const std::vector<uint8_t>& bytes) {
    SByteReader head(bytes);
    unsigned version = head.U16();
    std::printf("size                 %zu bytes\n", bytes.size());
    std::printf("version              %u\n", version);
    SPreferences p;
    if (!UPreferences::ParsePreferences(bytes, p)) {
        std::printf("not a readable preferences file: the server would use the defaults\n");
        return 1;
    }
    static const char* const kFlagNames[] = {"announce",     "log-downloads", "log-uploads",
                                             "log-connects", "play-sounds",   "confirm-quit",
                                             "log-accounts", "local-banner"};
    // Bit 0 is the first name in the table: 0x00000005 prints "announce log-uploads". Bits above 7
    // have no name here and show only in the hexadecimal number.
    std::printf("options              0x%08X", p.options);
    for (unsigned bit = 0; bit < 8; ++bit)
        if (p.options & (1u << bit)) std::printf(" %s", kFlagNames[bit]);
    std::printf("\n");
    std::printf("server port          %u\n", p.serverPort);
    std::printf("downloads            %u at once, %u per client\n", p.maxDownloads,
                p.maxDownloadsPerClient);
    std::printf("search dialog        %s\n", p.aliasSearchDialog ? "yes" : "no");
    std::printf("server identity      0x%08X%s\n", p.serverId,
                p.serverId == 0 ? " (a new one is drawn at start)" : "");
    std::printf("server name          %s\n", Quoted(p.serverName).c_str());
    std::printf("server description   %s\n", Quoted(p.serverDescription).c_str());
    std::printf("banner image         %s\n", Quoted(p.bannerImageName).c_str());
    std::printf("banner link          %s\n", Quoted(p.bannerImageLink).c_str());
    std::printf("banner address       %s\n", Quoted(p.bannerUrl).c_str());
    for (size_t i = 0; i < p.trackers.size(); ++i) {
        const STrackerEntry& t = p.trackers[i];
        // The password is not printed: only whether there is one.
        std::printf("tracker %zu            %s login %s password %s\n", i + 1,
                    Quoted(t.address).c_str(), Quoted(t.login).c_str(),
                    t.password.empty() ? "none" : "set");
    }
    // Indexed by the position in windowFrames, so there must be at least as many names as frames,
    // in the same order.
    static const char* const kWindows[] = {"tools", "log", "statistics"};
    for (size_t i = 0; i < p.windowFrames.size(); ++i) {
        const SWindowFrame& f = p.windowFrames[i];
        // Bit i of the visibility mask belongs to frame i: a mask of 5 (binary 101) marks the
        // middle window, "log", as hidden.
        std::printf("%-10s window    %d,%d to %d,%d%s\n", kWindows[i], f.left, f.top, f.right,
                    f.bottom, (p.windowVisibility >> i) & 1 ? "" : " (hidden)");
    }
    std::printf("reserved strings     %s %s\n", Quoted(p.reserved1).c_str(),
                Quoted(p.reserved2).c_str());
    return 0;
}

int DumpBanned(const std::vector<uint8_t>& bytes) {
    UBans::SBanFileContents contents = UBans::ParseBanList(bytes);
    std::printf("size                 %zu bytes\n", bytes.size());
    if (contents.emptyCount)
        std::printf("count 0: the server deletes this file at its next read\n");
    std::printf("entries              %zu\n", contents.entries.size());
    for (const UBans::SPermanentBan& ban : contents.entries) {
        // Only state 1 prints as in force; every other value prints as kept.
        std::printf("%-15s %s  %s  %s\n", UNetAddress::AddressText(ban.address).c_str(),
                    ban.state == 1 ? "in force" : "kept   ", Quoted(ban.date).c_str(),
                    Quoted(ban.reason).c_str());
    }
    return 0;
}

int DumpUserData(const std::vector<uint8_t>& bytes) {
    SAccountRecord record;
    try {
        // Decode reports an unreadable record by throwing. The catch turns that into a line of
        // output and status 1, before any field is printed.
        record = UAccountRecord::Decode(bytes);
    } catch (const SError& error) {
        std::printf("not a readable account record (error %d/%d)\n", error.type, error.id);
        return 1;
    }
    std::printf("login                %s\n", Quoted(record.login).c_str());
    std::printf("name                 %s\n", Quoted(record.name).c_str());
    std::printf("extra text           %s\n", Quoted(record.extraText).c_str());
    // The password itself is never shown, only its form.
    std::printf("password             %s\n",
                record.passwordHashed
                    ? "hashed (Argon2id)"
                    : (record.password.empty() ? "plain form, empty" : "plain form, set"));
    std::string privileges;
    // Names appear in the order of the privilege table, not in an order stored in the record. Bits
    // the table does not know are not shown.
    for (const SPrivilegeInfo& info : PrivilegeTable()) {
        if (!HasPrivilege(record.access, info.bit)) continue;
        if (!privileges.empty()) privileges += ", ";
        privileges += info.name;
    }
    std::printf("privileges           %s\n", privileges.empty() ? "none" : privileges.c_str());
    return 0;
}

// A news category file: read through the news layer, which takes a shared lock, so the dump
// never shows a file the server is halfway through changing.
int DumpNews(const char* path) {
    const SFileRef file{std::string(path)};
    try {
        // What follows comes from three separate reads: the category's summary, the file's header
        // and the article list. An error in a later one leaves the earlier lines printed, followed
        // by the error line and status 1.
        const SNZCategoryInfo info = NZReadInfo(file);
        std::printf("name                 %s\n", Quoted(info.name).c_str());
        std::printf("description          %s\n", Quoted(info.description).c_str());
        std::printf("guid                 ");
        // Dashes go in front of bytes 4, 6, 8 and 10, which gives the usual grouping of 8, 4, 4, 4
        // and 12 digits for a 16-byte identifier.
        for (size_t i = 0; i < info.guid.size(); ++i)
            std::printf("%s%02x", i == 4 || i == 6 || i == 8 || i == 10 ? "-" : "", info.guid[i]);
        std::printf("\narticles             %u\n", info.articleCount);
        std::printf("counters             %u posts, %u\n", info.postCounter, info.secondCounter);
        std::vector<uint8_t> list;
        {
            // The inner block ends this object's life before the article list is read from the
            // same file below.
            CNZCategoryFile f(file, CNZCategoryFile::EMode::kRead);
            const SNZFileHeader& h = f.Header();
            std::printf("blocks               %u of %u bytes in the file\n", f.FileBlocks(),
                        h.blockSize);
            std::printf("bitmap               block %u, %u blocks long, hint %u\n", h.map.first,
                        h.map.length, h.map.hint);
            std::printf("next id              %u\n", h.nextId);
            std::printf("top level            first block %u, last block %u\n", h.firstTop,
                        h.lastTop);
            // The header holds a mask, one less than the number of buckets: 15 prints as 16
            // buckets.
            std::printf("index                %u buckets from block %u\n", h.bucketMask + 1,
                        h.tableBlock);
        }
        list = NZGetArticleList(file);
        // The list: id, date, parent, flags, flavor count, title, poster, then the flavors.
        SByteReader in(list);
        in.Skip(4);
        const uint32_t count = in.U32();
        in.Skip(2);
        // Holds the nesting level of each article listed so far, by id, so that a reply can be
        // indented below its parent.
        std::map<uint32_t, int> depth;
        // The reader's state is checked as well as the count, so a list that ends early stops the
        // loop.
        for (uint32_t i = 0; i < count && in.Ok(); ++i) {
            // The fields have to be read in exactly this order, each in its own statement: the
            // reader only moves forward, and C++ does not fix the order in which function
            // arguments are evaluated.
            const uint32_t id = in.U32();
            const SDateStamp date = UDateStamp::Read(in);
            const uint32_t parent = in.U32();
            const uint32_t flags = in.U32();
            const uint16_t flavors = in.U16();
            const std::string title = in.ShortString();
            const std::string poster = in.ShortString();
            // A parent of 0, or one not listed yet, puts the article at level 0. With #1 at the
            // top, #2 under #1 and #5 under #2, the levels are 0, 1 and 2.
            const int level = parent && depth.count(parent) ? depth[parent] + 1 : 0;
            depth[id] = level;
            // The star takes the width from the argument, so the empty string is padded to two
            // spaces per level: level 2 indents by four.
            std::printf("%*s#%u %s by %s (%u/%u s, flags 0x%X)", 2 * level, "", id,
                        Quoted(title).c_str(), Quoted(poster).c_str(), date.year, date.seconds,
                        flags);
            for (uint16_t k = 0; k < flavors && in.Ok(); ++k) {
                // The name is read before the printf call because the number after it is read
                // inside the call.
                const std::string name = in.ShortString();
                std::printf(" %s:%u", Quoted(name).c_str(), in.U16());
            }
            std::printf("\n");
        }
    } catch (const SError& error) {
        std::printf("not a readable category file (error %d/%d)\n", error.type, error.id);
        return 1;
    }
    return 0;
}

// A row sets one of the two functions: dump for kinds that work on bytes already read, dumpFile
// for kinds that need the path. main tries dumpFile first, so a row that has it may leave dump
// null.
struct SKind {
    const char* name;
    const char* help;
    int (*dump)(const std::vector<uint8_t>&);
    int (*dumpFile)(const char* path) = nullptr;  // kinds that open the file themselves
};

// The order is that of the usage text, and it also decides ties when main suggests a kind. The
// names must match what is typed exactly, including case.
const SKind kKinds[] = {
    {"prefs", "the preferences file (Prefs)", DumpPrefs},
    {"banned", "the permanent ban list (Banned, Banned.bak)", DumpBanned},
    {"userdata", "an account record (Users/<login>/UserData)", DumpUserData},
    {"news", "a news category file (News/.../<name>.cnz)", nullptr, DumpNews},
};

// The usage text: on standard error with status 2 for a wrong command line, on standard
// output with status 0 when asked for.
int Usage(std::FILE* to = stderr, int status = 2) {
    std::fprintf(to,
                 "usage: corvane-dump <kind> <file>\n"
                 "       corvane-dump --help | --version\nkinds:\n");
    for (const SKind& k : kKinds) std::fprintf(to, "  %-8s %s\n", k.name, k.help);
    return status;
}

}  // namespace

// Returns 0 when the dump succeeds, 1 when the file cannot be read or parsed, and 2 for a wrong
// command line.
int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h"))
        return Usage(stdout, 0);
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("corvane-dump %s\n", CORVANE_VERSION);
        return 0;
    }
    if (argc != 3) return Usage();
    std::string_view name = argv[1];
    const SKind* kind = nullptr;
    // Starts at the first row, so there is a suggestion to print even when nothing is close. The
    // comparison is strict, so the earlier row wins a tie; "pref" is one edit from "prefs" and
    // gets that suggestion.
    const SKind* nearest = &kKinds[0];
    for (const SKind& k : kKinds) {
        if (name == k.name) kind = &k;
        if (UText::EditDistance(name, k.name) < UText::EditDistance(name, nearest->name))
            nearest = &k;
    }
    if (!kind) {
        std::fprintf(stderr, "corvane-dump: unknown kind \"%s\"; did you mean \"%s\"?\n", argv[1],
                     nearest->name);
        return Usage();
    }
    // Must come before ReadFile and the call to dump, since a row with dumpFile has no dump
    // function to call.
    if (kind->dumpFile) return kind->dumpFile(argv[2]);
    std::vector<uint8_t> bytes;
    if (!ReadFile(argv[2], bytes)) {
        std::perror(argv[2]);
        return 1;
    }
    return kind->dump(bytes);
}
