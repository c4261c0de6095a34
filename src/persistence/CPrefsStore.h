// CPrefsStore: the running server's settings: those of the file "Prefs" and the side settings
// of "Settings.conf" (persistence/CServerSettings.h).
//
// The server reads Prefs at start-up, may read it again when told to (SIGHUP) and writes it at
// quit and on the options window's Save. Another writer (corvane-admin) may change the file in
// between: the store keeps the settings as it last read or wrote them (the base), so that a
// reload takes what the other writer changed and a save keeps it (UPrefsMerge), while what
// the server changed itself since the base goes on.
//
// The side settings have one writer besides the server's reads (the tool): the server never
// writes them, so they are simply read again.
//
// Ownership: the store owns the settings in force; references it hands out live as long as
// the store. Nothing is locked: one thread uses it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "persistence/CServerSettings.h"
#include "persistence/UPreferences.h"

class CPrefsStore {
public:
    explicit CPrefsStore(std::string folder) : folder_(std::move(folder)) {}

    // Reads Prefs (the defaults when it is missing or damaged: a damaged file is kept as
    // "Prefs.damaged") and takes the file as stored as the base. Never raises.
    UPreferences::EPrefsSource Load();
    // Reads Prefs again and takes every setting the other writer changed since the base;
    // `before` receives the settings as they were. False when Prefs cannot be read: nothing
    // changes then.
    bool Reload(SPreferences& before);
    // Writes the settings, merged with what the other writer put in Prefs since the base, and
    // takes the merge as the settings and the base. Raises SError when Prefs cannot be
    // written; the settings then stay as they were.
    void Save();

    SPreferences& Prefs() { return settings_; }
    const SPreferences& Prefs() const { return settings_; }

    // Reads Settings.conf into the side settings in force; each line it could not use is
    // added to `problems`. Returns the keys whose values changed (in table order).
    std::vector<std::string> LoadSide(std::vector<std::string>& problems);
    const CServerSettings& Side() const { return side_; }

private:
    std::string folder_;
    SPreferences settings_;
    // Prefs as the store last read or wrote it, for merging with another writer.
    SPreferences base_;
    CServerSettings side_;
};
