#pragma once

#include <functional>

#include <QWidget>

#include "permissions/PermissionRowPresentation.h"

namespace kestova {

class PillButton;
class SeparatorLine;
class TextLabel;

// One row of the permissions window: the description (two lines at most,
// 310 wide) beside a 204-wide box holding the action button or the granted
// mark at its right edge, and a separator line 16 below.
//
// Thread contract: main (GUI) thread only.
class PermissionRowView : public QWidget {
public:
    explicit PermissionRowView(QWidget* parent = nullptr);

    // Set by the window; run for a click while the row allows an action.
    std::function<void()> onTap;

    void apply(const PermissionRowPresentation& presentation);

    bool allowsAction() const { return allowsAction_; }
    TextLabel& textLabel() const { return *textLabel_; }
    QWidget& actionContainer() const { return *actionContainer_; }
    PillButton& actionButton() const { return *actionButton_; }
    SeparatorLine& separator() const { return *separator_; }

private:
    void buttonTapped();

    TextLabel* textLabel_ = nullptr;
    QWidget* actionContainer_ = nullptr;
    PillButton* actionButton_ = nullptr;
    SeparatorLine* separator_ = nullptr;
    bool allowsAction_ = true;
};

}  // namespace kestova
