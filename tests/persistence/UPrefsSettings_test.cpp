/*
 * Checks the text interface to the preferences, where a key and a typed value go in and a message
 * comes out. An empty message means the value was stored; otherwise the message tells why it was
 * refused and the preferences stay as they were. A table runs one value at a time against fresh
 * preferences and reads it back through Show. The remaining tests look at the stored fields
 * themselves, at which keys exist and at which of them are secret.
 */
#include "persistence/UPrefsSettings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One setting typed as text, what it is shown as afterwards, or the start of the refusal.
struct SCase {
    const char* key;
    // An owned string, so that rows can build values of an exact length such as 31 or 32
    // characters.
    std::string value;
    // Whether a row is refused is decided by the refusal field alone. If both are null, the value
    // is accepted and must be shown exactly as typed, as for the name of 31 characters.
    const char* shown;    // nullptr: refused
    const char* refusal;  // the start of the message when refused
};

// Many rows sit on both sides of a bound: 65534 is the last port whose successor still fits in 16
// bits, and 65535 is refused. Numbers follow the C prefixes, so 0x1F is 31 and 010 is 8. Download
// limits are raised instead of refused: 40000 as a signed 16-bit number is 40000 - 65536 = -25536,
// which becomes 1. Addresses and the banner URL lose leading blanks and end at the next one, and a
// password is shown only as set or unset.
const SCase kCases[] = {
    {"name", "Alpha", "Alpha", nullptr},
    {"name", "Caf\u00E9", "Caf\u00E9", nullptr},  // stored as Mac OS Roman 0x8E
    {"name", std::string(31, 'n'), nullptr, nullptr},
    {"name", std::string(32, 'n'), nullptr, "name: at most 31 characters"},
    {"name", "\u4E2D", nullptr, "name: \u201C\u4E2D\u201D has characters"},
    {"description", std::string(127, 'd'), nullptr, nullptr},
    {"description", std::string(128, 'd'), nullptr, "description: at most 127"},
    {"port", "0x1F", "31", nullptr},
    {"port", "010", "8", nullptr},
    {"port", "0", nullptr, "port: 0 is not a port: the control port is 1 to 65534"},
    {"port", "-1", nullptr, "port: -1 is not a port"},
    {"port", " 5600 ", "5600", nullptr},
    {"port", "65534", "65534", nullptr},
    {"port", "65535", nullptr, "port: 65535 is not a port"},  // its transfer port would be 65536
    {"port", "65536", nullptr, "port: \u201C65536\u201D does not fit"},
    {"port", "abc", nullptr,
     "port: \u201C"
     "abc\u201D is not a number"},
    {"port", "12abc", nullptr,
     "port: \u201C"
     "12abc\u201D is not a number"},
    {"port", "", nullptr, "port: \u201C\u201D is not a number"},
    {"max-downloads", "0x1F", "31", nullptr},
    {"max-downloads", "010", "8", nullptr},
    {"max-downloads", "0", "1", nullptr},
    {"max-downloads", "-4", "1", nullptr},
    {"max-downloads", "40000", "1", nullptr},  // negative as a signed 16-bit number
    {"max-downloads", "letters", nullptr, "max-downloads: \u201Cletters\u201D is not a number"},
    {"max-downloads-per-client", "3", "3", nullptr},
    {"announce", "on", "on", nullptr},
    {"announce", "YES", "on", nullptr},
    {"announce", "0", "off", nullptr},
    {"announce", "maybe", nullptr, "announce: \u201Cmaybe\u201D is neither on nor off"},
    {"log-downloads", "on", "on", nullptr},
    {"log-uploads", "true", "on", nullptr},
    {"log-connects", "1", "on", nullptr},
    {"log-account-changes", "on", "on", nullptr},
    {"play-sounds", "off", "off", nullptr},
    {"confirm-quit", "off", "off", nullptr},
    {"banner", "local", "local", nullptr},
    {"banner", "remote", "remote", nullptr},
    {"banner", "Local", nullptr, "banner: \u201CLocal\u201D is neither local nor remote"},
    {"banner-image", "banner.jpg", "banner.jpg", nullptr},
    {"banner-link", "http://example.invalid/", "http://example.invalid/", nullptr},
    {"banner-url", "  http://example.invalid/b.gif  more", "http://example.invalid/b.gif", nullptr},
    {"tracker1.address", " tracker.example:5498 x", "tracker.example:5498", nullptr},
    {"tracker5.address", "caf\u00E9.example", "cafx.example", nullptr},
    {"tracker3.login", "me", "me", nullptr},
    {"tracker3.login", std::string(32, 'l'), nullptr, "tracker3.login: at most 31"},
    {"tracker2.password", "secret", "set", nullptr},
    {"tracker2.password", "", "unset", nullptr},
    {"tracker6.address", "x", nullptr, "unknown setting \u201Ctracker6.address\u201D"},
    {"colour", "blue", nullptr, "unknown setting \u201Ccolour\u201D"},
};

