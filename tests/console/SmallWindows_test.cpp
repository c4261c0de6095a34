// The tools, statistics, log, broadcast, quit and quitting windows and the alerts, driven
// without a terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/CDesktop.h"
#include "console/CMyBroadcastWin.h"
#include "console/CMyQuitWin.h"
#include "console/CMyStatsWin.h"
#include "console/CMyTextWin.h"
#include "console/CMyToolsWin.h"
#include "persistence/ULog.h"

namespace {

// Drives the small windows by handing them keys, clicks and button presses, and records what comes
// out through the callbacks they are given. Commands and messages are collected in vectors, beeps
// and changes in counters, so that both the order and the absence of a call can be checked. What
// the operator would see is drawn into a buffer and searched as text. Windows that end by
// themselves report it through Done, and the quit window then also holds a choice and a message.
void Type(CTermWindow& window, std::string_view text) {
    // The cast keeps bytes above 127 from turning into negative key codes where char is signed.
    for (char c : text) window.HandleKey(SKey{static_cast<unsigned char>(c), false});
}

TEST(ToolsWindow, SixButtonsSendTheirCommandsInOrder) {
    std::vector<int> sent;
    CMyToolsWin tools([&](int command) { sent.push_back(command); });
    const char* labels[] = {"Options", "Broadcast", "Reload", "Log", "Statistics", "Quit"};
    // The index serves as both the button's place and its row, so the buttons must stand one per
    // line from the top. The commands do not follow that order: the first button sends 105 and the
    // second 100.
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(tools.Button(i)->label, labels[i]);
        EXPECT_EQ(tools.Button(i)->frame.y, static_cast<int>(i));
        tools.Button(i)->Press();
    }
    EXPECT_EQ(sent, (std::vector<int>{105, 100, 101, 102, 103, 104}));
}

TEST(ToolsWindow, EachButtonHasAHotKey) {
    std::vector<int> sent;
    CMyToolsWin tools([&](int command) { sent.push_back(command); });
    // Each letter is the first of a button's label, in button order; the capital Q at the end must
    // send 104 just as the small one does.
    Type(tools, "obrlsqQ");
    EXPECT_EQ(sent, (std::vector<int>{105, 100, 101, 102, 103, 104, 104}));
}

TEST(ToolsWindow, NeverCloses) {
    CDesktop desktop;
    desktop.SetScreenSize(100, 40);
    CMyToolsWin tools([](int) {});
    desktop.Add(&tools);
    desktop.Show(&tools);
    EXPECT_FALSE(tools.closable);
    // Closing is tried both ways, by the key through the desktop and by a direct request; neither
    // may hide the window.
    desktop.HandleKey(SKey{kKeyCloseWindow, false});
    tools.CloseRequested();
    EXPECT_TRUE(tools.visible);
    // The title bar has no close box to click.
    CBufferPainter screen(100, 40);
    desktop.Draw(screen);
    EXPECT_EQ(screen.Line(0).find("[x]"), std::string::npos);
}

TEST(StatisticsWindow, NineRowsStartingAtZeroAndSince) {
    CMyStatsWin stats("12/25/26 01:00:00");
    // Rows 0 to 7 are counters kept as text; row 8 shows the string given to the constructor.
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(stats.Value(i), "0");
    EXPECT_EQ(stats.Value(8), "12/25/26 01:00:00");
    CBufferPainter screen(100, 40);
    stats.Draw(screen, true);
    for (const char* label : CMyStatsWin::kLabels) EXPECT_TRUE(screen.Shows(label)) << label;
}

// Update returns how many rows got a new text, which lets the test see that unchanged rows are
// left alone.
TEST(StatisticsWindow, OnlyChangedValuesAreRewritten) {
    CMyStatsWin stats("now");
    EXPECT_EQ(stats.Update({0, 0, 0, 0, 0, 0, 0, 0}), 0);
    // Rows 0, 4 and 5 go from 0 to 1, hence 3; the same figures again give 0.
    EXPECT_EQ(stats.Update({1, 0, 0, 0, 1, 1, 0, 0}), 3);
    EXPECT_EQ(stats.Update({1, 0, 0, 0, 1, 1, 0, 0}), 0);
    // Against the previous figures, rows 0, 1, 3, 6 and 7 differ and rows 2, 4 and 5 do not, hence
    // 5.
    EXPECT_EQ(stats.Update({0, 2, 0, 3, 1, 1, 4, 5}), 5);
    const char* shown[] = {"0", "2", "0", "3", "1", "1", "4", "5"};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(stats.Value(i), shown[i]);
    // The secure port's connections, now / since start, on one line.
    EXPECT_EQ(stats.Value(9), "0 / 0");
    // The two extra figures share row 9, so although both change, only one row is counted.
    EXPECT_EQ(stats.Update({0, 2, 0, 3, 1, 1, 4, 5, 2, 7}), 1);
    EXPECT_EQ(stats.Value(9), "2 / 7");
}

