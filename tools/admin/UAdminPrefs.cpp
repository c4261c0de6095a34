// The settings commands: Prefs read and written as the server and the options window do.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "UAdminCommands.h"
#include "net/CTlsContext.h"
#include "net/SNetAddress.h"
#include "persistence/CServerSettings.h"
#include "persistence/PrefsLayout.h"
#include "persistence/UOptionRules.h"
#include "persistence/UPrefsSettings.h"
#include "persistence/USettingsTable.h"
#include "platform/UFileIO.h"
#include "support/UMacRoman.h"
#include "support/UText.h"

namespace UAdmin {

// Reads, shows and changes settings held in two places: the binary Prefs file and the text
// settings of CServerSettings. LoadPrefs tells a missing file (exists false, no damage, defaults
// filled in) from an unreadable or damaged one, and both show and set stop on damage. In
// RunPrefsSet each key picks its store, all pairs are applied in memory, and only when every pair
// has passed is anything written: the CServerSettings file first, then Prefs. The printed values
// come from the same objects that were saved.
SLoadedPrefs LoadPrefs(const std::string& folder) {
    SLoadedPrefs loaded;
    std::vector<uint8_t> bytes;
    std::string path = folder + "/" + PrefsLayout::kFileName;
    try {
        loaded.exists = UFileIO::ReadWholeFile(path, bytes, PrefsLayout::kMaxReadSize);
    } catch (const SError& e) {
        // The throw skipped the assignment above, so exists is still false here; without this an
        // unreadable file would pass for a missing one.
        loaded.exists = true;
        loaded.damage = std::string("cannot be read: ") + Describe(e);
        return loaded;
    }
    if (!loaded.exists) {
        UPreferences::FinishLoaded(loaded.prefs);
        return loaded;
    }
    if (!UPreferences::ParsePreferences(bytes, loaded.prefs)) {
        // The parser only says that it failed, so the cause is worked out here in order: length,
        // then version, then what remains. The version is the first two bytes, high byte first: 00
        // 07 reads as 7. A file too short to hold one gets 0, but the length test reports it
        // first.
        uint16_t version = bytes.size() >= 2 ? static_cast<uint16_t>(bytes[0] << 8 | bytes[1]) : 0;
        if (bytes.size() < PrefsLayout::kMinSize)
            loaded.damage = "shorter than " + std::to_string(PrefsLayout::kMinSize) + " bytes (" +
                            std::to_string(bytes.size()) + ")";
        else if (version != PrefsLayout::kVersion && version != PrefsLayout::kOldVersion)
            loaded.damage = "format version " + std::to_string(version) + ", not 4 or 5";
        else
            loaded.damage = "a text runs past the end of the file";
        return loaded;
    }
    loaded.version = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    UPreferences::FinishLoaded(loaded.prefs);
    return loaded;
}

int RunPrefsShow(SContext& ctx) {
    if (!ctx.args.empty()) Fail("usage: corvane-admin prefs show", kExitUsage);
    SLoadedPrefs loaded = LoadPrefs(ctx.folder);
    if (!loaded.damage.empty())
        Fail("Prefs is damaged: " + loaded.damage +
             ". The server starts with the defaults; move the file away to start afresh.");
    if (loaded.exists)
        std::cout << "# " << ctx.folder << "/Prefs, version " << loaded.version << "\n";
    else
        std::cout << "# no Prefs in " << ctx.folder << ": the defaults\n";
    for (const auto& key : UPrefsSettings::Keys()) {
        std::string line = key.name + ": " + UPrefsSettings::Show(loaded.prefs, key.name);
        std::cout << line << "\n";
    }
    std::vector<std::string> problems;
    // Problems in this file do not stop the listing; they are printed as "#" lines among the
    // settings.
    CServerSettings side = CServerSettings::Load(ctx.folder, &problems);
    std::cout << "# " << ctx.folder << "/" << CServerSettings::kFileName << "\n";
    for (const std::string& problem : problems) std::cout << "# " << problem << "\n";
    for (const auto& row : USettingsTable::Rows())
        std::cout << row.key << ": " << side.Show(row.key) << "\n";
    std::cout << "# server identity (sent to trackers): ";
    if (loaded.exists)
        std::cout << loaded.prefs.serverId << "\n";
    else
        std::cout << "drawn at the first save\n";
    // Tests the same two conditions that RunPrefsSet names when a save turns announce off.
    if ((loaded.prefs.options & kOptionAnnounce) &&
        (loaded.prefs.serverName.empty() || !UOptionRules::AnyTrackerAddress(loaded.prefs)))
        std::cout << "# announce is on but has no effect without a name and a tracker address\n";
    return kExitOk;
}

namespace {

// A tracker address whose port a round could not read would end every round at that entry
// (the later entries never announced): refused here, with the rule the sending uses.
void CheckTrackerAddress(const SPreferences& prefs, const std::string& key) {
    for (size_t i = 0; i < prefs.trackers.size(); ++i) {
        const STrackerEntry& entry = prefs.trackers[i];
        // Keys count from 1 and the vector from 0, so "tracker1.address" is trackers[0]. Only the
        // entry just set is checked, so a bad address stored earlier does not block other changes,
        // and clearing an address is allowed.
        if (key != "tracker" + std::to_string(i + 1) + ".address" || entry.address.empty())
            continue;
        SNameAddress record = SNameAddress::Make(entry.address, entry.port);
        try {
            // The parsed result is dropped; only whether it throws matters.
            UNetAddress::Parse(&record, record.Size());
        } catch (const SError&) {
            Fail(key + ": " + Quoted(MacRomanToUtf8(entry.address)) +
                     " needs a host before the colon and a port from 1 to 65535 after it. "
                     "Nothing changed.",
                 kExitUsage);
        }
    }
}

// A secure port that is on needs a pair that loads and matches: checked before anything is
// written, so a running server never reloads into a port without a certificate.
void CheckTlsPair(const SContext& ctx, const CServerSettings& side,
                  const std::vector<std::string>& changed) {
    // Changes to other settings skip the check, so a pair that has since gone bad does not hold
    // them up.
    const bool touched = std::any_of(changed.begin(), changed.end(), [](const std::string& key) {
        return key == "tls" || key == "tls.cert" || key == "tls.key";
    });
    // With tls off the files are not looked at, so tls.cert and tls.key can be set before the
    // files exist.
    if (!touched || !side.Flag("tls")) return;
    // Relative names are the server's: relative to the server folder it runs in.
    auto inFolder = [&](const std::string& path) {
        // With the folder /srv/a, "cert.pem" becomes "/srv/a/cert.pem". An empty name stays empty
        // instead of turning into the folder's own path.
        return path.empty() || path.front() == '/' ? path : ctx.folder + "/" + path;
    };
    std::string reason;
    if (!UTlsFiles::CheckPair(inFolder(side.Text("tls.cert")), inFolder(side.Text("tls.key")),
                              reason))
        Fail("tls: " + reason + ". Nothing changed.");
}

}  // namespace

int RunPrefsSet(SContext& ctx) {
    static const char* usage = "usage: corvane-admin prefs set KEY VALUE [KEY VALUE ...]";
    if (ctx.args.empty() || ctx.args.size() % 2 != 0) Fail(usage, kExitUsage);
    SLoadedPrefs loaded = LoadPrefs(ctx.folder);
    // A save writes the whole record, so going on would replace whatever the damaged file still
    // holds.
    if (!loaded.damage.empty())
        Fail("Prefs is damaged (" + loaded.damage +
             "); nothing changed. Move it away to start from the defaults.");
    SPreferences prefs = loaded.prefs;
    uint16_t portBefore = prefs.serverPort;
    std::vector<std::string> keys;
    std::vector<std::string> problems;
    CServerSettings side = CServerSettings::Load(ctx.folder, &problems);
    std::vector<std::string> sideKeys;
    for (size_t i = 0; i < ctx.args.size(); i += 2) {
        const std::string& key = ctx.args[i];
        std::string value = ctx.args[i + 1];
        // This table is asked first; a key found here goes to the CServerSettings file and skips
        // the Prefs steps below.
        if (USettingsTable::Find(key)) {
            std::string why = side.Set(key, value);
            if (!why.empty()) Fail(why + ". Nothing changed.", kExitUsage);
            // A key given twice is applied twice, so the last value wins, but it is listed once in
            // the output.
            if (std::find(sideKeys.begin(), sideKeys.end(), key) == sideKeys.end())
                sideKeys.push_back(key);
            continue;
        }
        if (!UPrefsSettings::IsKey(key)) {
            std::string nearest;
            size_t best = 0;
            auto consider = [&](std::string_view name) {
                size_t d = UText::EditDistance(key, std::string(name));
                // The empty test lets the first name in whatever its distance. The strict
                // comparison keeps the earlier name on a tie, so a Prefs key wins over an equally
                // close one from the settings table.
                if (nearest.empty() || d < best) {
                    nearest = std::string(name);
                    best = d;
                }
            };
            for (const auto& k : UPrefsSettings::Keys()) consider(k.name);
            for (const auto& row : USettingsTable::Rows()) consider(row.key);
            Fail("unknown setting " + Quoted(key) + "; did you mean " + Quoted(nearest) +
                     "? Nothing changed (corvane-admin prefs keys lists them).",
                 kExitUsage);
        }
        // A secret given as "-" comes from standard input, out of the process list.
        if (UPrefsSettings::IsSecret(key) && value == "-" && !std::getline(std::cin, value))
            Fail("no value for " + key + " on standard input; nothing changed");
        // Set works on the copy in memory, so a refusal at the third pair leaves the first two
        // unsaved as well.
        std::string why = UPrefsSettings::Set(prefs, key, value);
        if (!why.empty()) Fail(why + ". Nothing changed.", kExitUsage);
        // Has to follow Set, because it looks the address up in prefs rather than taking the
        // value.
        CheckTrackerAddress(prefs, key);
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    if (!sideKeys.empty()) {
        // Runs after all pairs are applied, so tls, tls.cert and tls.key may come in any order in
        // one command and are judged together.
        CheckTlsPair(ctx, side, sideKeys);
        std::string sidePath = ctx.folder + "/" + std::string(CServerSettings::kFileName);
        // Settled before the save, which may create or replace the file, and applied after it.
        SOwner sideOwner = OwnerFor(ctx, sidePath);
        try {
            side.Save(ctx.folder);
        } catch (const SError& e) {
            Fail(std::string("cannot write ") + std::string(CServerSettings::kFileName) + ": " +
                 Describe(e) + "; nothing changed");
        }
        GiveOwner(sideOwner, sidePath);
        for (const std::string& key : sideKeys) std::cout << key << ": " << side.Show(key) << "\n";
        // With no Prefs key among the arguments, Prefs is neither rewritten nor created.
        if (keys.empty()) {
            std::cout << "Saved. A running server takes the settings on SIGHUP.\n";
            return kExitOk;
        }
    }
    // Must come before the write, since it can switch announce off in prefs. The values shown
    // afterwards are therefore the ones stored, even where they differ from what was asked.
    bool turnedOff = UOptionRules::FinishSave(prefs);
    std::string path = ctx.folder + "/" + PrefsLayout::kFileName;
    SOwner owner = OwnerFor(ctx, path);
    try {
        UPreferences::WritePreferences(ctx.folder, prefs);
    } catch (const SError& e) {
        Fail("cannot write Prefs: " + Describe(e) + "; nothing changed");
    }
    GiveOwner(owner, path);
    for (const std::string& key : keys)
        std::cout << key << ": " << UPrefsSettings::Show(prefs, key) << "\n";
    if (turnedOff) {
        // The name is tested first, so when both the name and the addresses are missing only the
        // name is mentioned.
        std::cout << "announce: off, because "
                  << (prefs.serverName.empty() ? "the server name is empty"
                                               : "no tracker has an address")
                  << "\n";
    }
    // Compares values rather than looking for the key, so setting the port to the number it
    // already had prints no notice.
    if (prefs.serverPort != portBefore)
        std::cout << "The new port takes effect at the next start of the server.\n";
    std::cout << "Saved. A running server takes the settings on SIGHUP.\n";
    return kExitOk;
}

int RunPrefsKeys(SContext& ctx) {
    if (!ctx.args.empty()) Fail("usage: corvane-admin prefs keys", kExitUsage);
    for (const auto& key : UPrefsSettings::Keys())
        std::cout << Padded(key.name, 26) << " " << key.help << "\n";
    // These rows also show their kind and default; a blank default is written as "empty" so that
    // the line does not seem cut off.
    for (const auto& row : USettingsTable::Rows())
        std::cout << Padded(std::string(row.key), 26) << " " << row.help << " ("
                  << USettingsTable::KindName(row.kind) << ", default "
                  << (row.defaultValue.empty() ? "empty" : std::string(row.defaultValue)) << ")\n";
    return kExitOk;
}

}  // namespace UAdmin
