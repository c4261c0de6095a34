/*
 * Settings pass between memory and disk by a three-way merge of the last stored state, the
 * settings in force and the file as it stands now.
 */
#include "persistence/CPrefsStore.h"

#include "persistence/UPrefsMerge.h"

UPreferences::EPrefsSource CPrefsStore::Load() {
    UPreferences::EPrefsSource source = UPreferences::EPrefsSource::kFile;
    UPreferences::ReadPreferences(folder_, settings_, &source);
    UPrefsMerge::ReadStored(folder_, base_);
    return source;
}

bool CPrefsStore::Reload(SPreferences& before) {
    SPreferences stored;
    if (!UPrefsMerge::ReadStored(folder_, stored)) return false;
    before = settings_;
    settings_ = UPrefsMerge::Merge(base_, settings_, stored);
    // Replaced only after the merge, which needs the old base to tell the other writer's changes
    // from the server's own.
    base_ = stored;
    UPreferences::FinishLoaded(settings_);
    return true;
}

void CPrefsStore::Save() {
    // What the other writer wrote since the last read stays; what the server changed goes
    // over it.
    SPreferences stored;
    SPreferences merged = UPrefsMerge::ReadStored(folder_, stored)
                              ? UPrefsMerge::Merge(base_, settings_, stored)
                              : settings_;
    // Written before either member is assigned, so a raise here leaves both the settings and the
    // base untouched.
    UPreferences::WritePreferences(folder_, merged);
    settings_ = merged;
    base_ = merged;
}

std::vector<std::string> CPrefsStore::LoadSide(std::vector<std::string>& problems) {
    CServerSettings loaded = CServerSettings::Load(folder_, &problems);
    // Compared while side_ still holds the old values; the move below overwrites them.
    std::vector<std::string> changed = loaded.Changed(side_);
    side_ = std::move(loaded);
    return changed;
}