TEST(PrefsSettings, EveryKeyTakesItsValuesAndRefusesBadOnesWithoutAChange) {
    for (const SCase& c : kCases) {
        SPreferences prefs;
        // A name that no row types, so a refused name that was stored anyway would show up in the
        // comparison.
        prefs.serverName = "Before";
        SPreferences before = prefs;
        std::string why = UPrefsSettings::Set(prefs, c.key, c.value);
        if (c.refusal) {
            // rfind with position 0 can match only at the start, so this tests for a prefix and
            // leaves the rest of the message free.
            EXPECT_EQ(why.rfind(c.refusal, 0), 0u) << c.key << " " << c.value << ": " << why;
            // Compares the whole structure, so a refusal that touched some other field fails as
            // well.
            EXPECT_EQ(prefs, before) << c.key << " " << c.value;
            continue;
        }
        EXPECT_EQ(why, "") << c.key << " " << c.value;
        std::string expected = c.shown ? c.shown : c.value;
        EXPECT_EQ(UPrefsSettings::Show(prefs, c.key), expected) << c.key << " " << c.value;
    }
}

TEST(PrefsSettings, TextsAreStoredAsMacRomanAndTrackerPortsDerived) {
    SPreferences prefs;
    ASSERT_EQ(UPrefsSettings::Set(prefs, "name", "Caf\u00E9"), "");
    // One byte, 0x8E, where the typed UTF-8 text has two for the same letter.
    EXPECT_EQ(prefs.serverName, "Caf\x8E");
    ASSERT_EQ(UPrefsSettings::Set(prefs, "tracker2.address", "t.example:7000"), "");
    // Keys count trackers from 1 and the array from 0, so tracker2 is trackers[1]. An address that
    // names its own port leaves this field at 0.
    EXPECT_EQ(prefs.trackers[1].port, 0);
    // Set again on the same preferences: the port must be worked out anew and not keep the 0 of
    // the address before.
    ASSERT_EQ(UPrefsSettings::Set(prefs, "tracker2.address", "t.example"), "");
    EXPECT_EQ(prefs.trackers[1].port, kDefaultTrackerPort);
    ASSERT_EQ(UPrefsSettings::Set(prefs, "banner", "local"), "");
    // The banner choice is kept as one bit of the options, not as text.
    EXPECT_TRUE(prefs.options & kOptionLocalBanner);
}

TEST(PrefsSettings, EverySettingOfTheOptionsWindowHasAKey) {
    for (const char* key :
         {"name", "description", "port", "max-downloads", "max-downloads-per-client", "announce",
          "log-downloads", "log-uploads", "log-connects", "log-account-changes", "play-sounds",
          "confirm-quit", "banner", "banner-image", "banner-link", "banner-url"})
        EXPECT_TRUE(UPrefsSettings::IsKey(key)) << key;
    // Five trackers with three fields each make 15 more keys; the table above shows that tracker6
    // is unknown.
    for (int i = 1; i <= 5; ++i)
        for (const char* field : {".address", ".login", ".password"})
            EXPECT_TRUE(UPrefsSettings::IsKey("tracker" + std::to_string(i) + field));
    EXPECT_TRUE(UPrefsSettings::IsSecret("tracker4.password"));
    // Only the password of a tracker counts as secret here; its login does not.
    EXPECT_FALSE(UPrefsSettings::IsSecret("tracker4.login"));
}

}  // namespace
