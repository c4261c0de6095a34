// news archive: moves a category's old threads into its archive category, beside it.
#include <cstdio>
#include <ctime>
#include <iostream>

#include "UAdminCommands.h"
#include "files/UFileSys.h"
#include "news/UNewsArchive.h"
#include "support/SDateStamp.h"

namespace UAdmin {

namespace {

// Moves old threads of one news category into an archive category beside it, chosen by a cutoff
// date or by how many to keep. The options are taken out of ctx.args first, so what is left must
// be the category's path alone. Every argument is checked before NZArchiveThreads moves anything,
// and an archive made by the run then gets its owner.
constexpr const char* kUsage =
    "usage: corvane-admin news archive CATEGORY (--before YYYY-MM-DD | --keep N)";

// A category named below News/: no absolute path, no "." or ".." and no empty component.
std::string CategoryPath(const std::string& name) {
    if (name.empty() || name.front() == '/') Fail(kUsage, kExitUsage);
    size_t start = 0;
    // The bound includes name.size() so that a trailing slash is caught: in "Work/" the second
    // round starts at 5, finds an empty part and refuses it.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            Fail("the category is named by its path below News/, such as Work/Talk.cnz",
                 kExitUsage);
        start = end + 1;
    }
    return name;
}

SDateStamp Midnight(const std::string& text) {
    int year = 0, month = 0, day = 0;
    char tail = 0;
    // The %c must stay unfilled: "2024-05-01x" converts four items, not three, and is refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail) != 3 ||
        year < 1904 || month < 1 || month > 12 || day < 1 || day > 31)
        Fail("--before takes a date as YYYY-MM-DD", kExitUsage);
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_isdst = -1;
    // mktime rolls impossible days over, so 2023-02-30 comes back as March 2 and the changed day
    // gives it away.
    std::tm normal = t;
    if (std::mktime(&normal) == -1 || normal.tm_mday != day)
        Fail("--before takes a date as YYYY-MM-DD", kExitUsage);
    return UDateStamp::FromTm(t);
}

}  // namespace

int RunNewsArchive(SContext& ctx) {
    SNZArchiveRule rule;
    if (auto before = TakeOption(ctx.args, "--before")) rule.before = Midnight(*before);
    if (auto keep = TakeOption(ctx.args, "--keep")) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(keep->c_str(), &end, 10);
        // strtoul accepts a minus sign and reads empty text as 0, so both are refused explicitly.
        if (keep->empty() || *end != 0 || n > 0xFFFFFFFFul || (*keep)[0] == '-')
            Fail("--keep takes a number of threads", kExitUsage);
        rule.keep = static_cast<uint32_t>(n);
    }
    // Equal has_value results mean both options or neither; exactly one must be given.
    if (ctx.args.size() != 1 || rule.before.has_value() == rule.keep.has_value())
        Fail(kUsage, kExitUsage);
    const std::string relative = CategoryPath(ctx.args[0]);
    const SFileRef category(ctx.folder + "/News/" + relative);
    bool folder = false;
    if (!UFileSys::Exists(category, &folder) || folder) Fail("no category News/" + relative);

    // The archive sits beside the category: "Talk.cnz" -> "Talk Archive.cnz".
    std::string stem = relative;
    // "Work/Talk.cnz" gives the stem "Work/Talk", the file "Work/Talk Archive.cnz" and the name
    // "Talk Archive".
    if (stem.size() > 4 && (stem.compare(stem.size() - 4, 4, ".cnz") == 0 ||
                            stem.compare(stem.size() - 4, 4, ".CNZ") == 0))
        stem.resize(stem.size() - 4);
    const SFileRef archive(ctx.folder + "/News/" + stem + " Archive.cnz");
    const size_t slash = stem.rfind('/');
    const std::string name =
        ToMacRoman((slash == std::string::npos ? stem : stem.substr(slash + 1)) + " Archive",
                   "the archive's name", 255);
    const SOwner owner = OwnerFor(ctx, archive.path);
    // Must be asked before the move, which may create the archive; one that was already there
    // keeps its owner.
    const bool existed = UFileSys::Exists(archive);
    SNZArchiveResult result;
    try {
        result = NZArchiveThreads(category, archive, name, rule);
    } catch (const SError& e) {
        Fail("News/" + relative + ": " + Describe(e) +
             " (threads moved before this stay moved; running it again goes on)");
    }
    if (!existed && UFileSys::Exists(archive)) GiveOwner(owner, archive.path);
    std::cout << "Moved " << result.threadsMoved << " thread(s) (" << result.articlesMoved
              << " article(s)) from News/" << relative << " to News/" << stem << " Archive.cnz; "
              << result.threadsLeft << " thread(s) stay.\n";
    return kExitOk;
}

}  // namespace UAdmin
