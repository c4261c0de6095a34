// The ban list of the options window's Ban tab: its own copies of the permanent bans, edited
// through the tab's two fields (address and reason) and written back only when the options
// are saved.
//
// Each row shows a check box (on while the ban is in force), the address, the date and the
// reason. Selecting a row commits the edit of the row being edited, then puts the selected
// row into the fields; a click in the check-box column toggles the row (Alt: every row takes
// the opposite of the clicked row's state); Space and Alt-Space do the same from the keyboard.
#pragma once

#include <string>
#include <vector>

#include "accounts/UBans.h"
#include "console/CListView.h"
#include "console/CTextFields.h"

class CMyPermBanList final : public CListView {
public:
    // The width of the check-box column, in cells.
    static constexpr int kCheckColumn = 4;

    // REQUIRES: both fields outlive the list.
    CMyPermBanList(CLineEdit& addressField, CLineEdit& reasonField)
        : address_(addressField), reason_(reasonField) {}

    void SetRows(std::vector<UBans::SPermanentBan> rows);
    const std::vector<UBans::SPermanentBan>& Rows() const { return rows_; }
    // The number of the row being edited, from 1; 0 for none.
    size_t EditRow() const { return editRow_; }

    // Commits the fields to the row being edited (if any).
    void CommitEdit();
    // "Add": a new row from the fields (the first row changed instead at 500 rows), then both
    // fields emptied. `dateText` is the current local date and time. An address field that is
    // empty or not an address, or an address already in the list, is refused: nothing changes
    // and the text saying why is returned (empty on success). A ban of 0.0.0.0 would match
    // nobody, and a second row of the same address is never what a second Return meant.
    std::string Add(const std::string& dateText);
    // "Delete": removes the selected row.
    void DeleteSelected();

    size_t RowCount() const override { return rows_.size(); }
    void DrawRow(CPainter& painter, size_t row, int x, int y, int width,
                 bool selected) const override;
    void ClickRow(size_t row, int x, bool alt, int clicks) override;
    void SelectionChanged() override;
    bool HandleKey(const SKey& key) override;

private:
    void CommitTo(UBans::SPermanentBan& row);
    void Toggle(size_t row, bool alt);
    std::vector<UBans::SPermanentBan> rows_;
    size_t editRow_ = 0;
    CLineEdit& address_;
    CLineEdit& reason_;
};
