#include "console/CMyPermBanList.h"

#include "console/UOptionsText.h"
#include "net/SNetAddress.h"

void CMyPermBanList::SetRows(std::vector<UBans::SPermanentBan> rows) {
    rows_ = std::move(rows);
    editRow_ = 0;
    SetSelectedQuietly(-1);
}

void CMyPermBanList::CommitTo(UBans::SPermanentBan& row) {
    const std::string& address = address_.Text();
    if (!address.empty()) {
        // Text that is not an address leaves the row's address as it was.
        std::optional<uint32_t> parsed = UOptionsText::ParseAddress(address);
        if (parsed && *parsed != row.address) row.address = *parsed;
    }
    if (reason_.Text() != row.reason) row.reason = reason_.Text().substr(0, UBans::kBanReasonMax);
}

void CMyPermBanList::CommitEdit() {
    if (editRow_ == 0 || editRow_ > rows_.size()) return;
    CommitTo(rows_[editRow_ - 1]);
}

void CMyPermBanList::SelectionChanged() {
    CommitEdit();
    editRow_ = 0;
    if (selected_ < 0) return;
    editRow_ = static_cast<size_t>(selected_) + 1;
    const UBans::SPermanentBan& row = rows_[static_cast<size_t>(selected_)];
    address_.SetText(UNetAddress::AddressText(row.address));
    reason_.SetText(row.reason);
}

std::string CMyPermBanList::Add(const std::string& dateText) {
    std::optional<uint32_t> parsed = UOptionsText::ParseAddress(address_.Text());
    if (!parsed || *parsed == 0)
        return "Type the address to ban (such as 10.0.0.7) in the Address field.";
    const bool full = rows_.size() >= UBans::kPermanentBanMax;
    // At 500 rows the first row is the one replaced, so its own address is no duplicate.
    for (size_t i = full ? 1 : 0; i < rows_.size(); ++i)
        if (rows_[i].address == *parsed)
            return "\xD2" + UNetAddress::AddressText(*parsed) + "\xD3 is already in the list.";
    if (!full) {
        UBans::SPermanentBan ban;
        ban.state = 1;
        ban.address = *parsed;
        ban.date = dateText.substr(0, UBans::kBanDateMax);
        ban.reason = reason_.Text().substr(0, UBans::kBanReasonMax);
        rows_.push_back(std::move(ban));
    } else {
        // A full list: the first row is changed as by an edit and put in force; its date stays.
        CommitTo(rows_.front());
        rows_.front().state = 1;
    }
    editRow_ = 0;
    address_.SetText("");
    reason_.SetText("");
    return std::string();
}

void CMyPermBanList::DeleteSelected() {
    if (selected_ < 0 || static_cast<size_t>(selected_) >= rows_.size()) return;
    auto at = static_cast<size_t>(selected_);
    rows_.erase(rows_.begin() + static_cast<long>(at));
    address_.SetText("");
    reason_.SetText("");
    // The deleted row's edit is gone with it; the row now at its place (or the last one) is
    // selected and put into the fields.
    editRow_ = 0;
    selected_ = -1;
    if (rows_.empty()) return;
    Select(static_cast<long>(std::min(at, rows_.size() - 1)));
}

void CMyPermBanList::Toggle(size_t row, bool alt) {
    if (row >= rows_.size()) return;
    if (alt) {
        uint8_t state = rows_[row].state == 1 ? 0 : 1;
        for (auto& ban : rows_) ban.state = state;
    } else {
        rows_[row].state = rows_[row].state == 1 ? 0 : 1;
    }
}

void CMyPermBanList::ClickRow(size_t row, int x, bool alt, int clicks) {
    if (x < kCheckColumn) {
        // In the check-box column a click toggles the row (Alt: every row) and selects it as
        // any click does; the second click of a double click toggles again but leaves the
        // selection alone.
        Toggle(row, alt);
        if (clicks >= 2) return;
    }
    CListView::ClickRow(row, x, alt, clicks);
}

bool CMyPermBanList::HandleKey(const SKey& key) {
    if (key.code == ' ') {
        if (selected_ >= 0) Toggle(static_cast<size_t>(selected_), key.alt);
        return true;
    }
    return CListView::HandleKey(key);
}

void CMyPermBanList::DrawRow(CPainter& p, size_t row, int x, int y, int width,
                             bool selected) const {
    const UBans::SPermanentBan& ban = rows_[row];
    uint8_t attr = selected ? kAttrReverse : kAttrNormal;
    std::string line = ban.state == 1 ? "[x] " : "[ ] ";
    std::string address = UNetAddress::AddressText(ban.address);
    address.resize(16, ' ');
    std::string date = ban.date;
    date.resize(21, ' ');
    line += address + date + ban.reason;
    if (static_cast<int>(line.size()) > width) line.resize(static_cast<size_t>(std::max(0, width)));
    p.Put(x, y, line, attr);
}
