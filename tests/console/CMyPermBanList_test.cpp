// The options window's ban list editor: selection and edits, Add with the 500-row rule,
// Delete, and the clicks in the check-box column.
#include "console/CMyPermBanList.h"

#include <gtest/gtest.h>

namespace {

using UBans::SPermanentBan;

// Drives the ban list and its two line edits directly, as the operator would, and reads the
// outcome back from the rows, the selection and the edit texts. Selecting a row copies it into the
// edits, typing changes only the edits, and a later selection, commit or Add carries their texts
// into the rows. Select, ClickRow and Selected count rows from 0, while EditRow counts from 1 and
// is 0 after an Add. Each test starts from the fixture's three rows, of which the third is
// unchecked.
SPermanentBan Ban(uint32_t address, const char* reason, uint8_t state = 1) {
    SPermanentBan ban;
    ban.state = state;
    ban.address = address;
    ban.date = "1/2/24 10:00:00";
    ban.reason = reason;
    return ban;
}

class BanList : public ::testing::Test {
protected:
    BanList() : address(15), reason(63), list(address, reason) {
        list.frame = SRect{0, 0, 60, 10};
        list.SetRows(
            {Ban(0x0A000001, "spam"), Ban(0x0A000002, "flood"), Ban(0x0A000003, "rude", 0)});
    }
    // Gathers the check marks in row order, so that a test can compare the whole column at once
    // and notice a change in a row it did not click.
    std::vector<uint8_t> States() const {
        std::vector<uint8_t> states;
        for (const auto& row : list.Rows()) states.push_back(row.state);
        return states;
    }
    // Both edits stay declared ahead of the list: members are built in declaration order, and the
    // list's constructor is handed the two edits.
    CLineEdit address;
    CLineEdit reason;
    CMyPermBanList list;
};

TEST_F(BanList, SelectingARowPutsItIntoTheFieldsAfterCommittingTheEdit) {
    // Column 10 lies outside the check boxes, so this click selects without toggling; the tests
    // further down use column 1 to toggle.
    list.ClickRow(0, 10, false, 1);
    EXPECT_EQ(list.EditRow(), 1u);
    EXPECT_EQ(address.Text(), "10.0.0.1");
    EXPECT_EQ(reason.Text(), "spam");
    address.SetText("10.9.9.9");
    reason.SetText("changed");
    // Nothing has been committed yet: moving the selection is what writes the two edits into row 0
    // before row 1 is loaded over them.
    list.ClickRow(1, 10, false, 1);
    EXPECT_EQ(list.Rows()[0].address, 0x0A090909u);
    EXPECT_EQ(list.Rows()[0].reason, "changed");
    EXPECT_EQ(list.Rows()[0].date, "1/2/24 10:00:00");  // state and date stay
    EXPECT_EQ(address.Text(), "10.0.0.2");
    EXPECT_EQ(list.EditRow(), 2u);
}

TEST_F(BanList, AnEditedAddressThatDoesNotParseIsIgnored) {
    list.Select(0);
    address.SetText("10.0.0.999");
    list.CommitEdit();
    EXPECT_EQ(list.Rows()[0].address, 0x0A000001u);
    // The two edits are committed independently: an empty address leaves the row's address alone,
    // yet the new reason is still taken.
    address.SetText("");
    reason.SetText("kept address");
    list.CommitEdit();
    EXPECT_EQ(list.Rows()[0].address, 0x0A000001u);
    EXPECT_EQ(list.Rows()[0].reason, "kept address");
}

TEST_F(BanList, AddAppendsABanInForceWithTodaysDate) {
    // With a row selected, the typed texts could be taken as an edit of it, so the last check
    // makes sure that they went only into the new row.
    list.Select(2);
    address.SetText("192.168.0.7");
    reason.SetText("new");
    // An empty result means that the ban was added; otherwise the result is the reason to show.
    EXPECT_EQ(list.Add("12/25/26 01:00:00"), "");
    ASSERT_EQ(list.Rows().size(), 4u);
    const SPermanentBan& added = list.Rows()[3];
    EXPECT_EQ(added.state, 1);
    EXPECT_EQ(added.address, 0xC0A80007u);
    EXPECT_EQ(added.date, "12/25/26 01:00:00");
    EXPECT_EQ(added.reason, "new");
    EXPECT_EQ(list.EditRow(), 0u);
    EXPECT_EQ(list.Rows()[2].address, 0x0A000003u);  // the selected row was not edited
}

// A ban on 0.0.0.0 matches nobody: an address that does not parse is refused with a reason
// instead of being saved as one, and so is an address already listed (a second Return on
// "Add" must not make a second row).
TEST_F(BanList, AddRefusesAMissingBadOrRepeatedAddressWithAReason) {
    struct {
        const char* text;
        const char* reason;
    } cases[] = {{"", "Type the address to ban"},
                 {"1.2.3.300", "Type the address to ban"},
                 {"nonsense", "Type the address to ban"},
                 {"0.0.0.0", "Type the address to ban"},
                 {"10.0.0.2",
                  "\xD2"
                  "10.0.0.2\xD3 is already in the list."},
                 {"010.000.000.001",
                  "\xD2"
                  "10.0.0.1\xD3 is already in the list."}};
    for (const auto& c : cases) {
        address.SetText(c.text);
        reason.SetText("kept");
        const std::string why = list.Add("now");
        // Searching backwards from position 0 can match only at the start, so the refusal may go
        // on after the expected words.
        EXPECT_EQ(why.rfind(c.reason, 0), 0u) << c.text << ": " << why;
        EXPECT_EQ(list.Rows().size(), 3u) << c.text;
        EXPECT_EQ(address.Text(), c.text);  // left for the operator to mend
    }
}

TEST_F(BanList, AddEmptiesTheFieldsSoThatAnotherAddAddsNothing) {
    address.SetText("192.168.0.9");
    reason.SetText("once");
    EXPECT_EQ(list.Add("now"), "");
    EXPECT_EQ(address.Text(), "");
    EXPECT_EQ(reason.Text(), "");
    // The first Add emptied the address, so this one is refused for want of an address, before any
    // question of a repeat.
    EXPECT_NE(list.Add("now"), "");
    EXPECT_EQ(list.Rows().size(), 4u);
}

TEST_F(BanList, AddToAFullListChangesTheFirstRowInstead) {
    std::vector<SPermanentBan> rows;
    for (uint32_t i = 0; i < 500; ++i) rows.push_back(Ban(0x0B000000 + i, "old", 0));
    list.SetRows(rows);
    address.SetText("172.16.0.1");
    reason.SetText("replaces");
    // Row 0 takes the address and reason and is checked, but keeps its old date: "today" is not
    // used here.
    list.Add("today");
    ASSERT_EQ(list.Rows().size(), 500u);
    EXPECT_EQ(list.Rows()[0].address, 0xAC100001u);
    EXPECT_EQ(list.Rows()[0].reason, "replaces");
    EXPECT_EQ(list.Rows()[0].state, 1);
    EXPECT_EQ(list.Rows()[0].date, "1/2/24 10:00:00");
    EXPECT_EQ(list.Rows()[1].address, 0x0B000001u);
}

TEST_F(BanList, DeleteSelectsTheRowAtTheSamePlaceOrTheLast) {
    list.Select(0);
    list.DeleteSelected();
    ASSERT_EQ(list.Rows().size(), 2u);
    EXPECT_EQ(list.Selected(), 0);
    EXPECT_EQ(address.Text(), "10.0.0.2");  // the row now at that place, not committed into
    // The edits still held the deleted row's texts when this row moved up; committing them would
    // have left "spam" here.
    EXPECT_EQ(list.Rows()[0].reason, "flood");
    list.Select(1);
    list.DeleteSelected();
    // Place 1 is gone once the last of two rows is deleted, so the selection falls back to row 0.
    EXPECT_EQ(list.Selected(), 0);
    list.DeleteSelected();
    EXPECT_TRUE(list.Rows().empty());
    EXPECT_EQ(list.Selected(), -1);
    EXPECT_EQ(address.Text(), "");
    EXPECT_EQ(reason.Text(), "");
    list.DeleteSelected();  // nothing selected: nothing happens
    EXPECT_TRUE(list.Rows().empty());
}

TEST_F(BanList, ClicksInTheCheckBoxColumn) {
    struct {
        const char* what;
        size_t row;
        bool alt;
        int clicks;
        std::vector<uint8_t> states;
    } cases[] = {
        {"click toggles the row", 0, false, 1, {0, 1, 0}},
        {"click on an unchecked row checks it", 2, false, 1, {1, 1, 1}},
        {"click below the last row toggles nothing", 7, false, 1, {1, 1, 0}},
        {"Alt-click on a checked row unchecks every row", 0, true, 1, {0, 0, 0}},
        {"Alt-click on an unchecked row checks every row", 2, true, 1, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        // Every case starts again from 1, 1, 0. For an Alt-click the clicked row's own state
        // decides for all: row 0 is checked, so all become 0; row 2 is not, so all become 1.
        list.SetRows({Ban(1, "a"), Ban(2, "b"), Ban(3, "c", 0)});
        list.ClickRow(c.row, 1, c.alt, c.clicks);
        EXPECT_EQ(States(), c.states) << c.what;
    }
}

TEST_F(BanList, DoubleClickInTheCheckBoxColumnTogglesWithoutChangingTheSelection) {
    list.ClickRow(1, 10, false, 1);  // select row 2
    list.ClickRow(0, 1, false, 1);   // first click: toggles row 1 and selects it
    EXPECT_EQ(States(), (std::vector<uint8_t>{0, 1, 0}));
    // Moves the selection off row 0, so that the next click can show that it toggles row 0 without
    // selecting it.
    list.Select(1);
    list.ClickRow(0, 1, false, 2);  // the second click of a double click
    EXPECT_EQ(States(), (std::vector<uint8_t>{1, 1, 0}));
    EXPECT_EQ(list.Selected(), 1);
}

TEST_F(BanList, SpaceTogglesTheSelectedRowFromTheKeyboard) {
    list.Select(1);
    list.HandleKey(SKey{' ', false});
    EXPECT_EQ(States(), (std::vector<uint8_t>{1, 0, 0}));
    // The flag makes Space act like an Alt-click: row 1 was unchecked just above, so every row
    // becomes checked.
    list.HandleKey(SKey{' ', true});
    EXPECT_EQ(States(), (std::vector<uint8_t>{1, 1, 1}));
}

TEST_F(BanList, RowsShowStateAddressDateAndReason) {
    CBufferPainter screen(60, 10);
    list.Draw(screen, false);
    EXPECT_EQ(screen.Line(0).substr(0, 4), "[x] ");
    EXPECT_NE(screen.Line(0).find("10.0.0.1"), std::string::npos);
    EXPECT_NE(screen.Line(0).find("1/2/24 10:00:00"), std::string::npos);
    EXPECT_NE(screen.Line(0).find("spam"), std::string::npos);
    EXPECT_EQ(screen.Line(2).substr(0, 4), "[ ] ");
}

}  // namespace
