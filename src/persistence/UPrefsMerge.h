// Two writers of one Prefs: the running server and the operator's tool.
//
// The server holds its settings in memory from start-up to quit and writes them back at quit;
// corvane-admin writes Prefs while the server runs. So that neither undoes the other, the
// server keeps the settings as it last read or wrote them (the base) and, before writing or
// when told to reload, merges three ways: every setting it changed itself since the base
// (window frames, a drawn server identity, a save of its own options window) keeps its own
// value; every other setting takes the value now in the file.
#pragma once

#include <string>

#include "persistence/UPreferences.h"

namespace UPrefsMerge {

// Reads "Prefs" in the folder as stored, without the finishing steps of a read (a 0 port or
// server identity stays 0, so a merge can tell a stored value from one the server filled
// in). False, with the defaults in `out`, when it is missing, unreadable or damaged.
bool ReadStored(const std::string& folder, SPreferences& out);

// Setting by setting (each option bit, each tracker field on its own): ours where ours
// differs from base, else theirs. The trackers' derived ports are computed afresh.
SPreferences Merge(const SPreferences& base, const SPreferences& ours, const SPreferences& theirs);

}  // namespace UPrefsMerge
