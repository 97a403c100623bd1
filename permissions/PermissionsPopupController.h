#pragma once

#include <map>
#include <memory>
#include <optional>

#include "permissions/PermissionModel.h"
#include "permissions/PermissionsPopupControlling.h"

namespace kestova {

class Bundle;
class CloseCrossButton;
class ImageView;
class KestovaPanel;
class PermissionRowView;
class PillButton;
class SeparatorLine;
class TextLabel;

// The permissions window: why audio access is needed, one row per
// permission of the latest snapshot with its action button or granted mark,
// Continue and a close cross, on a fixed 652 x 680 dark panel. It draws what
// the permission flow gives it and reports clicks; it decides nothing. Built
// once and kept for the life of the application: closing it only reports a
// close request, and the flow hides it.
//
// Thread contract: main (GUI) thread only; needs a QApplication. Callbacks
// run on the main thread.
class PermissionsPopupController : public PermissionsPopupControlling {
public:
    static constexpr int width = 652;
    static constexpr int height = 680;

    explicit PermissionsPopupController(const Bundle& bundle);
    ~PermissionsPopupController() override;
    PermissionsPopupController(const PermissionsPopupController&) = delete;
    PermissionsPopupController& operator=(const PermissionsPopupController&) = delete;

    void show() override;
    void update(const PermissionSnapshot& snapshot) override;
    void hide() override;

    const std::optional<PermissionSnapshot>& latestSnapshot() const { return latestSnapshot_; }

    // The window's parts, for tests.
    KestovaPanel& window() const { return *window_; }
    CloseCrossButton& closeButton() const { return *closeButton_; }
    PillButton& continueButton() const { return *continueButton_; }
    ImageView& logoView() const { return *logo_; }
    TextLabel& titleLabel() const { return *titleLabel_; }
    TextLabel& bodyLabel() const { return *bodyLabel_; }
    TextLabel& sectionLabel() const { return *sectionLabel_; }
    TextLabel& footerLabel() const { return *footerLabel_; }
    SeparatorLine& permissionsTopSeparator() const { return *permissionsTopSeparator_; }
    PermissionRowView& rowView(PermissionKind kind) const { return *rowViews_.at(kind); }

private:
    void closeTapped();
    void continueTapped();
    // Hands the keyboard on past a row that stopped taking presses.
    void moveFocusPast(PermissionKind kind);

    std::unique_ptr<KestovaPanel> window_;
    // Owned by the window.
    CloseCrossButton* closeButton_ = nullptr;
    PillButton* continueButton_ = nullptr;
    ImageView* logo_ = nullptr;
    TextLabel* titleLabel_ = nullptr;
    TextLabel* bodyLabel_ = nullptr;
    TextLabel* sectionLabel_ = nullptr;
    TextLabel* footerLabel_ = nullptr;
    SeparatorLine* permissionsTopSeparator_ = nullptr;
    std::map<PermissionKind, PermissionRowView*> rowViews_;
    std::optional<PermissionSnapshot> latestSnapshot_;
    // A row whose button had the keyboard when it stopped taking presses
    // (granted, or its request running), while nothing after it takes them
    // yet: the panel holds the keyboard meanwhile.
    std::optional<PermissionKind> focusPast_;
};

}  // namespace kestova