TEST(LogWindow, ShowsTheLatestLinesAndClearsPast16384Characters) {
    CMyTextWin log;
    int changes = 0;
    log.onChange = [&] { ++changes; };
    const std::string line =
        ULog::WindowLine("12/25/26 01:00:00", "someone", std::string(200, 'x'));
    size_t appended = 0;
    // The loop stops with the text just past the limit. Clearing happens on the next added line,
    // not on the one that crosses the limit.
    while (log.Log().Text().size() <= kLogTextLimit) {
        log.AddLogLine(line);
        ++appended;
    }
    log.AddLogLine(ULog::WindowLine("12/25/26 01:00:01", "", "after the clearing"));
    EXPECT_EQ(log.Log().Text().front(), '1');  // the line stands alone, its return dropped
    // Returns separate the lines, so finding none shows that a single line is left.
    EXPECT_EQ(log.Log().Text().find('\r'), std::string::npos);
    // One call for each added line: the clearing does not report a change of its own.
    EXPECT_EQ(changes, static_cast<int>(appended) + 1);
    CBufferPainter screen(120, 40);
    // No desktop shows this window, so the test makes it visible itself.
    log.visible = true;
    log.Draw(screen, true);
    EXPECT_TRUE(screen.Shows("after the clearing"));
    EXPECT_TRUE(screen.Shows("Corvane Server Log"));
}

TEST(LogWindow, LinesCanBeSelectedAndCopied) {
    CMyTextWin log;
    for (const char* what : {"first", "second", "third"})
        log.AddLogLine(ULog::WindowLine("d", "", what));
    std::string copied;
    log.View().onCopy = [&](const std::string& text) { copied = text; };
    // Rows count from 0, so this click takes "second" and the Shift-click below stretches the
    // selection to "third", leaving "first" out.
    log.View().HandleClick(SClick{0, 1, false, false, 1});
    log.View().HandleClick(SClick{0, 2, false, true, 1});  // Shift-click extends
    log.View().HandleKey(SKey{kKeyCopy, false});
    EXPECT_NE(copied.find("second"), std::string::npos);
    // Copied lines keep the return between them.
    EXPECT_NE(copied.find('\r'), std::string::npos);
    EXPECT_NE(copied.find("third"), std::string::npos);
    EXPECT_EQ(copied.find("first"), std::string::npos);
    // Typing does nothing to the text: the view is read-only.
    const std::string before = log.Log().Text();
    Type(log, "abc");
    EXPECT_EQ(log.Log().Text(), before);
}

TEST(BroadcastWindow, EmptyTextBeepsAndStaysOpen) {
    std::vector<std::string> sent;
    int beeps = 0;
    CMyBroadcastWin window([&](const std::string& text) { sent.push_back(text); },
                           [&] { ++beeps; });
    // Enter acts as Send. With no text the send callback must not run, and the window must not
    // count as done.
    window.HandleKey(SKey{kKeyEnter, false});
    EXPECT_EQ(beeps, 1);
    EXPECT_FALSE(window.Done());
    EXPECT_TRUE(sent.empty());
}

TEST(BroadcastWindow, SendSendsTheWholeTextOfSeveralLines) {
    std::vector<std::string> sent;
    CMyBroadcastWin window([&](const std::string& text) { sent.push_back(text); }, [] {});
    // The text has the focus from the start, so the operator can type without choosing a field
    // first.
    EXPECT_EQ(window.Focus(), window.text);
    Type(window, "Going down");
    // A line feed breaks the line and Enter sends, so the two keys must stay distinct. The break
    // is stored as a return, as the sent text shows.
    window.HandleKey(SKey{kKeyLineFeed, false});
    Type(window, "at noon.");
    window.HandleKey(SKey{kKeyEnter, false});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "Going down\rat noon.");
    EXPECT_TRUE(window.Done());
}

