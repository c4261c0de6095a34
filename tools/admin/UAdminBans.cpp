// The ban commands: the list in "Banned" read and written with the server's own code (the old
// list goes to Banned.bak, the new one is renamed into place whole). A running server reads the
// file again on SIGHUP. Bans made here are permanent, or timed with --for (an entry the file
// keeps with its end; see accounts/UBans.h).
#include <arpa/inet.h>

#include <charconv>
#include <ctime>
#include <iostream>

#include "UAdminCommands.h"
#include "accounts/UBans.h"
#include "persistence/ULog.h"
#include "support/UClock.h"
#include "support/UMacRoman.h"

namespace UAdmin {

namespace {

std::string AddressText(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
           std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

// A dotted IPv4 address as the ban list compares it. 0.0.0.0 and 255.255.255.255 are never a
// peer's address: a ban on them would match nobody, so they are refused, not saved.
uint32_t ParseBanAddress(const std::string& text) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
        Fail(Quoted(text) + " is not an IPv4 address (a.b.c.d); nothing changed", kExitUsage);
    uint32_t address = ntohl(a.s_addr);
    if (address == 0 || address == 0xFFFFFFFF)
        Fail(Quoted(text) + " is never a client's address; nothing changed", kExitUsage);
    return address;
}

// "90s", "30m", "12h", "7d", "2w" (a number alone is minutes) as seconds.
int64_t ParseDuration(const std::string& text) {
    int64_t value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    std::string unit(p, text.data() + text.size());
    int64_t scale = unit.empty() || unit == "m" ? 60
                    : unit == "s"               ? 1
                    : unit == "h"               ? 3600
                    : unit == "d"               ? 86400
                    : unit == "w"               ? 7 * 86400
                                                : 0;
    constexpr int64_t kMaxSeconds = int64_t{366} * 86400 * 10;
    if (ec != std::errc() || p == text.data() || value <= 0 || scale == 0 ||
        value > kMaxSeconds / scale)
        Fail("--for takes a length such as 90s, 30m, 12h, 7d or 2w (at most ten years), not " +
                 Quoted(text),
             kExitUsage);
    return value * scale;
}

std::vector<UBans::SPermanentBan> ReadList(const SContext& ctx) {
    try {
        return UBans::ReadBanList(ctx.folder);
    } catch (const SError& e) {
        Fail("cannot read Banned: " + Describe(e));
    }
}

void WriteList(const SContext& ctx, const std::vector<UBans::SPermanentBan>& list) {
    std::string path = ctx.folder + "/" + UBans::kBanFileName;
    std::string backup = ctx.folder + "/" + UBans::kBanBackupName;
    SOwner owner = OwnerFor(ctx, path);
    try {
        UBans::WriteBanList(ctx.folder, list);
    } catch (const SError& e) {
        Fail("cannot write Banned: " + Describe(e) + "; the previous list is in Banned.bak");
    }
    GiveOwner(owner, path);
    GiveOwner(owner, backup);
}

}  // namespace

int RunBanList(SContext& ctx) {
    if (!ctx.args.empty()) Fail("usage: corvane-admin ban list", kExitUsage);
    std::vector<UBans::SPermanentBan> list = ReadList(ctx);
    int64_t now = CSystemClock().UnixTime();
    std::cout << Padded("ADDRESS", 15) << " " << Padded("BAN", 32) << " REASON\n";
    for (const UBans::SPermanentBan& ban : list) {
        std::string kind;
        if (ban.state == UBans::kStateInForce) {
            kind = "permanent";
            if (!ban.date.empty()) kind += " (" + MacRomanToUtf8(ban.date) + ")";
        } else if (auto end = UBans::TimedBanEnd(ban)) {
            kind = (now < *end ? "until " : "ended ") + ban.date;
        } else {
            kind = "off (state " + std::to_string(ban.state) + ")";
        }
        std::cout << Padded(AddressText(ban.address), 15) << " " << Padded(kind, 32) << " "
                  << MacRomanToUtf8(ban.reason) << "\n";
    }
    if (list.empty()) std::cout << "(no bans)\n";
    return kExitOk;
}

int RunBanAdd(SContext& ctx) {
    static const char* usage = "usage: corvane-admin ban add ADDRESS [--reason R] [--for 30m]";
    std::optional<std::string> reason = TakeOption(ctx.args, "--reason");
    std::optional<std::string> length = TakeOption(ctx.args, "--for");
    if (ctx.args.size() != 1) Fail(usage, kExitUsage);
    uint32_t address = ParseBanAddress(ctx.args[0]);
    UBans::SPermanentBan ban;
    ban.address = address;
    ban.reason = reason ? ToMacRoman(*reason, "reason", UBans::kBanReasonMax) : std::string();
    CSystemClock clock;
    if (length) {
        ban.state = UBans::kStateTimed;
        ban.date = UBans::TimedBanDate(clock.UnixTime() + ParseDuration(*length));
    } else {
        ban.date = ULog::DateTimeText(clock).substr(0, UBans::kBanDateMax);
    }

    // One entry per address: a new ban of a listed address replaces its entry; timed bans that
    // have ended are dropped on the way.
    std::vector<UBans::SPermanentBan> list = ReadList(ctx);
    std::erase_if(list, [&](const UBans::SPermanentBan& b) {
        auto end = UBans::TimedBanEnd(b);
        return b.address == address || (end && *end <= clock.UnixTime());
    });
    if (list.size() >= UBans::kPermanentBanMax)
        Fail("the ban list holds " + std::to_string(UBans::kPermanentBanMax) +
             " entries already; remove some first");
    list.push_back(ban);
    WriteList(ctx, list);
    std::cout << "Banned " << AddressText(address)
              << (length ? " until " + ban.date : std::string(" permanently")) << ".\n";
    return kExitOk;
}

int RunBanRemove(SContext& ctx) {
    if (ctx.args.size() != 1) Fail("usage: corvane-admin ban remove ADDRESS", kExitUsage);
    uint32_t address = ParseBanAddress(ctx.args[0]);
    std::vector<UBans::SPermanentBan> list = ReadList(ctx);
    size_t before = list.size();
    std::erase_if(list, [&](const UBans::SPermanentBan& b) { return b.address == address; });
    if (list.size() == before) Fail(AddressText(address) + " is not in the ban list");
    WriteList(ctx, list);
    std::cout << "Removed the ban of " << AddressText(address) << ".\n";
    return kExitOk;
}

}  // namespace UAdmin
