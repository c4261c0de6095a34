/*
 * Checks the table that describes each side setting and the CServerSettings object that holds
 * their values. A value is first tried against its row, which gives either a reason for refusal or
 * the normal form to store; the later tests follow values through Parse, Save and Load. Check and
 * Set both answer with an empty string when a value is taken, so a non-empty answer means refused.
 * Bad lines in a file do not stop the reading: they are gathered in a problems list while their
 * keys keep the defaults.
 */
#include "persistence/CServerSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "persistence/USettingsTable.h"
#include "support/TempFolder.h"

namespace {

// Every row's default must pass its own check, or a fresh server would refuse its own file.
TEST(SettingsTable, EveryDefaultPassesItsRow) {
    for (const auto& row : USettingsTable::Rows()) {
        std::string normal;
        EXPECT_EQ(USettingsTable::Check(row, row.defaultValue, &normal), "") << row.key;
        // A default written another way, such as "ON" for "on", would look different from the same
        // value once normalised.
        EXPECT_EQ(normal, row.defaultValue) << row.key << " default is not in its stored form";
        // Compared by address, so a key used by two rows fails here: Find can return only one of
        // them.
        EXPECT_EQ(USettingsTable::Find(row.key), &row);
    }
}

// The flood and throttle limits are settings whose defaults are the numbers the server always
// had; a file without them changes nothing.
TEST(SettingsTable, TheLimitsDefaultToTheServersOwnNumbers) {
    const CServerSettings settings;
    // The numbers are spelled out instead of read from the table, so changing a default there
    // fails this test until it is changed here too.
    const struct {
        const char* key;
        uint64_t value;
    } cases[] = {{"flood.clients-per-address", 5},
                 {"flood.connections", 11},
                 {"flood.window", 30},
                 {"flood.requests-per-minute", 121},
                 {"flood.ban-length", 1800},
                 {"login.failures-before-delay", 5},
                 {"login.failures-before-ban", 20},
                 {"transfers.pending-per-client", 4}};
    for (const auto& c : cases) EXPECT_EQ(settings.Number(c.key), c.value) << c.key;
    EXPECT_TRUE(settings.Networks("flood.exempt").empty());
    EXPECT_EQ(settings.Text("bind"), "0.0.0.0");
    EXPECT_EQ(settings.Text("quit-message"), "The server is shutting down.");

    CServerSettings set;
    EXPECT_EQ(set.Set("flood.exempt", "10.0.0.0/8, 192.168.1.7"), "");
    EXPECT_EQ(set.Set("flood.ban-length", "2h"), "");
    // Number gives a duration in seconds whatever unit it was set in: 2h is 2 * 3600 = 7200.
    EXPECT_EQ(set.Number("flood.ban-length"), 7200u);
    EXPECT_TRUE(InNetworks(set.Networks("flood.exempt"), 0x0A010203u));
    EXPECT_FALSE(InNetworks(set.Networks("flood.exempt"), 0xC0A80108u));
    EXPECT_NE(set.Set("flood.requests-per-minute", "0"), "");
    EXPECT_NE(set.Set("bind", "every"), "");
}

// What min and max limit depends on the kind: the value of a number, the seconds of a duration,
// the length of a text. Flags and addresses pass with both at 0.
struct SCheckCase {
    USettingsTable::EKind kind;
    uint64_t min, max;
    const char* value;
    const char* normal;  // nullptr: refused
};

TEST(SettingsTable, ChecksEachKind) {
    using enum USettingsTable::EKind;
    // Limits are inclusive, and durations are compared after the unit is applied: 1d is exactly
    // 86400 and passes, 2d is 172800 and does not. The normal form drops leading zeros (0065
    // becomes 65, read as decimal) and the spaces after commas, but keeps a duration's unit. The
    // very long numbers must be refused, not wrapped: one does not fit 64 bits by itself, the
    // other no longer fits once multiplied by the seconds in a day.
    const SCheckCase cases[] = {
        {kFlag, 0, 0, "on", "on"},
        {kFlag, 0, 0, "OFF", "off"},
        {kFlag, 0, 0, "yes", nullptr},
        {kFlag, 0, 0, "", nullptr},
        {kNumber, 1, 65535, "65535", "65535"},
        {kNumber, 1, 65535, "0065", "65"},
        {kNumber, 1, 65535, "0", nullptr},
        {kNumber, 1, 65535, "65536", nullptr},
        {kNumber, 1, 65535, "-1", nullptr},
        {kNumber, 1, 65535, "12x", nullptr},
        {kNumber, 0, 10, "99999999999999999999", nullptr},
        {kDuration, 1, 86400, "30m", "30m"},
        {kDuration, 1, 86400, "90", "90"},
        {kDuration, 1, 86400, "1d", "1d"},
        {kDuration, 1, 86400, "2d", nullptr},
        {kDuration, 1, 86400, "0s", nullptr},
        {kDuration, 1, 86400, "m", nullptr},
        {kDuration, 1, 86400, "5w", nullptr},
        {kDuration, 0, 86400, "18446744073709551615d", nullptr},
        {kText, 0, 4, "abcd", "abcd"},
        {kText, 0, 4, "abcde", nullptr},
        {kText, 0, 4, "a\tb", nullptr},
        {kPath, 0, 64, "/etc/ssl/a.pem", "/etc/ssl/a.pem"},
        {kAddress, 0, 0, "10.0.0.1", "10.0.0.1"},
        {kAddress, 0, 0, "10.0.0", nullptr},
        {kAddress, 0, 0, "host.example", nullptr},
        {kNetworks, 0, 100, "10.0.0.0/8, 127.0.0.1", "10.0.0.0/8,127.0.0.1"},
        {kNetworks, 0, 100, "", ""},
        {kNetworks, 0, 100, "10.0.0.0/33", nullptr},
        {kNetworks, 0, 100, "10.0.0.0/", nullptr},
        {kNetworks, 0, 100, "10.0.0.1,,10.0.0.2", nullptr},
        {kList, 0, 100, "https://a.example, http://b:8080", "https://a.example,http://b:8080"},
        {kList, 0, 100, "a b", nullptr},
    };
    for (const SCheckCase& c : cases) {
        USettingsTable::SRow row{"k", c.kind, "", c.min, c.max, ""};
        std::string normal;
        std::string why = USettingsTable::Check(row, c.value, &normal);
        if (c.normal) {
            EXPECT_EQ(why, "") << c.value;
            EXPECT_EQ(normal, c.normal) << c.value;
        } else {
            EXPECT_NE(why, "") << c.value << " was taken as " << normal;
        }
    }
}

TEST(ServerSettings, ParseReportsBadLinesAndKeepsDefaults) {
    std::vector<std::string> problems;
    CServerSettings s = CServerSettings::Parse(
        "# comment\n"
        "\n"
        "web on\r\n"
        "web.port 99999\n"
        "no.such thing\n"
        "   web.bind   10.1.2.3   \n"
        "web.trusted-proxy 10.0.0.0/8,192.168.1.7\n",
        &problems);
    EXPECT_TRUE(s.Flag("web"));
    // 99999 is above the port range, so the line is reported and the default stays.
    EXPECT_EQ(s.Number("web.port"), 5580u);
    EXPECT_EQ(s.Text("web.bind"), "10.1.2.3");
    ASSERT_EQ(problems.size(), 2u);
    // Comment and blank lines count, so the numbers match what an editor shows: web.port is on the
    // fourth line.
    EXPECT_NE(problems[0].find("line 4"), std::string::npos) << problems[0];
    EXPECT_NE(problems[1].find("line 5"), std::string::npos) << problems[1];
    auto proxies = s.Networks("web.trusted-proxy");
    ASSERT_EQ(proxies.size(), 2u);
    EXPECT_TRUE(InNetworks(proxies, 0x0A630001));   // 10.99.0.1
    EXPECT_TRUE(InNetworks(proxies, 0xC0A80107));   // 192.168.1.7
    EXPECT_FALSE(InNetworks(proxies, 0xC0A80108));  // 192.168.1.8
    EXPECT_FALSE(InNetworks(proxies, 0x0B000001));  // 11.0.0.1
}

TEST(ServerSettings, NetworkRangeEdges) {
    // Length 0 must match every address. It is the edge case of a mask made by shifting, since
    // shifting a 32-bit value by 32 is undefined in C++.
    EXPECT_TRUE((SNetworkRange{0, 0}).Contains(0xFFFFFFFF));
    EXPECT_TRUE((SNetworkRange{0xC0A80000, 16}).Contains(0xC0A8FFFF));
    EXPECT_FALSE((SNetworkRange{0xC0A80000, 16}).Contains(0xC0A90000));
    EXPECT_FALSE((SNetworkRange{0x7F000001, 32}).Contains(0x7F000002));
}

TEST(ServerSettings, SaveWritesOnlyWhatDiffersAndLoadsItBack) {
    CTempFolder folder;
    CServerSettings s;
    EXPECT_EQ(s.Set("web", "ON"), "");
    EXPECT_EQ(s.Set("web.port", "5580"), "");  // the default: not written
    EXPECT_NE(s.Set("web.port", "0"), "");
    EXPECT_NE(s.Set("nope", "1"), "");
    s.Save(folder.Path());
    std::ifstream in(folder.Path() + "/Settings.conf");
    std::stringstream text;
    text << in.rdbuf();
    // The newlines on both sides make sure this is a whole line of its own.
    EXPECT_NE(text.str().find("\nweb on\n"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("web.port"), std::string::npos) << text.str();
    struct stat st {};
    ASSERT_EQ(::stat((folder.Path() + "/Settings.conf").c_str(), &st), 0);
    // The mask drops the file type bits. The owner may read and write, the group may read, others
    // get nothing.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    std::vector<std::string> problems;
    CServerSettings back = CServerSettings::Load(folder.Path(), &problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(back, s);
    EXPECT_EQ(back.Changed(CServerSettings()), std::vector<std::string>{"web"});
}

TEST(ServerSettings, MissingFileIsDefaultsAndAFolderInItsPlaceIsReported) {
    CTempFolder folder;
    std::vector<std::string> problems;
    EXPECT_EQ(CServerSettings::Load(folder.Path(), &problems), CServerSettings());
    EXPECT_TRUE(problems.empty());
    // A folder under the file's name exists but cannot be read as settings, so unlike a missing
    // file it must be reported, with the defaults still returned.
    ASSERT_EQ(::mkdir((folder.Path() + "/Settings.conf").c_str(), 0700), 0);
    EXPECT_EQ(CServerSettings::Load(folder.Path(), &problems), CServerSettings());
    EXPECT_EQ(problems.size(), 1u);
}

}  // namespace