TEST(BroadcastWindow, CancelSendsNothing) {
    std::vector<std::string> sent;
    CMyBroadcastWin window([&](const std::string& text) { sent.push_back(text); }, [] {});
    Type(window, "never sent");
    // Escape ends the window as Enter does, but the typed text is dropped instead of sent.
    window.HandleKey(SKey{kKeyEscape, false});
    EXPECT_TRUE(window.Done());
    EXPECT_TRUE(sent.empty());
}

TEST(QuitWindow, ButtonsGiveTheChoiceAndTheMessage) {
    {
        // A choice ends the window, so each button gets a fresh one.
        CMyQuitWin window;
        Type(window, "Back soon");
        window.HandleKey(SKey{kKeyEnter, false});  // "Polite Quit" is the default
        EXPECT_EQ(window.Choice(), EQuitChoice::kPoliteQuit);
        EXPECT_EQ(window.Message(), "Back soon");
    }
    {
        CMyQuitWin window;
        window.HandleKey(SKey{kKeyEscape, false});
        EXPECT_TRUE(window.Done());
        EXPECT_EQ(window.Choice(), EQuitChoice::kCancel);
    }
    {
        CMyQuitWin window;
        // The button is found by its label among all the views; were it renamed, nothing would be
        // pressed and the choice below would not match.
        for (auto& view : window.Views())
            if (auto* b = dynamic_cast<CButton*>(view.get()); b && b->label == "Quit Now")
                b->Press();
        EXPECT_EQ(window.Choice(), EQuitChoice::kQuitNow);
    }
    CMyQuitWin window;
    // The message holds at most 255 characters; the last 45 of these 300 keys are dropped.
    for (int i = 0; i < 300; ++i) window.HandleKey(SKey{'m', false});
    EXPECT_EQ(window.Message().size(), 255u);
    // The message field says what it is for, on the line above it.
    CBufferPainter screen(80, 24);
    window.Draw(screen, true);
    // The field's frame is relative to the window's content, so the content's top is added to get
    // a screen row, and one is taken off for the line above.
    const int row = window.Content().y + window.message->frame.y - 1;
    EXPECT_NE(screen.Line(row).find("Message"), std::string::npos) << screen.Line(row);
}

TEST(QuittingWindow, QuitNowAndCancelSendTheirCommands) {
    std::vector<int> sent;
    CMyQuittingWin window([&](int command) { sent.push_back(command); });
    CBufferPainter screen(100, 40);
    window.Draw(screen, true);
    EXPECT_TRUE(screen.Shows("Waiting for clients to disconnect..."));
    EXPECT_TRUE(screen.Shows("Quitting"));
    // Presses the buttons in view order without looking at labels, so their order in the window
    // decides that 106 comes before 107.
    for (auto& view : window.Views())
        if (auto* b = dynamic_cast<CButton*>(view.get())) b->Press();
    EXPECT_EQ(sent, (std::vector<int>{106, 107}));
}

TEST(Alerts, TheBindFailureAlertShowsItsWholeTextUntilOk) {
    const std::string text =
        "Cannot bind to the specified address because it is already in use. Please change the "
        "\"Server port number\" from \"Options/General\" and restart the server.";
    CMyAlertWin alert("Server Error", text);
    CBufferPainter screen(100, 40);
    alert.Draw(screen, true);
    // The text is longer than the 100 columns and cannot fit on one line, so short pieces from its
    // beginning and end are looked for.
    EXPECT_TRUE(screen.Shows("Server Error"));
    EXPECT_TRUE(screen.Shows("Cannot bind"));
    EXPECT_TRUE(screen.Shows("restart the server."));
    // Drawing alone must not end the alert; it waits for a key.
    EXPECT_FALSE(alert.Done());
    alert.HandleKey(SKey{kKeyEnter, false});
    EXPECT_TRUE(alert.Done());
}

TEST(Alerts, TheOversizedAgreementAlertClosesWithEscape) {
    CMyAlertWin alert(
        "Attention", "<Agreement.txt> is larger that 65535 bytes and cannot be used as agreement.");
    CBufferPainter screen(100, 40);
    alert.Draw(screen, true);
    EXPECT_TRUE(screen.Shows("Attention"));
    EXPECT_TRUE(screen.Shows("<Agreement.txt> is larger that 65535 bytes"));
    // Escape dismisses an alert just as Enter does, as there is nothing to cancel.
    alert.HandleKey(SKey{kKeyEscape, false});
    EXPECT_TRUE(alert.Done());
}

}  // namespace
