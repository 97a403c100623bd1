#include "permissions/PermissionsPopupController.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "permissions/PermissionRowPresentation.h"
#include "permissions/PermissionRowView.h"
#include "platform/Bundle.h"
#include "ui/CloseCrossButton.h"
#include "ui/ImageView.h"
#include "ui/KestovaPanel.h"
#include "ui/NamedImage.h"
#include "ui/PillButton.h"
#include "ui/SeparatorLine.h"
#include "ui/TextLabel.h"

namespace kestova {

namespace {

constexpr const char* titleText = "Enable audio access for telehealth session notes";
constexpr const char* bodyText =
    "Kestova uses audio from your telehealth sessions to draft your clinical notes. Your audio is encrypted and "
    "only used to generate your session notes and insights, after which it is permanently deleted.";
constexpr const char* sectionText = "Permissions";
constexpr const char* footerText = "You can open this window again at any time from Kestova's menu: Permissions\u2026";

// The logo gives up some height when a wide font needs the room, so
// Continue always keeps its place at the bottom.
constexpr QSize logoSize(84, 108);
constexpr int logoMinimumHeight = 72;

}  // namespace

PermissionsPopupController::PermissionsPopupController(const Bundle& bundle)
    : window_(std::make_unique<KestovaPanel>(QSize(width, height), QStringLiteral("Kestova Permissions"))) {
    QWidget* content = &window_->content();
    // Made first: the first Tab reaches it, and assistive technology reads
    // it first, as it sits at the top. Nothing else reaches its corner.
    closeButton_ = new CloseCrossButton(content);
    // Placed by hand outside the layout, with its right edge 22 short of the given width, so its
    // own width has to be settled by now.
    closeButton_->move(width - 22 - closeButton_->width(), 22);

    auto* mainStack = new QVBoxLayout(content);
    // A row needs 310 + 20 + 204 = 534 across. With the side margins of 60 and 58 that makes 652,
    // the least width that holds a row without squeezing.
    mainStack->setContentsMargins(60, 50, 58, 38);
    mainStack->setSpacing(0);

    auto* titleStack = new QVBoxLayout;
    titleStack->setSpacing(0);
    logo_ = new ImageView;
    logo_->setImage(logoImage(bundle));
    logo_->setAccessibleName(QStringLiteral("Kestova"));
    logo_->setPreferredSize(logoSize);
    logo_->setFixedWidth(logoSize.width());
    logo_->setMinimumHeight(logoMinimumHeight);
    // With the minimum above, the height may range from 72 to 108, so the logo can give up 36 at
    // most, while its width stays at 84.
    logo_->setMaximumHeight(logoSize.height());
    logo_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    titleStack->addWidget(logo_, 0, Qt::AlignHCenter);
    titleStack->addSpacing(48);
    titleLabel_ = new TextLabel(titleText, 24, PaletteColor::lavender, 1);
    titleLabel_->setShrinksToFitWidth(true);
    titleStack->addWidget(titleLabel_);
    titleStack->addSpacing(16);
    bodyLabel_ = new TextLabel(bodyText, 14, PaletteColor::softWhite, 4);
    titleStack->addWidget(bodyLabel_);
    // Room to spare lies below the explanation.
    titleStack->addStretch(1);
    mainStack->addLayout(titleStack);
    mainStack->addSpacing(28);

    sectionLabel_ = new TextLabel(sectionText, 14, PaletteColor::lavender, 1);
    mainStack->addWidget(sectionLabel_);
    mainStack->addSpacing(10);
    permissionsTopSeparator_ = new SeparatorLine(PaletteColor::lavender062);
    mainStack->addWidget(permissionsTopSeparator_);

    auto* rowsStack = new QVBoxLayout;
    rowsStack->setSpacing(0);
    for (PermissionKind kind : allPermissionKinds) {
        auto* row = new PermissionRowView;
        // The kind is captured by value because the loop variable is gone when a click comes. The
        // callback is looked up at that moment, so it may be set after construction.
        row->onTap = [this, kind] {
            if (onPermissionButtonTapped) onPermissionButtonTapped(kind);
        };
        // update() finds the view through this entry, so each snapshot row reaches its view by
        // kind and not by position.
        rowViews_[kind] = row;
        rowsStack->addWidget(row);
    }
    mainStack->addLayout(rowsStack);
    mainStack->addSpacing(14);

    footerLabel_ = new TextLabel(footerText, 14, PaletteColor::lavender, 1);
    footerLabel_->setShrinksToFitWidth(true);
    mainStack->addWidget(footerLabel_);
    mainStack->addSpacing(34);

    auto* continueRow = new QHBoxLayout;
    continueRow->addStretch(1);
    continueButton_ = new PillButton(QStringLiteral("Continue"));
    continueButton_->setFixedSize(204, 34);
    continueRow->addWidget(continueButton_);
    mainStack->addLayout(continueRow);


    // Tab follows the reading order: the cross at the top, the rows, Continue.
    QWidget* previous = closeButton_;
    for (PermissionKind kind : allPermissionKinds) {
        // setTabOrder links one pair at a time, so each link starts where the last one ended. Qt
        // wants both widgets in the same window, which holds only once the rows and Continue have
        // been added to the main layout.
        QWidget::setTabOrder(previous, &rowViews_[kind]->actionButton());
        previous = &rowViews_[kind]->actionButton();
    }
    QWidget::setTabOrder(previous, continueButton_);

    // Until the first snapshot: nothing granted yet, Continue disabled.
    const auto initial = presentContinueButton({{PermissionRowState{}}});
    // The default row used here is not granted, which gives the disabled look. An empty snapshot
    // would count as all granted and enable Continue.
    continueButton_->setEnabled(initial.enabled);
    continueButton_->setBackground(initial.background);
    continueButton_->setTitleColor(initial.titleColor);

    // With the window as context object, these connections end when the window is destroyed.
    QObject::connect(closeButton_, &QAbstractButton::clicked, window_.get(), [this] { closeTapped(); });
    QObject::connect(continueButton_, &QAbstractButton::clicked, window_.get(), [this] { continueTapped(); });
    // The window system's close only asks; the flow decides whether to hide.
    window_->onCloseRequest = [this] {
        closeTapped();
        return false;
    };
}

// std::unique_ptr needs the complete KestovaPanel type to delete the window, and this source has
// it from its include.
PermissionsPopupController::~PermissionsPopupController() = default;

void PermissionsPopupController::show() {
    // Brings the widgets up to date before the window appears. Before the first snapshot there is
    // nothing to apply, and the look set by the constructor stays.
    if (latestSnapshot_) update(*latestSnapshot_);
    window_->present();
}

void PermissionsPopupController::update(const PermissionSnapshot& snapshot) {
    latestSnapshot_ = snapshot;
    // A pressed row that turns granted or starts its work would drop the
    // keyboard: a disabled button hands it to the next enabled widget, which
    // is the cross while Continue is still disabled, so a second Enter would
    // close the window. The panel holds it instead until the rows are drawn.
    QWidget* focused = QApplication::focusWidget();
    for (const auto& row : snapshot.rows) {
        auto view = rowViews_.find(row.kind);
        if (view == rowViews_.end() || focused != &view->second->actionButton()) continue;
        if (view->second->allowsAction() && !presentPermissionRow(row).allowsAction) {
            focusPast_ = row.kind;
            window_->setFocus(Qt::OtherFocusReason);
        }
    }
    for (const auto& row : snapshot.rows) {
        auto view = rowViews_.find(row.kind);
        if (view == rowViews_.end()) continue;
        view->second->apply(presentPermissionRow(row));
    }
    const auto continuePresentation = presentContinueButton(snapshot);
    continueButton_->setEnabled(continuePresentation.enabled);
    continueButton_->setBackground(continuePresentation.background);
    continueButton_->setTitleColor(continuePresentation.titleColor);
    titleLabel_->setColor(PaletteColor::lavender);
    bodyLabel_->setColor(PaletteColor::softWhite);
    if (focusPast_) moveFocusPast(*focusPast_);
    window_->update();
}

void PermissionsPopupController::moveFocusPast(PermissionKind kind) {
    // Only while the panel still holds the keyboard for it: a user who moved on has chosen.
    if (QApplication::focusWidget() != window_.get()) {
        focusPast_.reset();
        return;
    }
    // The next control in reading order that takes a press: a later row's
    // button, else Continue.
    bool past = false;
    for (PermissionKind later : allPermissionKinds) {
        if (later == kind) {
            past = true;
            continue;
        }
        PermissionRowView& view = *rowViews_.at(later);
        if (past && view.allowsAction() && view.actionButton().isEnabled()) {
            focusPast_.reset();
            view.actionButton().setFocus(Qt::TabFocusReason);
            return;
        }
    }
    if (continueButton_->isEnabled()) {
        focusPast_.reset();
        continueButton_->setFocus(Qt::TabFocusReason);
    }
}

// The stored snapshot is kept, so a later show() starts from the latest state, including updates
// that came while the window was hidden.
void PermissionsPopupController::hide() { window_->hide(); }

// Shared by the cross and the window system's close request. The window stays up until the owner
// answers with hide().
void PermissionsPopupController::closeTapped() {
    if (onCloseRequested) onCloseRequested();
}

// Does not check the grants again: a disabled button emits no clicked signal, so a click arrives
// only if the last snapshot applied was all granted.
void PermissionsPopupController::continueTapped() {
    if (onContinueRequested) onContinueRequested();
}

}  // namespace kestova
