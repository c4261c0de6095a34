// The tab strip of a tabbed view.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "console/CView.h"

// The tab strip of a tabbed view. Views name their page with `tabs` and `tabPage`.
class CTabs final : public CView {
public:
    explicit CTabs(std::vector<std::string> titles) : labels(std::move(titles)) {}
    std::vector<std::string> labels;
    int current = 0;
    std::function<void()> onChange;

    void Select(int page);
    bool Focusable() const override { return true; }
    void Draw(CPainter& painter, bool focused) const override;
    bool HandleKey(const SKey& key) override;
    bool HandleClick(const SClick& click) override;
};
