/*
 * Combines the settings a running server holds with those now in the file. ReadStored gets the
 * file's settings without filling in zeros, and Merge compares the server's settings with the base
 * they started from to decide, setting by setting, which side wins. Neither function writes
 * anything, so saving the result and keeping a new base is up to the caller.
 */
#include "persistence/UPrefsMerge.h"

#include <vector>

#include "persistence/PrefsLayout.h"
#include "platform/UFileIO.h"
#include "support/SError.h"

namespace UPrefsMerge {

namespace {

template <class T>
void Take(T& out, const T& base, const T& ours, const T& theirs) {
    // When both sides changed a setting, ours wins. With base 100, ours 100 and theirs 50 the
    // result is 50; with ours 20 it is 20.
    out = ours != base ? ours : theirs;
}

}  // namespace

bool ReadStored(const std::string& folder, SPreferences& out) {
    // Needed for the paths that return before ParsePreferences, which sets the defaults itself.
    out = SPreferences{};
    std::vector<uint8_t> bytes;
    try {
        std::string path = (folder.empty() ? std::string() : folder + "/") + PrefsLayout::kFileName;
        if (!UFileIO::ReadWholeFile(path, bytes, PrefsLayout::kMaxReadSize)) return false;
    } catch (const SError&) {
        return false;
    }
    return UPreferences::ParsePreferences(bytes, out);
}

SPreferences Merge(const SPreferences& base, const SPreferences& ours, const SPreferences& theirs) {
    SPreferences m;
    // Bit by bit: the server's own change of one switch leaves the others to the file.
    uint32_t changed = ours.options ^ base.options;
    // With base 0x30, ours 0x31 and theirs 0x32, only bit 0x01 was changed here, so the result is
    // 0x01 | 0x32 = 0x33.
    m.options = (ours.options & changed) | (theirs.options & ~changed);
    Take(m.serverPort, base.serverPort, ours.serverPort, theirs.serverPort);
    Take(m.maxDownloads, base.maxDownloads, ours.maxDownloads, theirs.maxDownloads);
    Take(m.maxDownloadsPerClient, base.maxDownloadsPerClient, ours.maxDownloadsPerClient,
         theirs.maxDownloadsPerClient);
    Take(m.aliasSearchDialog, base.aliasSearchDialog, ours.aliasSearchDialog,
         theirs.aliasSearchDialog);
    Take(m.serverId, base.serverId, ours.serverId, theirs.serverId);
    Take(m.serverName, base.serverName, ours.serverName, theirs.serverName);
    Take(m.serverDescription, base.serverDescription, ours.serverDescription,
         theirs.serverDescription);
    Take(m.bannerImageName, base.bannerImageName, ours.bannerImageName, theirs.bannerImageName);
    Take(m.bannerImageLink, base.bannerImageLink, ours.bannerImageLink, theirs.bannerImageLink);
    Take(m.bannerUrl, base.bannerUrl, ours.bannerUrl, theirs.bannerUrl);
    for (size_t i = 0; i < m.trackers.size(); ++i) {
        const STrackerEntry &b = base.trackers[i], &o = ours.trackers[i], &t = theirs.trackers[i];
        Take(m.trackers[i].address, b.address, o.address, t.address);
        Take(m.trackers[i].login, b.login, o.login, t.login);
        Take(m.trackers[i].password, b.password, o.password, t.password);
        // The merged address may come from either side, so neither side's port can be relied on;
        // it is derived once the address is settled.
        UPreferences::UpdateTrackerPort(m.trackers[i]);
    }
    for (size_t i = 0; i < m.windowFrames.size(); ++i)
        Take(m.windowFrames[i], base.windowFrames[i], ours.windowFrames[i], theirs.windowFrames[i]);
    Take(m.windowVisibility, base.windowVisibility, ours.windowVisibility, theirs.windowVisibility);
    Take(m.reserved1, base.reserved1, ours.reserved1, theirs.reserved1);
    Take(m.reserved2, base.reserved2, ours.reserved2, theirs.reserved2);
    return m;
}

}  // namespace UPrefsMerge
