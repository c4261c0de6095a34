// Start-up problems with the server folder are reported with the name of what is wrong, and a
// damaged Prefs is kept aside with a line in the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CFrontEnd.h"
#include "core/CMyApplication.h"
#include "persistence/CLogSink.h"
#include "persistence/ULog.h"
#include "persistence/UPreferences.h"
#include "support/SError.h"
#include "support/TempFolder.h"
#include "support/UClock.h"

namespace {

struct SLines final : CLogSink {
    std::vector<std::string> lines;
    void AddLogLine(std::string_view line) override { lines.emplace_back(line); }
    bool Has(const std::string& text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

struct SAlerts final : CFrontEnd {
    std::vector<std::string> texts;
    void Alert(const std::string& title, const std::string& text) override {
        texts.push_back(title + ": " + text);
    }
};

}  // namespace

// A plain file where the Users folder belongs: start-up fails, saying which folder.
TEST(StartupFolders, AFolderThatCannotBeMadeIsNamed) {
    CTempFolder dir;
    dir.WriteFile("Users", "not a folder");
    SLines log;
    ULog::SetSink(&log);
    SAlerts front;
    CFakeClock clock;
    SServerEnvironment env{dir.Path(), &clock, &front};
    {
        CMyApplication app(env);
        EXPECT_THROW(app.Startup(), SError);
    }
    ULog::SetSink(nullptr);
    EXPECT_TRUE(log.Has("Cannot create the folder"));
    EXPECT_TRUE(log.Has(dir.Path() + "/Users"));
    ASSERT_EQ(front.texts.size(), 1u);
    EXPECT_NE(front.texts[0].find(dir.Path() + "/Users"), std::string::npos);
}

// A damaged Prefs: the server says so, runs on the defaults, and the damaged bytes are kept.
TEST(StartupFolders, ADamagedPrefsIsLoggedAndKeptAside) {
    CTempFolder dir;
    dir.WriteFile("Prefs", std::string("\x00\x05garbage", 9));
    SLines log;
    ULog::SetSink(&log);
    SAlerts front;
    CFakeClock clock;
    SServerEnvironment env{dir.Path(), &clock, &front};
    {
        CMyApplication app(env);
        app.Startup();  // may or may not get the default port: either way the line comes first
    }
    ULog::SetSink(nullptr);
    EXPECT_TRUE(
        log.Has("Prefs is damaged; using defaults; the damaged file is kept as "
                "Prefs.damaged"));
    EXPECT_EQ(dir.ReadFile("Prefs.damaged"), std::string("\x00\x05garbage", 9));
}
