// Every setting that the options window edits, by name, as text: what `corvane-admin prefs`
// shows and sets. A headless server has no options window, so this table is how its operator
// reaches the same settings; what a value means and how it is stored is the options window's
// (persistence/UOptionRules.h).
//
// Keys:
//   name, description                     the server's name (31) and description (127)
//   port                                  the control port (transfers use the next one)
//   max-downloads, max-downloads-per-client
//   announce, log-downloads, log-uploads, log-connects, log-account-changes, play-sounds,
//   confirm-quit                          option flags: on or off
//   banner                                local (the image file with its link) or remote
//   banner-image, banner-link, banner-url
//   trackerN.address, trackerN.login, trackerN.password   N = 1 to 5
// Texts are UTF-8 here and Mac OS Roman in the settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "persistence/UPreferences.h"

namespace UPrefsSettings {

struct SKey {
    std::string name;
    std::string help;  // what it is and which values it takes
};

// Every key, in the order `prefs show` prints them.
const std::vector<SKey>& Keys();
bool IsKey(std::string_view key);
// True for the keys whose values are secrets (shown only as set or unset).
bool IsSecret(std::string_view key);

// The value in words: numbers in decimal, flags "on"/"off", banner "local"/"remote",
// passwords "set"/"unset", texts as UTF-8.
// REQUIRES: IsKey(key).
std::string Show(const SPreferences& prefs, std::string_view key);

// Stores a value typed for a key. Returns an empty text when it was stored, else why not (an
// unknown key, a number with no digits or other characters after it, a number that no 16-bit
// field holds, a text too long or with characters Mac OS Roman lacks, a flag that is not
// on/off); on failure prefs is unchanged. Numbers are read like integer literals ("0x1F",
// "010"); a download limit of 0 or less becomes 1; addresses are cleaned (UOptionRules).
std::string Set(SPreferences& prefs, std::string_view key, std::string_view value);

// What a reload changed, by key in table order, a tracker's three keys as one "tracker N"
// ("name", "tracker 2"); passwords are compared, never shown. Settings no key shows (window
// frames, the server's identity) are not counted.
std::vector<std::string> ChangedNames(const SPreferences& before, const SPreferences& after);

}  // namespace UPrefsSettings
