// The desktop: which window gets keys and clicks, modal windows, moving and sizing, double
// clicks, focus moving with Tab.
#include "console/CDesktop.h"

#include <gtest/gtest.h>

namespace {

// Two windows side by side on a 100 by 40 screen: "Back" over columns 0 to 29 and "Front" over 40
// to 69. Each has a button with its own letter, and the counters record what the desktop and the
// buttons report.
class Desktop : public ::testing::Test {
protected:
    Desktop() : back("Back", SRect{0, 0, 30, 10}), front("Front", SRect{40, 0, 30, 10}) {
        desktop.SetScreenSize(100, 40);
        desktop.onBeep = [this] { ++beeps; };
        desktop.onFrameChanged = [this](CTermWindow&) { ++frameChanges; };
        backButton = back.Make<CButton>(
            SRect{0, 0, 10, 1}, "B", [this] { ++backPresses; }, 'b');
        frontButton = front.Make<CButton>(
            SRect{0, 0, 10, 1}, "F", [this] { ++frontPresses; }, 'f');
        // Gives Tab a second view to move to besides the button.
        front.Make<CLineEdit>(SRect{0, 2, 10, 1}, 10);
        desktop.Add(&back);
        desktop.Add(&front);
        desktop.Show(&back);
        // Shown last, so this window starts in front; the tests rely on it.
        desktop.Show(&front);
    }
    // A press at screen coordinates, not window ones. Presses made without a time all carry 1000
    // ms, so tests about double clicks pass their own.
    SMouseEvent Press(int x, int y, uint64_t ms = 1000) {
        SMouseEvent e;
        e.kind = SMouseEvent::kPress;
        e.x = x;
        e.y = y;
        e.timeMs = ms;
        return e;
    }
    CDesktop desktop;
    CTermWindow back;
    CTermWindow front;
    CButton* backButton;
    CButton* frontButton;
    int beeps = 0;
    int frameChanges = 0;
    int backPresses = 0;
    int frontPresses = 0;
};

TEST_F(Desktop, KeysGoToTheFrontWindowAndAClickBringsAWindowForward) {
    EXPECT_TRUE(desktop.IsFront(&front));
    desktop.HandleKey(SKey{'f', false});
    // The front window has no use for 'b', and the key is not handed on to the window behind,
    // although that one has a button for it.
    desktop.HandleKey(SKey{'b', false});
    EXPECT_EQ(frontPresses, 1);
    EXPECT_EQ(backPresses, 0);
    // One click does both jobs: it raises the window and also presses the button under it. Row 0
    // is the frame, so the button in the first content row is on screen row 1.
    desktop.HandleMouse(Press(2, 1));  // on the back window's button
    EXPECT_TRUE(desktop.IsFront(&back));
    EXPECT_EQ(backPresses, 1);
}

TEST_F(Desktop, AModalWindowTakesEveryKeyAndRefusesClicksElsewhere) {
    CTermWindow dialog("Dialog", SRect{10, 10, 30, 8});
    int pressed = 0;
    dialog.Make<CButton>(
        SRect{0, 0, 10, 1}, "OK", [&] { ++pressed; }, 'k');
    desktop.PushModal(&dialog);
    EXPECT_TRUE(desktop.IsFront(&dialog));
    desktop.HandleKey(SKey{'f', false});
    EXPECT_EQ(frontPresses, 0);
    // This cell is inside the front window, outside the dialog. The click is answered with a beep
    // and goes no further.
    desktop.HandleMouse(Press(41, 1));
    EXPECT_EQ(frontPresses, 0);
    EXPECT_EQ(beeps, 1);
    // The key for the next window cannot lead out of a modal window either.
    desktop.HandleKey(SKey{kKeyNextWindow, false});
    EXPECT_TRUE(desktop.IsFront(&dialog));
    desktop.HandleKey(SKey{'k', false});
    EXPECT_EQ(pressed, 1);
    // PopModal ends the hold on keys and clicks, and Remove takes the window off the desktop; the
    // window that was in front before the dialog is in front again.
    desktop.PopModal(&dialog);
    desktop.Remove(&dialog);
    EXPECT_TRUE(desktop.IsFront(&front));
}

TEST_F(Desktop, HiddenWindowsGetNothingAndShowingBringsThemBack) {
    desktop.Hide(&front);
    EXPECT_TRUE(desktop.IsFront(&back));
    desktop.HandleMouse(Press(41, 1));
    EXPECT_EQ(frontPresses, 0);
    // Raising a hidden window also makes it visible; no separate Show is needed.
    desktop.BringToFront(&front);
    EXPECT_TRUE(front.visible);
    EXPECT_TRUE(desktop.IsFront(&front));
    // A lower bound, because the callback was already set when the constructor showed both
    // windows.
    EXPECT_GE(frameChanges, 2);
}

TEST_F(Desktop, TheCloseBoxAsksTheWindowToClose) {
    int closes = 0;
    front.onClose = [&] { ++closes; };
    // The close box is on the title row, two cells in from the window's left edge. Closing is left
    // to the owner: the window stays after the first request, so the key can ask a second time.
    desktop.HandleMouse(Press(42, 0));
    desktop.HandleKey(SKey{kKeyCloseWindow, false});
    EXPECT_EQ(closes, 2);
}

TEST_F(Desktop, WindowsMoveByKeyboardAndByDraggingTheTitleBar) {
    // After this key the arrows move the window instead of reaching its views, until Enter ends
    // the move. One step right and one down take it from 40, 0 to 41, 1.
    desktop.HandleKey(SKey{kKeyMoveWindow, false});
    desktop.HandleKey(SKey{kKeyRight, false});
    desktop.HandleKey(SKey{kKeyDown, false});
    desktop.HandleKey(SKey{kKeyEnter, false});
    EXPECT_EQ(front.frame.x, 41);
    EXPECT_EQ(front.frame.y, 1);
    // The title bar is now on row 1. Pressing at 50, 1 and releasing at 60, 5 shifts the frame by
    // 10 and 4, from 41, 1 to 51, 5; the release alone completes the move, with no motion events
    // between.
    desktop.HandleMouse(Press(50, 1));
    SMouseEvent release = Press(60, 5);
    release.kind = SMouseEvent::kRelease;
    desktop.HandleMouse(release);
    EXPECT_EQ(front.frame.x, 51);
    EXPECT_EQ(front.frame.y, 5);
    // Never off the screen.
    desktop.MoveTo(&front, 500, 500);
    EXPECT_LT(front.frame.x, 100);
    EXPECT_LT(front.frame.y, 40);
}

TEST_F(Desktop, ResizableWindowsSizeWithF8AndFitASmallerScreen) {
    front.resizable = true;
    desktop.HandleKey(SKey{kKeySizeWindow, false});
    desktop.HandleKey(SKey{kKeyRight, false});
    // Escape ends the sizing but does not undo it: the width stays at 31.
    desktop.HandleKey(SKey{kKeyEscape, false});
    EXPECT_EQ(front.frame.w, 31);
    desktop.SetScreenSize(20, 8);
    EXPECT_LE(front.frame.w, 20);
    EXPECT_LE(front.frame.h, 8);
    back.resizable = false;
    desktop.HandleKey(SKey{kKeyNextWindow, false});
    EXPECT_TRUE(desktop.IsFront(&back));
    // A window that is not resizable answers the sizing key with a beep. The count of exactly 1
    // also shows that the sizing and shrinking above were silent.
    desktop.HandleKey(SKey{kKeySizeWindow, false});
    EXPECT_EQ(beeps, 1);
}

TEST_F(Desktop, ASecondPressOnTheSameCellSoonAfterIsADoubleClick) {
    // A view that notes the click number of each press it receives. Returning true marks the click
    // as handled.
    struct CCounter final : CView {
        std::vector<int> clicks;
        void Draw(CPainter&, bool) const override {}
        bool HandleClick(const SClick& c) override {
            clicks.push_back(c.clicks);
            return true;
        }
    };
    auto* counter = front.Add(std::make_unique<CCounter>());
    // Content rows 4 to 6, which are screen rows 5 to 7 below the frame, so the presses on row 6
    // land inside.
    counter->frame = SRect{0, 4, 20, 3};
    desktop.HandleMouse(Press(45, 6, 1000));
    desktop.HandleMouse(Press(45, 6, 1200));
    desktop.HandleMouse(Press(45, 6, 1300));  // a third press starts over
    desktop.HandleMouse(Press(45, 6, 3000));
    desktop.HandleMouse(Press(46, 6, 3100));  // another cell
    // The press 200 ms after the first counts as 2. The next starts again at 1 because the pair is
    // used up, the one at 3000 comes 1700 ms later, and the last is one column over.
    EXPECT_EQ(counter->clicks, (std::vector<int>{1, 2, 1, 1, 1}));
}

TEST_F(Desktop, TabAndShiftTabMoveTheFocus) {
    EXPECT_EQ(front.Focus(), frontButton);
    desktop.HandleKey(SKey{kKeyTab, false});
    EXPECT_NE(front.Focus(), frontButton);
    desktop.HandleKey(SKey{kKeyBackTab, false});
    EXPECT_EQ(front.Focus(), frontButton);
}

TEST_F(Desktop, DrawingShowsWindowsBackToFront) {
    CBufferPainter screen(100, 40);
    desktop.Draw(screen);
    EXPECT_TRUE(screen.Shows("Front"));
    EXPECT_TRUE(screen.Shows("Back"));
    // Both windows are 30 by 10, so at 0, 0 the front one covers the other completely.
    desktop.MoveTo(&front, 0, 0);
    // A fresh painter, since the cells of the first drawing still hold the title of the back
    // window.
    CBufferPainter again(100, 40);
    desktop.Draw(again);
    EXPECT_FALSE(again.Shows(" Back "));  // covered by the front window
}

// The tools window's letters work from whichever window is in front; the front window's own
// keys come first, and a modal window keeps every key to itself.
TEST_F(Desktop, GlobalHotKeysWorkBehindTheFrontWindowButNotBehindAModalOne) {
    back.globalHotKeys = true;
    ASSERT_TRUE(desktop.IsFront(&front));
    // The front window has no 'b' yet, so the key falls through to the back window's button, and
    // that window is not raised by it.
    desktop.HandleKey(SKey{'b', false});
    EXPECT_EQ(backPresses, 1);
    EXPECT_TRUE(desktop.IsFront(&front));
    // Now both windows claim 'b'. The front one is asked first and takes it, so the back count
    // stays at 1.
    front.Make<CButton>(
        SRect{0, 4, 10, 1}, "Mine", [this] { ++frontPresses; }, 'b');
    desktop.HandleKey(SKey{'b', false});
    EXPECT_EQ(frontPresses, 1);
    EXPECT_EQ(backPresses, 1);
    CTermWindow dialog("Dialog", SRect{10, 10, 30, 8});
    desktop.PushModal(&dialog);
    // The dialog has no views, so nothing takes the key. It must not fall through, either to the
    // front window or to the one with global keys.
    desktop.HandleKey(SKey{'b', false});
    EXPECT_EQ(backPresses, 1);
    EXPECT_EQ(frontPresses, 1);
}

TEST_F(Desktop, F1ShowsAndHidesTheLineOfKeys) {
    desktop.helpText = " q Quit  F6 next window";
    CBufferPainter before(100, 40);
    desktop.Draw(before);
    EXPECT_FALSE(before.Shows("F6 next window"));
    desktop.HandleKey(SKey{kKeyHelp, false});
    CBufferPainter shown(100, 40);
    desktop.Draw(shown);
    // Finding the text from position 0 at 0 means the line starts with it. Row 39 is the last of
    // the 40.
    EXPECT_EQ(shown.Line(39).rfind(" q Quit  F6 next window", 0), 0u) << shown.Line(39);
    EXPECT_EQ(frontPresses + backPresses, 0);
    desktop.HandleKey(SKey{kKeyHelp, false});
    CBufferPainter hidden(100, 40);
    desktop.Draw(hidden);
    EXPECT_FALSE(hidden.Shows("F6 next window"));
}

// A screen too small squeezes the windows for the moment; the layout placed on purpose comes
// back when it grows again, and that is what the owner is told to keep.
TEST_F(Desktop, AShrunkScreenSqueezesWindowsAndRegrowingRestoresTheirLayout) {
    front.resizable = true;
    desktop.MoveTo(&front, 50, 20);
    desktop.ResizeTo(&front, 40, 12);
    // Copies, because the frames themselves change when the screen shrinks.
    const SRect placed = front.frame;
    const SRect backPlaced = back.frame;
    desktop.SetScreenSize(30, 10);
    EXPECT_LE(front.frame.x + front.frame.w, 30);
    EXPECT_LE(front.frame.h, 10);
    // While the screen is small, frame holds the squeezed rectangle and chosen the one placed on
    // purpose; regrowing computes frame from chosen again.
    EXPECT_EQ(front.chosen.x, placed.x);
    desktop.Hide(&front);  // a change of visibility while small keeps the placed frame
    desktop.Show(&front);
    EXPECT_EQ(front.chosen.x, placed.x);
    desktop.SetScreenSize(100, 40);
    EXPECT_EQ(front.frame.x, placed.x);
    EXPECT_EQ(front.frame.y, placed.y);
    EXPECT_EQ(front.frame.w, placed.w);
    EXPECT_EQ(front.frame.h, placed.h);
    EXPECT_EQ(back.frame.x, backPlaced.x);
    EXPECT_EQ(back.frame.w, backPlaced.w);
    // Moved while small, the window keeps the place it was moved to.
    desktop.SetScreenSize(30, 10);
    desktop.MoveTo(&front, 2, 1);
    // A move made while small replaces the chosen place, so growing back to 100 by 40 leaves the
    // window here and does not return it to 50, 20.
    const SRect movedSmall = front.frame;
    desktop.SetScreenSize(100, 40);
    EXPECT_EQ(front.frame.x, movedSmall.x);
    EXPECT_EQ(front.frame.y, movedSmall.y);
}

// A resizable window that runs past the right edge narrows instead of sliding left over the
// window beside it.
TEST_F(Desktop, AResizableWindowNarrowsBeforeItIsPushedLeft) {
    front.resizable = true;
    front.minWidth = 20;
    desktop.MoveTo(&front, 19, 0);
    desktop.ResizeTo(&front, 80, 10);
    desktop.SetScreenSize(80, 24);
    EXPECT_EQ(front.frame.x, 19);
    // From column 19, an 80-column screen leaves 80 - 19 = 61 columns, so the width drops from 80
    // to 61 and the left edge stays.
    EXPECT_EQ(front.frame.w, 61);
    back.resizable = false;
    desktop.SetScreenSize(30, 24);  // too narrow even for its minimum: then it slides
    // From column 19 only 11 columns would be left, less than the minimum of 20. The width stops
    // at 20 and the window has to move left, to column 10 or less, to fit.
    EXPECT_EQ(front.frame.w, 20);
    EXPECT_LE(front.frame.x + front.frame.w, 30);
}

}  // namespace
